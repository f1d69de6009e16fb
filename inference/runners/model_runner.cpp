/*
 * Holds what the concrete runners share: fetching and loading a payload, the common ways to raise
 * a failure, and texts for messages. Runners and prepare_feed use is_out_of_memory to separate
 * failures worth another try from those that would repeat.
 */
#include "inference/runners/model_runner.hpp"

#include <c10/util/Exception.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

const char* const kPayloadNotFoundText =
    "Model file / payload was not found. This means the installation is probably faulty. Please open support ticket.";

void IModelRunner::setup(basic_types::Backend for_backend) {
    // Only a missing payload is refused here; an empty one goes on to load, which has to judge it.
    std::optional<std::vector<char>> payload = payload_provider();
    if (!payload) {
        raise_for_user(kPayloadNotFoundText);
    }
    load(std::move(*payload), for_backend);
}

void raise_load_failure() { raise_logged("model runner could not be loaded"); }

void raise_out_of_memory(const std::string& model, const std::string& text) {
    Logging::logger.log(Logging::kError, "{}", text);
    Logging::logger.log(Logging::kError, "cannot deal with this return type");
    raise_logged<ModelRunFailure>("{} gave no result", model_label(model));
}

std::string model_label(const std::string& name) { return name.empty() ? "the model" : "model " + name; }

std::string value_kind_name(const QueltIValue& value) {
    static const char* const kNames[] = {"tensor", "device", "tensor list", "text to tokenize", "int",     "double",
                                         "bool",   "string", "none",        "int list",         "int pair"};
    // The names follow the variant's order; the range check also covers an index without a name.
    const int index = value.index();
    return index >= 0 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : "no value";
}

std::string failure_text(const std::exception& e) {
    // The type is tested first because what() of a libtorch error can include the backtrace.
    if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
    return e.what();
}

bool is_out_of_memory(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    std::string text = failure_text(e);
    // Lower case makes the search ignore spelling: "Failed to Allocate" matches "alloc". The
    // unsigned char parameter matters because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("alloc") != std::string::npos || text.find("out of memory") != std::string::npos;
}

}  // namespace ml_core
}  // namespace quelt
