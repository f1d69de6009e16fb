// quelt-export-model: writes an exported model record, and its payload file, in the form the
// engine reads. See usage() for the command line.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "ai-schemas/model_metadata.pb.h"
#include "records/model_backends.hpp"
#include "records/model_files.hpp"
#include "payload_check.hpp"
#include "records/payload_container.hpp"
#include "records/sha256.hpp"
#include "quelt/logging.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "quelt-export-model";

// --help prints this text to stdout, while a wrong command line gets a one-line pointer to it on
// stderr. The rules it lists are enforced in run() and check_against_payload(), so a change to a
// check there needs the matching change here.
const char* usage() {
    return R"(Usage: quelt-export-model --record DESC --payload MODEL --out DIR [--inline]

Writes an exported model record in the form the engine reads.

  --record DESC    the model record in protobuf text format (message model_metadata.ExportedModel).
                   It has exactly one payload section: torchscript_model for a TorchScript
                   module or onnx_payload for an ONNX model.
  --payload MODEL  the model file: a TorchScript module (as saved by torch.jit.save) or an
                   ONNX model, whichever the record's section names.
  --out DIR        the folder to write into; made when missing.
  --inline         put the payload into the record itself instead of a payload file.
  --help           show this text.

The section's id is the 32-character key of the payload; when it is empty a random one is
made.

The record is checked against the payload and refused when it could never run:
  - backends: every one of the payload's kind (TorchScript or ONNX), at least one that this
    engine runs (ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16); an ONNX
    record lists its backends (an empty list stands for the TorchScript ones);
  - inputs and outputs: no more inputs than the model takes, exactly as many outputs as it
    gives, and each name the model's name at that position (ONNX: the session's inputs and
    outputs; TorchScript: the arguments of forward, outputs have no names);
  - has_onnx and onnx_payload.onnx_version, when written, agree with the payload;
  - each tensor input has one input_sizes entry per dimension of its order, none with max 0
    or min above max.
Names left empty, has_onnx and onnx_version are filled from the payload.

Written files:
  DIR/<name>.model       the record (its `name` gives the file name), wrapped with the
                         engine's model key;
  DIR/<filename>.bin     without --inline: the payload wrapped with the section's id, where
                         <filename> is the section's payload.filename.
With --inline the record holds the wrapped payload in payload.raw_bytes and no .bin file is
written. Either way the section's payload.sha256 is set to the SHA-256 digest of the wrapped
payload, and the engine refuses a payload that does not match it.

Exit status: 0 on success, 1 when an input is unreadable or does not fit, 2 on a wrong
command line. On failure no output file is left behind.
)";
}

// Not derived from std::exception, so a handler for library exceptions does not catch it and main
// needs a separate one. Status 2 marks a command-line mistake and makes main add the hint about
// --help; status 1 covers the other refusals.
struct Failure {
    int status;
    std::string text;
};

// The tool's own refusal: it carries an exit status to main, which writes the text to stderr; the
// error idiom's exceptions carry a text only (and the engine's log is off in this tool).
[[noreturn]] void fail(const std::string& text, int status = 1) { throw Failure{status, text}; }

// " (<the first line of the library's reason that holds text>)", or nothing for an empty reason.
// libtorch starts some reasons with a line break ("\nUnknown builtin op: ..."), so the first line
// alone could be empty.
std::string reason_suffix(const std::string& reason) {
    // For "\nUnknown op: x\nmore detail" the start is index 1 and the end is the break before
    // "more", which gives " (Unknown op: x)". A reason made of nothing but spaces and breaks gives
    // an empty suffix, not a pair of empty brackets.
    const std::size_t start = reason.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return std::string();
    // Without a later line break the whole rest is taken. That case is tested separately because
    // npos - start would not be a length that says so plainly.
    const std::size_t end = reason.find('\n', start);
    return " (" + reason.substr(start, end == std::string::npos ? std::string::npos : end - start) + ")";
}

// An empty string stands for an option that was not given, so an option passed with an empty value
// is reported as missing too.
struct Options {
    std::string record;
    std::string payload;
    std::string out;
    bool inline_payload = false;
    bool help = false;
};

