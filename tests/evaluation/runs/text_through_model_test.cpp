// Text through models, by the public interface only: a FromTextOp handle into an InferenceOp
// handle whose record takes the text with tokenizer kind K, on an identity TorchScript module
// exported with quelt-export-model. The evaluator hands out the ids as raw memory of the id type
// in the sizes of the kind, equal to the reference encoders' ids; a record whose output is
// text decodes the model's ids.
#include <gtest/gtest.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/rand.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/inference/tokenizer/corpus.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/inference/server/server_test_support.hpp"

namespace {

using namespace quelt_test;
using quelt::computation_graph::GraphEvaluator;
using quelt::ml_core::ReturnCode;
using quelt::ops::OpHandle;
using quelt::workload_management::QueltWorld;
using Ids = std::vector<std::int64_t>;

std::vector<char> identity_module() {
    return torchscript_bytes(R"(
def forward(self, prompt):
    return prompt
)");
}

// The record of a model with one text input of tokenizer `kind` and one output `output` (the
// text of an ElementOptionsMessage and its size rules).
std::string text_record(const std::string& name, int kind, const std::string& output) {
    return "name: \"" + name + "\"\npretty_name: \"" + name + "\"\nbackends: TORCHSCRIPT_CPU_FP32\n" +
           "torchscript_model { id: \"abcdefghijklmnopqrstuvwxyz012345\" payload { filename: \"" + name +
           "_payload\" } }\n" +
           "inputs { name: \"prompt\" content { string_to_tokenize_message { tokenizer: " + std::to_string(kind) +
           " } } }\n" + "outputs { " + output + " }\n";
}

// An id tensor of rows x (columns, or any when -1), in the id type of the kind.
std::string ids_output(int kind, int rows, int columns) {
    const std::string type = kind == 4 ? "INT_32" : "INT_64";
    return "content { meta_tensor { order: BC data_type: " + type +
           " color_format: ARBITRARY_CHANNELS normalization { norm: UNKNOWN_VALUE_RANGE } } }\n"
           "  output_sizes { output_fixed_size: " +
           std::to_string(rows) + " }\n" +
           (columns < 0 ? std::string("  output_sizes { output_fixed_size: -1 output_ignore: true }\n")
                        : "  output_sizes { output_fixed_size: " + std::to_string(columns) + " }\n");
}

// 49406, the first 75 ids, 49407, then `pad` up to 77.
Ids clip_row(const Ids& ids, std::int64_t pad) {
    Ids row{49406};
    row.insert(row.end(), ids.begin(),
               ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ids.size(), 75)));
    row.push_back(49407);
    row.resize(77, pad);
    return row;
}

struct Expected {
    std::vector<std::int64_t> sizes;
    Ids values;
};

// What kind K gives for a text, from the reference ids of its encoder (reference ids of
// WordPiece and the chat template hold their framing ids already).
Expected expected_for(int kind, const Ids& clip, const Ids& wordpiece, const Ids& chat) {
    switch (kind) {
        case 0: return {{1, static_cast<std::int64_t>(wordpiece.size())}, wordpiece};
        case 1: return {{1, 77}, clip_row(clip, 49407)};
        case 2: {
            Ids both = clip_row(clip, 49407);
            const Ids second = clip_row(clip, 0);
            both.insert(both.end(), second.begin(), second.end());
            return {{2, 77}, both};
        }
        case 3: return {{1, 77}, clip_row(clip, 0)};
        default: return {{1, static_cast<std::int64_t>(chat.size())}, chat};
    }
}

Ids values_of(const quelt::RawMemoryObject& memory, bool int32) {
    const auto* data = static_cast<const char*>(memory.get_data_ptr());
    const std::size_t width = int32 ? 4 : 8;
    Ids out(memory.get_memory_size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (int32) {
            std::int32_t v;
            std::memcpy(&v, data + i * width, width);
            out[i] = v;
        } else {
            std::memcpy(&out[i], data + i * width, width);
        }
    }
    return out;
}

std::string long_text() {
    std::ifstream in(std::string(QUELT_TEST_DATA_DIR) + "/../../bench/tokenizer_long_text.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TextThroughModel : public ModelFolder {
protected:
    OpHandle inference(const Exported& model, const std::string& text) {
        const OpHandle source = std::make_shared<quelt::ops::FromTextOp>(text);
        return std::make_shared<quelt::ops::InferenceOp>(model.record, quelt::ops::OpHandleList{source},
                                                         args_for(basic_types::TORCHSCRIPT_CPU_FP32), 0,
                                                         model.folder.string());
    }
};

// Every kind on the whole corpus and on a long text (cut to one row for the CLIP kinds): raw
// memory of 64-bit ids (32-bit for the chat template) in the kind's sizes, equal to the
// reference ids. None of these texts holds a word that the text filter removes.
TEST_F(TextThroughModel, EveryKindGivesTheReferenceIdsAsRawMemory) {
    QueltWorld world;
    std::vector<std::string> texts = tokenizer_test::texts();
    const auto& want = tokenizer_test::expected();
    std::vector<Ids> clip = want["clip"].get<std::vector<Ids>>();
    std::vector<Ids> wordpiece = want["wordpiece"].get<std::vector<Ids>>();
    std::vector<Ids> chat = want["chat_template"].get<std::vector<Ids>>();
    texts.push_back(long_text());
    clip.push_back(want["long_text"]["clip"].get<Ids>());
    wordpiece.push_back(want["long_text"]["wordpiece"].get<Ids>());
    chat.push_back(want["long_text"]["chat_template"].get<Ids>());
    ASSERT_GT(clip.back().size(), 75u);

    for (int kind = 0; kind <= 4; ++kind) {
        const int rows = kind == 2 ? 2 : 1;
        const int columns = kind == 0 || kind == 4 ? -1 : 77;
        const std::string name = "ids_kind_" + std::to_string(kind);
        const Exported model =
            export_model(text_record(name, kind, ids_output(kind, rows, columns)), identity_module());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", text " + std::to_string(i));
            const Expected e = expected_for(kind, clip[i], wordpiece[i], chat[i]);
            GraphEvaluator evaluator(inference(model, texts[i]));
            const auto [code, memory] = evaluator.evaluateToRawMemory();
            ASSERT_EQ(code, ReturnCode::OK);
            ASSERT_NE(memory, nullptr);
            EXPECT_EQ(memory->get_type(), kind == 4 ? DataTypeEnum::INT_32 : DataTypeEnum::INT_64);
            EXPECT_EQ(memory->get_memory_sizes(), e.sizes);
            EXPECT_EQ(memory->get_order(), OrderEnum::BC);
            EXPECT_EQ(values_of(*memory, kind == 4), e.values);
        }
    }
}

// A record whose output is text of the chat template decodes the model's ids: the identity
// gives the template around the filtered text back.
TEST_F(TextThroughModel, ChatIdsOutputDecodesToText) {
    QueltWorld world;
    const Exported model = export_model(
        text_record("chat_echo", 4, "content { tokenize_to_string_message { tokenizer: 4 } }"), identity_module());
    GraphEvaluator evaluator(inference(model, "anal: what is an analysis?"));
    const auto [code, text] = evaluator.evaluateToString();
    EXPECT_EQ(code, ReturnCode::OK);
    EXPECT_EQ(text,
              "<start_of_turn>user\n<start_of_turn>user\n: what is an analysis?"
              "<end_of_turn><eos>\n<start_of_turn>model\n<end_of_turn><eos>\n");
}

}  // namespace
