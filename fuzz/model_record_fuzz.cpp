// Model records as an inference node and a model read them: the decode with the model key,
// the parse, and the backend and definition helpers on whatever parses. Modes: 0 the bytes as
// given; 1 the bytes wrapped with the model key first, so the parse sees them whole.
#include <exception>
#include <vector>

#include "fuzz_support.hpp"
#include "inference/files/model_backends.hpp"
#include "inference/files/model_files.hpp"
#include "inference/files/payload_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    auto input = quelt_fuzz::split(data, size, 2);
    if (input.mode == 1) quelt::payload::encode_with_key(input.bytes, quelt::ml_core::model_key(), true);
    model_metadata::ExportedModel record;
    if (!quelt::ml_core::parse_exported_model(input.bytes, record)) return 0;

    using namespace quelt::ml_core;
    std::vector<Backend> all;
    for (int b = 0; b <= 9; ++b) all.push_back(static_cast<Backend>(b));
    find_compatible_backend(record, all);
    for (const Backend b : get_model_backends(record)) {
        try {
            backend_to_device(b);
            backend_to_data_type(b);
        } catch (const std::exception&) {
        }
    }
    for (const auto& in : get_model_inputs(record)) (void)in->content().element_option_case();
    for (const auto& out : get_model_outputs(record)) (void)out->output_sizes_size();
    return 0;
}