// Reads the arguments from left to right; when an option is repeated the last value wins. Mistakes
// are thrown as status 2, so nothing has been read or written by then.
Options parse_command_line(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see the value as an option. The value is not inspected: in "--record --out" the record
        // path becomes "--out".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) fail("option " + arg + " needs a value", 2);
            into = argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--record") {
            value(options.record);
        } else if (arg == "--payload") {
            value(options.payload);
        } else if (arg == "--out") {
            value(options.out);
        } else if (arg == "--inline") {
            options.inline_payload = true;
        } else {
            fail("unknown argument \"" + arg + "\"", 2);
        }
    }
    // Help is looked at before the required options, so "--help" alone is accepted. The loop has
    // already finished by then, so an unknown argument beside --help is still refused.
    if (options.help) return options;
    if (options.record.empty()) fail("missing --record DESC", 2);
    if (options.payload.empty()) fail("missing --payload MODEL", 2);
    if (options.out.empty()) fail("missing --out DIR", 2);
    return options;
}

// Reads a whole file or throws; the parameter named what goes into the message, as in "cannot read
// payload ...".
std::vector<char> read_input(const std::string& path, const char* what) {
    std::error_code error;
    // The overload with an error_code returns false instead of throwing, so a missing path, a
    // folder and a failed lookup all end in the same message with the path in it.
    if (!fs::is_regular_file(path, error)) fail(std::string("cannot read ") + what + " \"" + path + "\": no such file");
    auto bytes = quelt::util::read_binary_file(path, 1);
    if (!bytes) fail(std::string("cannot read ") + what + " \"" + path + "\"");
    // Moves the buffer out of the optional, which spares a copy of what can be a large model file.
    return std::move(*bytes);
}

// Receives the text parser's errors and keeps the first one, since later ones are often just
// consequences of it. parse_record() puts the text into its refusal.
class CollectErrors : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
        if (text.empty())
            text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message;
    }
    std::string text;
};

// The record as written, with which of the fields the tool may fill were written at all
// (proto3 cannot tell "has_onnx: false" from no has_onnx).
struct RecordText {
    model_metadata::ExportedModel record;
    bool has_onnx_written = false;
    bool onnx_version_written = false;
};

// Parses the text format and records where fields stood in it. Those positions are the one sign
// that has_onnx or onnx_version was written, because the parsed message holds the same default
// value either way.
RecordText parse_record(const std::string& path) {
    const auto bytes = read_input(path, "record");
    RecordText text;
    CollectErrors errors;
    google::protobuf::TextFormat::Parser parser;
    google::protobuf::TextFormat::ParseInfoTree written;
    parser.RecordErrorsTo(&errors);
    // Must be set before the parse, as the parser fills the tree while it reads.
    parser.WriteLocationsTo(&written);
    if (!parser.ParseFromString(std::string(bytes.begin(), bytes.end()), &text.record)) {
        fail("record \"" + path + "\" is not a text-format model_metadata.ExportedModel: " + errors.text);
    }
    const auto* record_type = model_metadata::ExportedModel::descriptor();
    // Index -1 asks for a field that is not repeated. A field absent from the text has the line
    // -1, so a line of 0 or more means it was written, even with its default value. The lookup
    // goes by the field's name, so renaming it in the schema must be followed here.
    text.has_onnx_written = written.GetLocation(record_type->FindFieldByName("has_onnx"), -1).line >= 0;
    const auto* onnx_field = record_type->FindFieldByName("onnx_payload");
    // The tree for the nested section is null when the text has no onnx_payload, and then the flag
    // stays false.
    if (auto* section = written.GetTreeForNested(onnx_field, -1)) {
        text.onnx_version_written =
            section->GetLocation(model_metadata::OnnxModelMessage::descriptor()->FindFieldByName("onnx_version"), -1)
                .line >= 0;
    }
    return text;
}

// Whatever is not listed here counts as an ONNX backend in check_backends(), so a new TorchScript
// backend has to be added to this list or records that use it are refused.
bool is_torchscript_backend(basic_types::Backend backend) {
    switch (backend) {
        case basic_types::TORCHSCRIPT_CUDA_FP32:
        case basic_types::TORCHSCRIPT_CUDA_FP16:
        case basic_types::TORCHSCRIPT_MPS_FP32:
        case basic_types::TORCHSCRIPT_MPS_FP16:
        case basic_types::TORCHSCRIPT_CPU_FP32: return true;
        default: return false;
    }
}

