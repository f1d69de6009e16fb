// Operation parameter messages (model_graph_nodes): the compiled descriptor against the committed
// table, and the exact wire bytes of messages of every parameter shape. The golden bytes are
// written out by hand from the wire format, so a change of field number, type or packing in
// the schema shows up here even when the descriptor table is regenerated along with it.
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/schema/descriptor_table.hpp"
#include "tests/schema/golden_bytes.hpp"
#include "tests/schema/schema_test_support.hpp"

namespace quelt::schema_test {
namespace {

namespace mgn = model_graph_nodes;

// Compares the compiled schema with a stored table, then pins the bytes that its messages produce
// and accept. GoldenCases fills messages through their setters and pairs each with hand-written
// hex, which the parameterised test passes to ExpectGoldenBytes one case at a time. The remaining
// tests mostly start from bytes instead, to reach input the setters do not produce: unknown
// fields, unpacked lists and invalid text. In the hex, a tag is the field number times 8 plus the
// wire type, so 0a is field 1 with a length and 18 is field 3 as a varint.
TEST(AllProtoSchema, DescriptorMatchesTable) {
    ExpectSchemaMatchesTable(std::string(QUELT_TEST_DATA_DIR) + "/tables/all_proto.tsv");
}

// Fills a single reference, which carries the id and a flag saying that it is set: id 7 becomes 08
// 07 10 01. List entries do not go through here, because they have no flag.
void SetRef(model_graph::NodeId* ref, int32_t id) {
    ref->set_id(id);
    ref->set_is_set(true);
}

// The list is built once, on the first call, and handed out by reference. The double spaces in the
// hex separate top-level fields for the reader. A field holding its default value is not written,
// so several setters below deliberately leave no trace in the bytes.
const std::vector<Golden>& GoldenCases() {
    static const std::vector<Golden> cases = {
        // A single reference is written as a present sub-message, also when it names no node.
        {"MulOp node references, empty reference present", Make<mgn::MulOp>([](mgn::MulOp& m) {
             SetRef(m.mutable_a(), 7);
             // Asking for the mutable sub-message is enough to make it present, which gives 1a 00
             // although nothing in it is set.
             m.mutable_b();
             m.set_b_d(0.5);
         }),
         "0a 04 08 07 10 01  1a 00  29 00 00 00 00 00 00 e0 3f"},
        {"AbsOp without input", Make<mgn::AbsOp>([](mgn::AbsOp& m) { m.mutable_input(); }), "0a 00"},
        {"NoneOp", Make<mgn::NoneOp>([](mgn::NoneOp&) {}), ""},
        // List entries carry only the id; an entry for node 0 is empty.
        {"CatOp list of references", Make<mgn::CatOp>([](mgn::CatOp& m) {
             m.add_inputs()->set_id(1);
             m.add_inputs()->set_id(2);
             m.add_inputs();
             m.set_dimension(1);
             m.set_color_format(basic_types::ARGB);
         }),
         "0a 02 08 01  0a 02 08 02  0a 00  18 01  28 03"},
        {"InferenceOp strings, bytes, list and empty settings", Make<mgn::InferenceOp>([](mgn::InferenceOp& m) {
             m.set_model_ident("m");
             // The explicit length is needed because the text contains a zero byte, where a plain
             // literal would end.
             m.set_model_bytes(std::string("\xff\x00", 2));
             m.add_inputs()->set_id(3);
             m.mutable_inference_args();
             // 0 is the default, so no byte of field 9 appears in the expected text.
             m.set_return_index(0);
             m.set_method("forward");
         }),
         "0a 01 6d  1a 02 ff 00  2a 02 08 03  3a 00  5a 07 66 6f 72 77 61 72 64"},
        // Repeated int64 is packed; a negative entry takes ten bytes.
        {"SumOp packed sizes with a negative entry", Make<mgn::SumOp>([](mgn::SumOp& m) {
             // 300 is 2 * 128 + 44 and takes two bytes: 44 with the continuation bit is ac, then
             // 02. The reference therefore grows from four bytes to five.
             SetRef(m.mutable_input(), 300);
             m.add_sizes(1);
             // The packed length 0b is 11: one byte for the entry 1 and ten for -1.
             m.add_sizes(-1);
             m.set_keepdim(true);
         }),
         "0a 05 08 ac 02 10 01  1a 0b 01 ff ff ff ff ff ff ff ff ff 01  28 01"},
        {"OnesOp packed sizes, default enumerations omitted", Make<mgn::OnesOp>([](mgn::OnesOp& m) {
             // 224 is 128 + 96, written e0 01, so the four sizes take 1 + 1 + 2 + 2 = 6 bytes.
             for (int64_t s : {1, 3, 224, 224}) m.add_tensor(s);
             // Two of the four enumerations have the number 0 and are left out. Only fields 3 and
             // 7 remain.
             m.set_tensor_order(basic_types::BCHW);
             m.set_device(basic_types::CPU);
             m.set_dtype(basic_types::FLOAT_32);
             m.set_color_format(basic_types::RGB);
         }),
         "0a 06 01 03 e0 01 e0 01  18 01  38 01"},
        {"FromIntListOp empty list", Make<mgn::FromIntListOp>([](mgn::FromIntListOp&) {}), ""},
        {"PrepareForHostCopyOP five enumerations", Make<mgn::PrepareForHostCopyOP>([](mgn::PrepareForHostCopyOP& m) {
             SetRef(m.mutable_input(), 1);
             // The five enumerations use fields 3, 5, 7, 9 and 11, so their tags rise by 16 from
             // 18 to 58. A swap of two fields would show in the bytes.
             m.set_data_type(basic_types::FLOAT_32);
             m.set_color_format(basic_types::ARBITRARY_CHANNELS);
             m.set_tensor_order(basic_types::BHWC);
             m.set_norm(basic_types::UNKNOWN_VALUE_RANGE);
             m.set_device(basic_types::DML);
         }),
         "0a 04 08 01 10 01  18 01  28 04  38 04  48 03  58 03"},
        // Enumerations are open: a number the enumeration lacks travels unchanged.
        {"ToTypeOp enumeration value outside the enumeration", Make<mgn::ToTypeOp>([](mgn::ToTypeOp& m) {
             SetRef(m.mutable_input(), 2);
             // An enumeration is written like a sign-extended 64-bit integer, so -1 takes ten
             // bytes.
             m.set_data_type(static_cast<basic_types::DataTypeMessage>(-1));
         }),
         "0a 04 08 02 10 01  18 ff ff ff ff ff ff ff ff ff 01"},
        {"Interpolate2DOp int32, int64 mode and flags", Make<mgn::Interpolate2DOp>([](mgn::Interpolate2DOp& m) {
             SetRef(m.mutable_input(), 4);
             // 480 is 3 * 128 + 96, written e0 03, and 640 is 5 * 128, written 80 05.
             m.set_height(480);
             m.set_width(640);
             m.set_interpolation(2);
             m.set_align_corners(true);
             m.set_antialias(true);
         }),
         "0a 04 08 04 10 01  18 e0 03  28 80 05  38 02  48 01  58 01"},
        {"FromSimpleValueOp bool, negative int32, float, double",
         Make<mgn::FromSimpleValueOp>([](mgn::FromSimpleValueOp& m) {
             m.set_value_bool(true);
             // A negative int32 is widened to 64 bits before it is written and takes ten bytes,
             // just as an int64 would.
             m.set_value_int(-2);
             // The float takes four bytes under wire type 5 (tag 2d), the double below eight under
             // wire type 1 (tag 39), both lowest byte first.
             m.set_value_float(1.5f);
             m.set_value_double(-0.25);
         }),
         "08 01  18 fe ff ff ff ff ff ff ff ff 01  2d 00 00 c0 3f  39 00 00 00 00 00 00 d0 bf"},
        {"DrawPointsOp single-precision frame size", Make<mgn::DrawPointsOp>([](mgn::DrawPointsOp& m) {
             SetRef(m.mutable_input(), 1);
             SetRef(m.mutable_points(), 2);
             // A change of these fields to double would turn the tag 2d into 29 and the four bytes
             // into eight.
             m.set_max_w(0.5f);
             m.set_max_h(1024.0f);
             m.set_downscale(4);
         }),
         "0a 04 08 01 10 01  1a 04 08 02 10 01  2d 00 00 00 3f  3d 00 00 80 44  48 04"},
        // The runtime writes a real whose bits are not all zero, so -0.0 keeps its sign.
        {"FromNumberOp negative zero", Make<mgn::FromNumberOp>([](mgn::FromNumberOp& m) {
             m.set_number(-0.0);
             m.set_device(basic_types::CUDA);
         }),
         "09 00 00 00 00 00 00 00 80  18 01"},
        {"FromTextOp UTF-8 text", Make<mgn::FromTextOp>([](mgn::FromTextOp& m) {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // without the break, the final e would become part of \x9f. The length 07 counts
             // bytes, not characters, as two of the letters take two bytes each.
             m.set_text(
                 "Gr\xc3\xbc\xc3\x9f"
                 "e");
         }),
         "0a 07 47 72 c3 bc c3 9f 65"},
        {"WriteTextOp string and numbers", Make<mgn::WriteTextOp>([](mgn::WriteTextOp& m) {
             m.set_text("hi");
             m.set_width(300);
             m.set_height(0);
         }),
         "0a 02 68 69  18 ac 02"},
        {"FromSavedFileOp nested hash", Make<mgn::FromSavedFileOp>([](mgn::FromSavedFileOp& m) {
             m.set_file_name("a.bin");
             auto* h = m.mutable_hash();
             h->set_a(1);
             h->set_b(-1);
             // c is 0 and leaves no bytes, so tag 20 of field 4 follows field 2 directly.
             h->set_c(0);
             // 2^40 has 40 zero bits below its single one. Five groups of seven zeros give five 80
             // bytes, and the remaining 2^5 is the closing 20.
             h->set_d(int64_t{1} << 40);
         }),
         "0a 05 61 2e 62 69 6e  1a 14 08 01 10 ff ff ff ff ff ff ff ff ff 01 20 80 80 80 80 80 20"},
        {"ToColorOp nested doubles", Make<mgn::ToColorOp>([](mgn::ToColorOp& m) {
             SetRef(m.mutable_input(), 5);
             m.set_color_format(basic_types::LAB);
             auto* n = m.mutable_lab_norms();
             // Each double takes a tag and eight bytes, so the nested length is 3 * 9 = 27, or 1b.
             n->set_l_norm(100.0);
             n->set_l_cent(50.0);
             n->set_ab_norm(110.0);
         }),
         "0a 04 08 05 10 01  18 07  2a 1b 09 00 00 00 00 00 00 59 40 11 00 00 00 00 00 00 49 40"
         " 19 00 00 00 00 00 80 5b 40"},
        {"IndexOp nested index list of every kind", Make<mgn::IndexOp>([](mgn::IndexOp& m) {
             SetRef(m.mutable_input(), 1);
             auto* idxs = m.mutable_indices();
             auto* i = idxs->add_idxs();
             i->set_type(model_graph::INT);
             i->set_integer(2);
             auto* s = idxs->add_idxs();
             s->set_type(model_graph::SLICE);
             // A start of 0 is not written. The slice holds only the stop, whose 31 one bits need
             // five bytes, and the step: 1 + 5 + 2 = 8 bytes.
             s->mutable_slice()->set_start(0);
             s->mutable_slice()->set_stop(2147483647);
             s->mutable_slice()->set_step(1);
             auto* n = idxs->add_idxs();
             n->set_type(model_graph::NODEOP);
             SetRef(n->mutable_node_op_to_eval(), 3);
             // This kind has the number 0, so the entry is empty. It must still appear as 0a 00,
             // or the index list would lose a position.
             idxs->add_idxs()->set_type(model_graph::NONE);
         }),
         "0a 04 08 01 10 01  1a 20  0a 04 08 01 10 02  0a 0c 08 02 1a 08 10 ff ff ff ff 07 18 01"
         "  0a 08 08 03 22 04 08 03 10 01  0a 00"},
        {"FromRawMemoryOp nested memory block", Make<mgn::FromRawMemoryOp>([](mgn::FromRawMemoryOp& m) {
             auto* o = m.mutable_memory_object();
             o->set_data(std::string("\x01\x02\x03", 3));
             auto* md = o->mutable_metadata();
             md->set_order(basic_types::BHWC);
             md->set_type(basic_types::FLOAT_32);
             // The sizes are packed into one field, 2a 02 02 03. With order and type the metadata
             // is 8 bytes long, and with the data the whole block is 15, or 0f.
             md->add_memory_sizes(2);
             md->add_memory_sizes(3);
         }),
         "0a 0f 0a 03 01 02 03 12 08 08 04 10 01 2a 02 02 03"},
    };
    return cases;
}

class AllProtoGolden : public testing::TestWithParam<Golden> {};

TEST_P(AllProtoGolden, SerialiseExactlyAndParseBack) { ExpectGoldenBytes(GetParam()); }

// The generated test names end in the position of the case in the list, so a case inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Wire, AllProtoGolden, testing::ValuesIn(GoldenCases()));

TEST(AllProtoWire, NegativeZeroKeepsItsSignThroughParsing) {
    mgn::FromNumberOp m;
    ASSERT_TRUE(m.ParseFromString(Bytes("09 00 00 00 00 00 00 00 80")));
    // Negative zero compares equal to 0.0, so only the sign bit checked next tells the two apart.
    EXPECT_EQ(m.number(), 0.0);
    EXPECT_TRUE(std::signbit(m.number()));
}

TEST(AllProtoWire, TwinsAndUnknownFieldsLeaveParametersUntouched) {
    // Field 2 is the twin of input, field 4 of val, field 99 is unknown to the message.
    const std::string with_extras = Bytes(
        "0a 04 08 06 10 01  12 04 08 09 10 01  19 00 00 00 00 00 00 f0 3f"
        "  21 00 00 00 00 00 00 00 40  98 06 05");
    // Field 2 names node 9 and field 4 holds 2.0, both different from the real parameters, so a
    // mix-up would show. 98 06 is the tag 24 + 6 * 128 = 792 = 99 * 8, a varint with the value 5.
    mgn::LEOp m;
    ASSERT_TRUE(m.ParseFromString(with_extras));
    EXPECT_EQ(m.input().id(), 6);
    EXPECT_EQ(m.val(), 1.0);

    mgn::LEOp plain;
    ASSERT_TRUE(plain.ParseFromString(Bytes("0a 04 08 06 10 01  19 00 00 00 00 00 00 f0 3f")));
    // The message parsed without the extras serves as the reference: the parameters must come out
    // the same in both.
    EXPECT_EQ(m.input().SerializeAsString(), plain.input().SerializeAsString());
    EXPECT_EQ(m.val(), plain.val());

    // Twins are decoded and kept, unknown fields are written back unchanged.
    EXPECT_TRUE(m.has_is_input_set());
    EXPECT_EQ(m.is_val_set(), 2.0);
    // The input lists its fields in ascending order with the unknown one last, which is also how
    // they are written back, so the bytes can be compared exactly.
    EXPECT_EQ(Hex(m.SerializeAsString()), Hex(with_extras));
}

// The wire format carries field numbers and types but no names. Messages whose setters are named
// differently, such as set_tensor_order and set_order, must therefore give the same bytes, and
// renumbering a field in only one of them fails here.
TEST(AllProtoWire, LayoutTwinsSerialiseAlike) {
    mgn::OnesOp ones;
    mgn::ZerosOp zeros;
    for (int64_t s : {2, 5}) {
        ones.add_tensor(s);
        zeros.add_sizes(s);
    }
    ones.set_tensor_order(basic_types::HWC);
    zeros.set_order(basic_types::HWC);
    ones.set_device(basic_types::MPS);
    zeros.set_device(basic_types::MPS);
    ones.set_dtype(basic_types::FLOAT_16);
    zeros.set_data_type(basic_types::FLOAT_16);
    ones.set_color_format(basic_types::BGR);
    zeros.set_color_format(basic_types::BGR);
    EXPECT_EQ(Hex(ones.SerializeAsString()), Hex(zeros.SerializeAsString()));

    mgn::DebugImageOp image;
    mgn::DebugValueOp value;
    mgn::SaveImageOp save;
    // The same holds for three messages made of a reference and a string.
    SetRef(image.mutable_op(), 4);
    SetRef(value.mutable_op(), 4);
    SetRef(save.mutable_input(), 4);
    image.set_string("x.png");
    value.set_string("x.png");
    save.set_filename("x.png");
    EXPECT_EQ(Hex(image.SerializeAsString()), Hex(save.SerializeAsString()));
    EXPECT_EQ(Hex(value.SerializeAsString()), Hex(save.SerializeAsString()));
}

// The log line is compared as a whole, so the wording and even the closing space must match what
// the protobuf library prints. The field is given with its message name, as in SaveLUTCubeOp.path.
std::string Utf8Error(const std::string& field, const char* operation) {
    return "String field 'model_graph_nodes." + field + "' contains invalid UTF-8 data when " + operation +
           " a protocol buffer. Use the 'bytes' type if you intend to send raw bytes. ";
}

TEST(AllProtoWire, InvalidUtf8InStringFieldsIsLoggedAndEndsTheParse) {
    // The byte ff does not occur in any valid UTF-8 text.
    const std::string bad("a\xff", 2);
    // The invalid string stands between two good fields, so the tests can tell what happens before
    // it and after it.
    const std::string bytes = Bytes("0a 04 08 01 10 01  1a 02 61 ff  28 05");

    {
        // Writing logs the field by its full name and still writes the bytes.
        ProtobufLogCapture log;
        mgn::SaveLUTCubeOp m;
        SetRef(m.mutable_input(), 1);
        m.set_path(bad);
        m.set_size(5);
        EXPECT_EQ(Hex(m.SerializeAsString()), Hex(bytes));
        // Exactly one line is expected. Each block has its own capture, so lines from one case do
        // not count in another.
        EXPECT_THAT(log.lines(), testing::ElementsAre(Utf8Error("SaveLUTCubeOp.path", "serializing")));
    }
    {
        // Reading stops at the invalid string: the string is kept, later fields are lost.
        ProtobufLogCapture log;
        mgn::SaveLUTCubeOp m;
        EXPECT_FALSE(m.ParseFromString(bytes));
        EXPECT_THAT(log.lines(), testing::ElementsAre(Utf8Error("SaveLUTCubeOp.path", "parsing")));
        EXPECT_EQ(m.input().id(), 1);
        EXPECT_EQ(m.path(), bad);
        // Field 5 follows the invalid string and was not reached, so size keeps its default
        // instead of the 5 in the bytes.
        EXPECT_EQ(m.size(), 0);
    }
    {
        // Twins are string fields too and are checked under their own names.
        ProtobufLogCapture log;
        mgn::FromTextOp m;
        // Tag 12 is field 2 with a length. Despite its name the field holds text, so it gets the
        // same check.
        EXPECT_FALSE(m.ParseFromString(Bytes("12 02 61 ff")));
        EXPECT_THAT(log.lines(), testing::ElementsAre(Utf8Error("FromTextOp.is_text_set", "parsing")));
    }
    {
        // The model record is a bytes field: any byte is accepted without a log line.
        ProtobufLogCapture log;
        mgn::InferenceOp m;
        // These are the same two bytes that ended the parse above. Here parsing goes on, as the
        // value in field 9 behind them shows.
        ASSERT_TRUE(m.ParseFromString(Bytes("1a 02 61 ff  48 02")));
        EXPECT_EQ(m.model_bytes(), bad);
        EXPECT_EQ(m.return_index(), 2);
        EXPECT_THAT(log.lines(), testing::IsEmpty());
    }
}

TEST(AllProtoWire, UnpackedRepeatedIntegersAreAccepted) {
    mgn::PadOp m;
    // Field 3 arrives as two single values (tag 18) and then as a packed run of two (tag 1a). The
    // parser accepts both forms within one message and appends the entries in the order they
    // arrive.
    ASSERT_TRUE(m.ParseFromString(Bytes("18 01 18 02 1a 02 03 04 28 02")));
    ASSERT_EQ(m.sizes_size(), 4);
    EXPECT_EQ(m.sizes(0), 1);
    EXPECT_EQ(m.sizes(1), 2);
    EXPECT_EQ(m.sizes(2), 3);
    EXPECT_EQ(m.sizes(3), 4);
    EXPECT_EQ(m.pad_mode(), 2);
    // Writing does not keep the mixed form: all four entries go out as one packed run of length 4.
    EXPECT_EQ(Hex(m.SerializeAsString()), "1a 04 01 02 03 04 28 02");
}

}  // namespace
}  // namespace quelt::schema_test
