// Model records as an inference node and a model read them: the decode with the model key,
// the parse, the backend and definition helpers, and the inference node's binding against a
// fixed set of inputs (tensors in two orders, an integer source, a text). Modes: 0 the bytes as
// given; 1 the bytes wrapped with the model key first, so the parse sees them whole.
#include <exception>
#include <vector>

#include "fuzz_support.hpp"
#include "records/model_backends.hpp"
#include "records/model_binding.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"

namespace {

quelt::ml_core::BindingInput tensor(std::vector<int> sizes, basic_types::OrderMessage order) {
    model_metadata::ElementOptionsMessage descriptor;
    descriptor.mutable_meta_tensor()->set_order(order);
    for (int s : sizes) descriptor.mutable_meta_tensor()->add_sizes()->set_size(s);
    return quelt::ml_core::binding_input(descriptor);
}

std::vector<quelt::ml_core::BindingInput> node_inputs() {
    std::vector<quelt::ml_core::BindingInput> inputs = {tensor({1, 3, 480, 640}, basic_types::BCHW),
                                                        tensor({1, 480, 640, 3}, basic_types::BHWC)};
    model_metadata::ElementOptionsMessage integer;
    integer.set_integer_entry(0);
    inputs.push_back(quelt::ml_core::binding_input(integer, 7));
    model_metadata::ElementOptionsMessage text;
    text.set_text("t");
    inputs.push_back(quelt::ml_core::binding_input(text));
    return inputs;
}

}  // namespace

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

    static const auto inputs = node_inputs();
    for (int index = 0; index < 3; ++index) {
        try {
            bind_model_record(input.bytes, index, all, inputs);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