// Quotes and joins names for messages: a and b become "a", "b" with the quotes kept, and an empty
// list becomes the bare word none.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return text.empty() ? "none" : text;
}

// Taking a set drops duplicates and orders the names by enum value, so the message does not follow
// the order in the record.
std::string backend_list(const std::set<basic_types::Backend>& backends) {
    std::string text;
    for (const auto backend : backends) text += (text.empty() ? "" : ", ") + quelt::ml_core::backend_name(backend);
    return text;
}

// The backends: known values, each of the payload's kind, and one at least that this engine runs.
void check_backends(const model_metadata::ExportedModel& record, bool torchscript) {
    const char* payload_kind =
        torchscript ? "a TorchScript module (torchscript_model)" : "an ONNX model (onnx_payload)";
    // Used just for the hint in the next message; whether a backend runs here is decided further
    // down by find_compatible_backend().
    const std::set<basic_types::Backend> onnx_backends{basic_types::ONNX_CPU_FP32, basic_types::ONNX_DML_FP32,
                                                       basic_types::ONNX_DML_FP16};
    if (record.backends_size() == 0 && !torchscript)
        fail(std::string(
                 "the record lists no backends, which stands for the TorchScript backends, but its payload is ") +
             payload_kind + "; list the ONNX backends it runs on (" + backend_list(onnx_backends) + ")");
    for (const int value : record.backends()) {
        // A proto3 enum field can hold a number that the enum does not define, so the value is
        // tested before it is cast and named.
        if (!basic_types::Backend_IsValid(value))
            fail("the record's backends hold " + std::to_string(value) + ", which is no backend");
        const auto backend = static_cast<basic_types::Backend>(value);
        if (is_torchscript_backend(backend) != torchscript)
            fail("the record lists the backend " + quelt::ml_core::backend_name(backend) + ", which runs " +
                 (torchscript ? "ONNX models" : "TorchScript modules") + ", but its payload is " + payload_kind);
    }
    // The list can be empty here for a TorchScript record alone, since an ONNX one with no
    // backends was refused above. Such a record skips the test below, as the empty list stands for
    // the TorchScript backends.
    std::vector<basic_types::Backend> listed;
    for (const int value : record.backends()) listed.push_back(static_cast<basic_types::Backend>(value));
    if (!listed.empty() && !quelt::ml_core::find_compatible_backend(record, listed))
        fail("none of the record's backends (" + backend_list({listed.begin(), listed.end()}) +
             ") runs in this engine, which runs " + backend_list(quelt::ml_core::get_platform_backends()));
}

// has_onnx and onnx_version: written ones must agree with the payload; missing ones are filled.
void check_onnx_flags(RecordText& text, bool torchscript, const quelt::payload::PayloadSignature& signature) {
    model_metadata::ExportedModel& record = text.record;
    // The flag must be the opposite of torchscript, so equal values are the conflict: has_onnx:
    // true with a TorchScript module, or has_onnx: false with an ONNX model.
    if (text.has_onnx_written && record.has_onnx() == torchscript)
        fail(std::string("the record says has_onnx: ") + (record.has_onnx() ? "true" : "false") +
             ", but its payload is " +
             (torchscript ? "a TorchScript module (torchscript_model)" : "an ONNX model (onnx_payload)"));
    record.set_has_onnx(!torchscript);
    // Leaving here for TorchScript also keeps the mutable_onnx_payload() call below from creating
    // an ONNX section in that record. For an ONNX model with no known operator set, the version
    // stays as the record has it.
    if (torchscript || !signature.onnx_opset) return;
    const std::string opset = std::to_string(*signature.onnx_opset);
    // The comparison is between texts, so for operator set 17 the record must say "17"; "17.0" is
    // refused.
    if (text.onnx_version_written && record.onnx_payload().onnx_version() != opset)
        fail("the record's onnx_payload.onnx_version is \"" + record.onnx_payload().onnx_version() +
             "\", but the model imports operator set " + opset);
    record.mutable_onnx_payload()->set_onnx_version(opset);
}

