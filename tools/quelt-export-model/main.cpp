// quelt-export-model: writes an exported model record, and its payload file, in the form the
// engine reads. See usage() for the command line.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "ai-schemas/model_metadata.pb.h"
#include "records/model_files.hpp"
#include "inference/files/payload_check.hpp"
#include "records/payload_container.hpp"
#include "quelt/logging.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "quelt-export-model";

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
made. Written files:
  DIR/<name>.model       the record (its `name` gives the file name), wrapped with the
                         engine's model key;
  DIR/<filename>.bin     without --inline: the payload wrapped with the section's id, where
                         <filename> is the section's payload.filename.
With --inline the record holds the wrapped payload in payload.raw_bytes and no .bin file is
written.

Exit status: 0 on success, 1 when an input is unreadable or does not fit, 2 on a wrong
command line. On failure no output file is left behind.
)";
}

struct Failure {
    int status;
    std::string text;
};

[[noreturn]] void fail(const std::string& text, int status = 1) { throw Failure{status, text}; }

struct Options {
    std::string record;
    std::string payload;
    std::string out;
    bool inline_payload = false;
    bool help = false;
};

Options parse_command_line(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
    if (options.help) return options;
    if (options.record.empty()) fail("missing --record DESC", 2);
    if (options.payload.empty()) fail("missing --payload MODEL", 2);
    if (options.out.empty()) fail("missing --out DIR", 2);
    return options;
}

std::vector<char> read_input(const std::string& path, const char* what) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) fail(std::string("cannot read ") + what + " \"" + path + "\": no such file");
    auto bytes = quelt::util::read_binary_file(path, 1);
    if (!bytes) fail(std::string("cannot read ") + what + " \"" + path + "\"");
    return std::move(*bytes);
}

class CollectErrors : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
        if (text.empty()) text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message;
    }
    std::string text;
};

model_metadata::ExportedModel parse_record(const std::string& path) {
    const auto bytes = read_input(path, "record");
    model_metadata::ExportedModel record;
    CollectErrors errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(std::string(bytes.begin(), bytes.end()), &record)) {
        fail("record \"" + path + "\" is not a text-format model_metadata.ExportedModel: " + errors.text);
    }
    return record;
}

// A name that stays inside the output folder.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string random_key() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> draw(0, static_cast<int>(sizeof(alphabet)) - 2);
    std::string key(32, ' ');
    for (auto& c : key) c = alphabet[draw(random)];
    return key;
}

// An output file: written under a temporary name first and renamed when every file is ready.
struct Output {
    fs::path final_path;
    fs::path temporary;
    std::vector<char> bytes;
};

void write_outputs(const fs::path& folder, std::vector<Output>& outputs) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail("cannot make folder \"" + folder.string() + "\": " + error.message());
    std::vector<fs::path> written;
    auto clean_up = [&] {
        std::error_code ignored;
        for (const auto& out : outputs) fs::remove(out.temporary, ignored);
        for (const auto& path : written) fs::remove(path, ignored);
    };
    for (auto& out : outputs) {
        out.temporary = folder / ("." + out.final_path.filename().string() + ".partial");
        if (quelt::util::write_file(out.temporary.string(), out.bytes.data(), out.bytes.size()) != 0) {
            clean_up();
            fail("cannot write \"" + out.final_path.string() + "\"");
        }
    }
    for (auto& out : outputs) {
        fs::rename(out.temporary, out.final_path, error);
        if (error) {
            clean_up();
            fail("cannot write \"" + out.final_path.string() + "\": " + error.message());
        }
        written.push_back(out.final_path);
    }
}

int run(const Options& options) {
    model_metadata::ExportedModel record = parse_record(options.record);
    if (!is_plain_file_name(record.name())) {
        fail("the record's name \"" + record.name() + "\" cannot name a file (it must be non-empty and hold no '/')");
    }
    const bool torchscript = record.has_torchscript_model();
    const bool onnx = record.has_onnx_payload();
    if (torchscript == onnx) {
        fail(torchscript ? "the record has both a torchscript_model and an onnx_payload section; give it the one the payload fills"
                         : "the record has neither a torchscript_model nor an onnx_payload section");
    }
    const char* section_name = torchscript ? "torchscript_model" : "onnx_payload";
    std::string* id = torchscript ? record.mutable_torchscript_model()->mutable_id() : record.mutable_onnx_payload()->mutable_id();
    model_metadata::ModelPayloadMessage* payload_message =
        torchscript ? record.mutable_torchscript_model()->mutable_payload() : record.mutable_onnx_payload()->mutable_payload();
    if (id->empty()) *id = random_key();
    if (id->size() != 32) {
        fail(std::string("the ") + section_name + " id must be 32 characters (it has " + std::to_string(id->size()) + ")");
    }

    const std::vector<char> model = read_input(options.payload, "payload");
    if (torchscript) {
        std::string reason;
        if (!quelt::payload::is_torchscript_module(model, &reason)) {
            const std::string first_line = reason.substr(0, reason.find('\n'));
            fail("payload \"" + options.payload + "\" is not a TorchScript module, which the record's torchscript_model section asks for" +
                 (first_line.empty() ? std::string() : " (" + first_line + ")"));
        }
    } else if (!quelt::payload::is_onnx_model(model)) {
        fail("payload \"" + options.payload + "\" is not an ONNX model, which the record's onnx_payload section asks for");
    }

    std::vector<char> wrapped = model;
    if (!quelt::payload::encode_with_key(wrapped, *id, false)) fail("cannot wrap the payload");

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
        outputs.push_back({folder / (filename + ".bin"), {}, std::move(wrapped)});
    }

    const std::string serialized = record.SerializeAsString();
    std::vector<char> record_bytes(serialized.begin(), serialized.end());
    if (!quelt::ml_core::encode_model_record(record_bytes)) fail("cannot wrap the record");
    model_metadata::ExportedModel check;
    if (!quelt::ml_core::parse_exported_model(record_bytes, check) || check.SerializeAsString() != serialized) {
        fail("the wrapped record does not read back");
    }
    const fs::path record_path = folder / (record.name() + ".model");
    if (!outputs.empty() && outputs.front().final_path == record_path) {
        fail("the record file and the payload file would have the same name \"" + record_path.string() + "\"");
    }
    outputs.push_back({record_path, {}, std::move(record_bytes)});

    write_outputs(folder, outputs);
    for (const auto& out : outputs) std::cout << "wrote " << out.final_path.string() << "\n";
    return 0;
}

}  // namespace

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
