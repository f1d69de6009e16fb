// The DirectML execution provider of onnxruntime, as the ONNX runner uses it.
#pragma once

// onnxruntime's opaque C types (the runner passes its own handles; no onnxruntime header here).
struct OrtSessionOptions;
struct OrtStatus;

namespace quelt {
namespace platform {

// The log text that says how the DirectML backends are served.
extern const char* const kDirectMlOnCpuText;

// Appends the DirectML execution provider for `device_id` to the session options, giving null
// on success as onnxruntime's append functions do. There is no DirectML on this platform: the
// options keep onnxruntime's CPU execution provider, which serves the DirectML backends; the
// first call of the process logs kDirectMlOnCpuText at info level.
OrtStatus* append_directml_execution_provider(OrtSessionOptions* options, int device_id);

}  // namespace platform
}  // namespace quelt