// One side (inputs or outputs): no more entries than the model has, each written name the
// model's name at that position; names left empty are filled from the model.
template <typename Entries>
void check_names(Entries& entries, const std::vector<std::string>& model_names, const char* side, bool named) {
    // Fewer entries than the model has are accepted here. This test also keeps the index into
    // model_names in the loop below within range.
    if (static_cast<std::size_t>(entries.size()) > model_names.size())
        fail("the record describes " + std::to_string(entries.size()) + " " + side + "s, but the model has " +
             std::to_string(model_names.size()) + (named ? " (" + joined(model_names) + ")" : std::string()));
    if (!named) return;
    for (int i = 0; i < entries.size(); ++i) {
        auto& entry = *entries.Mutable(i);
        const std::string& model_name = model_names[static_cast<std::size_t>(i)];
        // An empty name is filled by position, so the order of the entries decides which name each
        // one gets.
        if (entry.name().empty()) {
            entry.set_name(model_name);
            continue;
        }
        if (entry.name() == model_name) continue;
        // Turns a swapped order into a precise hint. With the model's inputs "image", "mask" and a
        // record that starts with "mask", the message adds that "mask" is its input 1; a name the
        // model does not have gets the full list instead.
        std::string elsewhere;
        for (std::size_t j = 0; j < model_names.size(); ++j)
            if (model_names[j] == entry.name())
                elsewhere = " (\"" + entry.name() + "\" is its " + side + " " + std::to_string(j) + ")";
        fail(std::string("the record's ") + side + " " + std::to_string(i) + " is named \"" + entry.name() +
             "\", but the model's " + side + " " + std::to_string(i) + " is \"" + model_name + "\"" +
             (elsewhere.empty() ? std::string("; the model's ") + side + "s are " + joined(model_names) : elsewhere));
    }
}

// The size rules of the tensor inputs: one per dimension of the input's order, and none that
// refuses every size.
void check_input_sizes(const model_metadata::ExportedModel& record) {
    for (int i = 0; i < record.inputs_size(); ++i) {
        const auto& input = record.inputs(i);
        if (!input.content().has_meta_tensor()) continue;
        const std::string label =
            "the record's input " + std::to_string(i) + (input.name().empty() ? "" : " (\"" + input.name() + "\")");
        // The cast carries the number over unchanged, so it relies on the schema's order enum and
        // the engine's OrderEnum using the same values.
        const auto order = static_cast<quelt::ml_core::OrderEnum>(input.content().meta_tensor().order());
        int dims = -1;
        try {
            // expected_dims() throws for an order with no fixed layout, which is turned into a
            // refusal that names the input.
            dims = quelt::ml_core::expected_dims(order);
        } catch (const std::exception&) {
            fail(label + " has the order " + std::string(quelt::ml_core::enum_name(order)) +
                 ", which the engine cannot bring a tensor into");
        }
        if (input.input_sizes_size() != dims)
            fail(label + " has " + std::to_string(input.input_sizes_size()) + " input_sizes entries, but its order " +
                 std::string(quelt::ml_core::enum_name(order)) + " has " + std::to_string(dims) +
                 " dimensions (one entry per dimension; min: -1 max: -1 for no bounds)");
        for (int d = 0; d < dims; ++d) {
            const auto& rule = input.input_sizes(d);
            // In proto3 a max left out reads as 0, so an entry without one is refused here as
            // well; no upper bound has to be written as -1.
            if (rule.max() == 0)
                fail(label + " dimension " + std::to_string(d) +
                     ": max 0 accepts no size above 0 (write max: -1 for no upper bound)");
            // A negative max means no upper bound and skips this test: min 8 max -1 passes, min 8
            // max 4 is refused.
            if (rule.max() >= 0 && rule.min() > rule.max())
                fail(label + " dimension " + std::to_string(d) + ": min " + std::to_string(rule.min()) +
                     " is above max " + std::to_string(rule.max()));
        }
    }
}

