// The end of this process: a hook that learns the exit status before the static objects go, and
// an end that runs nothing more.
#pragma once

namespace quelt {
namespace platform {

// Calls hook(status) when the process ends through exit() (main returning included), with the
// status it ends with. Exit handlers and the destructors of static objects run in the reverse
// order of their making, so the hook runs before those made until now and after those made
// later. The module that holds `hook` is never unloaded from then on (the hook must still be
// there at the end).
void call_at_exit(void (*hook)(int status));

// Ends the process now with `status`, its C streams flushed; no exit handler and no destructor
// of a static object runs.
[[noreturn]] void end_process_now(int status);

}  // namespace platform
}  // namespace quelt