// Everything the record says that the payload can contradict.
void check_against_payload(RecordText& text, bool torchscript, const std::vector<char>& model,
                           const std::string& path) {
    // Both signature readers take the payload as read from disk, not the wrapped bytes, and leave
    // their reason here when they fail.
    std::string reason;
    const auto signature = torchscript ? quelt::payload::torchscript_signature(model, &reason)
                                       : quelt::payload::onnx_signature(model, &reason);
    if (!signature) {
        fail("payload \"" + path + "\" cannot be loaded" + reason_suffix(reason));
    }
    model_metadata::ExportedModel& record = text.record;
    check_backends(record, torchscript);
    check_onnx_flags(text, torchscript, *signature);
    check_names(*record.mutable_inputs(), signature->inputs, "input", true);
    // Unlike inputs, the outputs must match in number exactly, but just when the signature knows
    // the count.
    if (signature->output_count && static_cast<std::size_t>(record.outputs_size()) != *signature->output_count)
        fail("the record describes " + std::to_string(record.outputs_size()) + " outputs, but the model gives " +
             std::to_string(*signature->output_count) +
             (signature->output_names.empty() ? std::string() : " (" + joined(signature->output_names) + ")"));
    // TorchScript outputs have no names to compare, so for them the count above is the whole
    // check.
    if (!torchscript) check_names(*record.mutable_outputs(), signature->output_names, "output", true);
    check_input_sizes(record);
}

// A name that stays inside the output folder.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string random_key() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // Both bounds are inclusive. The array holds 62 characters and the closing NUL, so its size is
    // 63 and the last index drawn is 61; with - 1 the NUL could end up in a key.
    std::uniform_int_distribution<int> draw(0, static_cast<int>(sizeof(alphabet)) - 2);
    std::string key(32, ' ');
    for (auto& c : key) c = alphabet[draw(random)];
    return key;
}

// An output file: written under a temporary name first and renamed when every file is ready.
struct Output {
    fs::path final_path;
    // Empty until write_outputs() chooses it.
    fs::path temporary;
    std::vector<char> bytes;
};

// Works in two passes: all temporaries are written first, then renamed in the order of the list. A
// full disk therefore shows up before any final name is touched. The folder may already exist.
void write_outputs(const fs::path& folder, std::vector<Output>& outputs) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail("cannot make folder \"" + folder.string() + "\": " + error.message());
    std::vector<fs::path> written;
    // Can run at any stage: an unset temporary or one already renamed has nothing to remove, and
    // that error is ignored. If the second rename fails, the first file, already in written, is
    // removed along with the second one's temporary.
    auto clean_up = [&] {
        std::error_code ignored;
        for (const auto& out : outputs) fs::remove(out.temporary, ignored);
        for (const auto& path : written) fs::remove(path, ignored);
    };
    for (auto& out : outputs) {
        // A file m.model is first written as .m.model.partial. It lies in the target folder
        // because a rename does not work across file systems.
        out.temporary = folder / ("." + out.final_path.filename().string() + ".partial");
        if (quelt::util::write_file(out.temporary.string(), out.bytes.data(), out.bytes.size()) != 0) {
            clean_up();
            fail("cannot write \"" + out.final_path.string() + "\"");
        }
    }
    for (auto& out : outputs) {
        // Takes the place of an existing file of that name.
        fs::rename(out.temporary, out.final_path, error);
        if (error) {
            clean_up();
            fail("cannot write \"" + out.final_path.string() + "\": " + error.message());
        }
        written.push_back(out.final_path);
    }
}

// Parses the record, picks its payload section, reads and wraps the payload, checks the record
// against the model and fills its gaps, then wraps the record itself. The output folder is not
// touched until write_outputs() at the end, so a refusal before that leaves the disk as it was.
int run(const Options& options) {
    RecordText text = parse_record(options.record);
    model_metadata::ExportedModel& record = text.record;
    if (!is_plain_file_name(record.name())) {
        fail("the record's name \"" + record.name() + "\" cannot name a file (it must be non-empty and hold no '/')");
    }
    const bool torchscript = record.has_torchscript_model();
    const bool onnx = record.has_onnx_payload();
    // Equal flags mean both sections or neither; past this point exactly one is present, and
    // torchscript alone tells which.
    if (torchscript == onnx) {
        fail(torchscript ? "the record has both a torchscript_model and an onnx_payload section; give it the one the "
                           "payload fills"
                         : "the record has neither a torchscript_model nor an onnx_payload section");
    }
    const char* section_name = torchscript ? "torchscript_model" : "onnx_payload";
    // mutable_ calls create a missing section, so they come after the presence test and just for
    // the section in use. The pointer leads into the record, so a key made below is stored there
    // directly.
    std::string* id =
        torchscript ? record.mutable_torchscript_model()->mutable_id() : record.mutable_onnx_payload()->mutable_id();
    model_metadata::ModelPayloadMessage* payload_message = torchscript
                                                               ? record.mutable_torchscript_model()->mutable_payload()
                                                               : record.mutable_onnx_payload()->mutable_payload();
    // A made key differs from run to run, so repeating the export without an id gives different
    // wrapped bytes and a different digest.
    if (id->empty()) *id = random_key();
    if (id->size() != 32) {
        fail(std::string("the ") + section_name + " id must be 32 characters (it has " + std::to_string(id->size()) +
             ")");
    }

    const std::vector<char> model = read_input(options.payload, "payload");
    // The kind is tested ahead of the detailed checks, so a payload that does not fit its section
    // gets a message that says so.
    if (torchscript) {
        std::string reason;
        if (!quelt::payload::is_torchscript_module(model, &reason)) {
            fail("payload \"" + options.payload +
                 "\" does not load as a TorchScript module, which the record's torchscript_model section asks "
                 "for" +
                 reason_suffix(reason));
        }
    } else if (!quelt::payload::is_onnx_model(model)) {
        fail("payload \"" + options.payload +
             "\" is not an ONNX model, which the record's onnx_payload section asks for");
    }

    // Wrapping changes the buffer in place, so it works on a copy; check_against_payload() still
    // needs the plain model.
    std::vector<char> wrapped = model;
    if (!quelt::payload::encode_with_key(wrapped, *id, false)) fail("cannot wrap the payload");
    // The engine refuses a payload that does not match this digest: a damaged or swapped file.
    payload_message->set_sha256(quelt::payload::sha256_hex(wrapped.data(), wrapped.size()));

    const fs::path folder(options.out);
    std::vector<Output> outputs;
    if (options.inline_payload) {
        payload_message->set_raw_bytes(std::string(wrapped.begin(), wrapped.end()));
    } else {
        const std::string filename = payload_message->filename();
        if (!is_plain_file_name(filename)) {
            fail(std::string("the ") + section_name + " payload.filename \"" + filename +
                 "\" cannot name a payload file (set one without '/', or use --inline)");
        }
        // The buffer is moved away here, so the digest above has to be taken first.
        outputs.push_back({folder / (filename + ".bin"), {}, std::move(wrapped)});
    }
    // Also fills empty names, has_onnx and onnx_version, so it must come before the record is
    // serialized.
    check_against_payload(text, torchscript, model, options.payload);

    // Kept as it was before wrapping, to compare with what is read back below.
    const std::string serialized = record.SerializeAsString();
    std::vector<char> record_bytes(serialized.begin(), serialized.end());
    if (!quelt::ml_core::encode_model_record(record_bytes)) fail("cannot wrap the record");
    model_metadata::ExportedModel check;
    // Reads the wrapped bytes with the engine's own parser and asks for the same serialized bytes,
    // so a record that the engine would read differently is not written.
    if (!quelt::ml_core::parse_exported_model(record_bytes, check) || check.SerializeAsString() != serialized) {
        fail("the wrapped record does not read back");
    }
    const fs::path record_path = folder / (record.name() + ".model");
    if (!outputs.empty() && outputs.front().final_path == record_path) {
        fail("the record file and the payload file would have the same name \"" + record_path.string() + "\"");
    }
    // Added last and so renamed last: when the record appears under its final name, its payload
    // file is already in place.
    outputs.push_back({record_path, {}, std::move(record_bytes)});

    write_outputs(folder, outputs);
    for (const auto& out : outputs) std::cout << "wrote " << out.final_path.string() << "\n";
    return 0;
}

}  // namespace

// Turns the outcome into the exit status: the one carried by a Failure, 1 for any other standard
// exception, such as one thrown by a library, and otherwise what run() returns. Errors go to
// stderr with the program's name in front, results to stdout.
int main(int argc, char** argv) {
    // The tool reports in its own words; the engine's log lines would only repeat them.
    quelt::Logging::logger.setLoggingLevel(spdlog::level::off);
    try {
        const Options options = parse_command_line(argc, argv);
        if (options.help) {
            std::cout << usage();
            return 0;
        }
        return run(options);
    } catch (const Failure& failure) {
        std::cerr << kProgram << ": " << failure.text << "\n";
        if (failure.status == 2) std::cerr << "Run \"" << kProgram << " --help\" for the command line.\n";
        return failure.status;
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return 1;
    }
}
