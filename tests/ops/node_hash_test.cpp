// Node hashes: the type name, then every given parameter by the rule of its kind.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>
#include <opencv2/core.hpp>

#include "node_test_support.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace {

using ml_core::QueltHash;
using test::leaf;
using test::mix_node;
using test::mix_value;
using test::model_record;
using test::tensor_leaf;
using test::type_name_start;

// Lanes worked out by hand from the seeding and mixing arithmetic, outside this code base. AddOp
// has several constructor variants: its variant (2, a double) enters after the type name.
TEST(NodeHashGolden, LiteralLanes) {
    // NoneOp has no parameters, so this value rests on the type name alone. The other tests build
    // their expectations with helper functions, and an error shared by those helpers and the nodes
    // would go unseen there. Literal numbers catch it, which holds only as long as they are not
    // copied from the output of hash().
    EXPECT_EQ(std::make_shared<NoneOp>()->hash(),
              QueltHash(5977076182075723560, -4753405286920478888, -4296185746827456628, -2119949538415017430));
    const auto x = leaf(42);
    EXPECT_EQ(x->hash(),
              QueltHash(-8849477315080620381, 4662689809572905315, -1605721248858885341, 7561158327566907167));
    // Three things enter after the type name, in this order: variant 2, the hash of x and the
    // eight bytes of 2.5. A change in the order or width of any of them changes the lanes.
    EXPECT_EQ(std::make_shared<AddOp>(x, 2.5)->hash(),
              QueltHash(-8299293390677994961, -8210243814330902145, -4784152929345050117, -5380681877190570263));
}

struct GoldenCase {
    const char* kind;
    // Functions, not finished values, so that the nodes and the expected hashes are made while the
    // test runs and not when the cases are listed.
    std::function<NodePtr()> build;
    std::function<QueltHash()> expected;
};

// GoogleTest finds this function by the type of its argument and uses it to show the parameter.
// Without it, the output would be a dump of the object's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.kind; }

class NodeHashKinds : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(NodeHashKinds, MatchesTheRuleOfTheKind) {
    const GoldenCase& c = GetParam();
    EXPECT_EQ(c.build()->hash(), c.expected()) << c.kind;
}

// Used by both the build and the expected functions, so that the two sides mix the same child. The
// failure test further down declares its own x, which hides this one.
const NodePtr x = tensor_leaf(3);
const NodePtr y = tensor_leaf(4);

std::shared_ptr<RawMemoryObject> memory() {
    // Both the floats and the object are static: the object is given the address of the floats,
    // which must therefore live as long as it does. Each call returns the same object.
    static std::vector<float> data = {1.0f, 2.0f};
    static const auto object = std::make_shared<RawMemoryObject>(
        data.data(), ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R, std::vector<std::int64_t>{1, 2},
        ml_core::OrderEnum::HW, ml_core::ValueRangeEnum::ZERO_TO_ONE, ml_core::DeviceEnum::CPU, QueltHash(1, -2, 3, -4),
        false);
    return object;
}

cv::Mat matrix() {
    // Two rows of three pixels with three channels make 18 bytes, and a matrix newly allocated by
    // OpenCV has no gaps between rows, so one running index reaches all of them. The last value is
    // 17 * 15 = 255, so the bytes cover the range up to its end.
    cv::Mat mat(2, 3, CV_8UC3);
    for (int i = 0; i < 18; ++i) mat.data[i] = static_cast<unsigned char>(i * 15);
    return mat;
}

ml_core::InferenceArgsCollection inference_args() {
    ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    args.inference_args.seed = -1;
    args.mode = 1;
    // Makes the optional group present with its default values. The sliced group stays absent, so
    // hashes built from this helper cover one present and one absent group.
    args.multi_args = ml_core::MultisampleInferenceArgs();
    return args;
}

// The tests are named by their position, because GoogleTest allows only letters, digits and
// underscores in these names and the kinds contain spaces and commas. A case inserted in the
// middle therefore renames those after it; the kind is printed on failure.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, NodeHashKinds,
    ::testing::Values(
        GoldenCase{"node", [] { return std::make_shared<AbsOp>(x); },
                   [] {
                       // The pattern of all cases: start from the type name, then mix the given
                       // parameters in their order. AbsOp mixes no variant number here, while the
                       // classes with several constructor variants do.
                       QueltHash h = type_name_start("AbsOp");
                       mix_node(h, x);
                       return h;
                   }},
        GoldenCase{"node, float", [] { return std::make_shared<AddOp>(x, 1.5f); },
                   [] {
                       QueltHash h = type_name_start("AddOp");
                       mix_value(h, std::int32_t{1});  // the variant
                       mix_node(h, x);
                       mix_value(h, 1.5f);
                       return h;
                   }},
        GoldenCase{"node, double, enumeration",
                   [] { return std::make_shared<AddOp>(x, -0.25, ml_core::ValueRangeEnum::IMAGENET); },
                   [] {
                       // The double enters with all its eight bytes and the enumeration as a
                       // 32-bit number, here 2 for IMAGENET.
                       QueltHash h = type_name_start("AddOp");
                       mix_value(h, std::int32_t{4});
                       mix_node(h, x);
                       mix_value(h, -0.25);
                       mix_value(h, std::int32_t{2});
                       return h;
                   }},
        GoldenCase{"node list, int, enumeration",
                   [] {
                       return std::make_shared<CatOp>(NodeList{x, y, x}, -1, ml_core::ColorFormatEnum::LAB);
                   },
                   [] {
                       QueltHash h = type_name_start("CatOp");
                       mix_value(h, std::int32_t{0});
                       // The entries are mixed one after another, with x entering twice, and no
                       // count goes in front of them.
                       mix_node(h, x);
                       mix_node(h, y);
                       mix_node(h, x);
                       mix_value(h, std::int32_t{-1});
                       mix_value(h, std::int32_t{7});
                       return h;
                   }},
        GoldenCase{"unsigned char",
                   [] {
                       return std::make_shared<CVMatFromRGBOp>(2, 3, std::uint8_t{200}, std::uint8_t{1},
                                                               std::uint8_t{255});
                   },
                   [] {
                       QueltHash h = type_name_start("CVMatFromRGBOp");
                       mix_value(h, std::int32_t{2});
                       mix_value(h, std::int32_t{3});
                       // Unsigned bytes enter as signed ones: 200 becomes 200 - 256 = -56 and 255
                       // becomes -1. The two sizes above them enter as 32-bit integers.
                       mix_value(h, std::int8_t{-56});
                       mix_value(h, std::int8_t{1});
                       mix_value(h, std::int8_t{-1});
                       return h;
                   }},
        GoldenCase{"bool", [] { return std::make_shared<FromSimpleValueOp>(true); },
                   [] {
                       QueltHash h = type_name_start("FromSimpleValueOp");
                       mix_value(h, std::int32_t{0});
                       // The flag enters as a single byte of value 1, after variant 0. It is not
                       // widened to 32 bits like the variant number.
                       mix_value(h, std::uint8_t{1});
                       return h;
                   }},
        GoldenCase{"int64 list",
                   [] {
                       return std::make_shared<FromIntListOp>(Int64List{1, -2, std::int64_t{1} << 40});
                   },
                   [] {
                       QueltHash h = type_name_start("FromIntListOp");
                       // Each entry enters with 64 bits. The third value, 1 << 40, would be lost
                       // if the list were mixed as 32-bit integers.
                       for (std::int64_t v : {std::int64_t{1}, std::int64_t{-2}, std::int64_t{1} << 40})
                           mix_value(h, v);
                       return h;
                   }},
        GoldenCase{"string", [] { return std::make_shared<FromTextOp>("h\xe9!"); },
                   [] {
                       QueltHash h = type_name_start("FromTextOp");
                       // One seeded hash per character, mixed in turn. The character is taken as
                       // signed, so 0xE9 seeds with 233 - 256 = -23, whatever sign a plain char
                       // has on the platform.
                       for (int seed : {int{'h'}, -23, int{'!'}}) QueltHash(seed).mix_into_hash(h);
                       return h;
                   }},
        GoldenCase{"node, string, hash", [] { return std::make_shared<SaveToFileOp>(x, "f", QueltHash(5, 6, 7, -8)); },
                   [] {
                       QueltHash h = type_name_start("SaveToFileOp");
                       mix_node(h, x);
                       QueltHash(int{'f'}).mix_into_hash(h);
                       // A hash given as a parameter is mixed as it is, with its four lanes, and
                       // is not hashed again first.
                       QueltHash(5, 6, 7, -8).mix_into_hash(h);
                       return h;
                   }},
        GoldenCase{"LAB norms",
                   [] {
                       return std::make_shared<ToColorOp>(x, ml_core::ColorFormatEnum::LAB,
                                                          ml_core::LAB_NORMS{1.0, 2.0, -3.0});
                   },
                   [] {
                       QueltHash h = type_name_start("ToColorOp");
                       mix_value(h, std::int32_t{1});
                       mix_node(h, x);
                       mix_value(h, std::int32_t{7});
                       // The three constants enter as separate doubles in their declared order,
                       // after the enumeration value 7 for LAB.
                       for (double v : {1.0, 2.0, -3.0}) mix_value(h, v);
                       return h;
                   }},
        GoldenCase{"index list",
                   [] {
                       return std::make_shared<IndexOp>(
                           x, IndexList{ml_core::QueltIndex::from_int(-3),
                                        ml_core::QueltIndex::from_slice(ml_core::Slice(0, 5, 1)),
                                        ml_core::QueltIndex::from_node(test::handle(y))});
                   },
                   [] {
                       QueltHash h = type_name_start("IndexOp");
                       mix_value(h, std::int32_t{0});
                       mix_node(h, x);
                       // Each entry after its kind: integer 3, slice 1 (start, step, stop), node 2.
                       for (std::int32_t v : {3, -3, 1, 0, 1, 5, 2}) mix_value(h, v);
                       mix_node(h, y);
                       return h;
                   }},
        GoldenCase{"matrix", [] { return std::make_shared<FromCVMatOp>(matrix()); },
                   [] {
                       QueltHash h = type_name_start("FromCVMatOp");
                       const cv::Mat mat = matrix();
                       for (std::int32_t v : {2, 3, CV_8UC3}) mix_value(h, v);  // rows, columns, type
                       // 18 is rows times columns times bytes per pixel: 2 * 3 * 3.
                       ml_core::mixDataIntoHash(mat.data, 18, h);
                       return h;
                   }},
        GoldenCase{"matrix with row gaps",
                   [] {
                       // The rows of the wide matrix are 15 bytes apart while the part used has 9
                       // bytes in each, so 6 bytes of filler lie between them. The expected hash
                       // is that of the matrix without gaps, so mixing 18 bytes straight from the
                       // first one would give a wrong result.
                       cv::Mat wide(2, 5, CV_8UC3, cv::Scalar(9, 9, 9));
                       // The target has the size and type of the source already, so OpenCV copies
                       // into the existing pixels of the wide matrix and does not allocate new
                       // ones.
                       matrix().copyTo(wide(cv::Rect(1, 0, 3, 2)));
                       return std::make_shared<FromCVMatOp>(wide(cv::Rect(1, 0, 3, 2)));
                   },
                   [] {
                       QueltHash h = type_name_start("FromCVMatOp");
                       const cv::Mat mat = matrix();
                       for (std::int32_t v : {2, 3, CV_8UC3}) mix_value(h, v);  // rows, columns, type
                       ml_core::mixDataIntoHash(mat.data, 18, h);
                       return h;
                   }},
        GoldenCase{"raw memory", [] { return std::make_shared<FromRawMemoryOp>(memory()); },
                   [] {
                       QueltHash h = type_name_start("FromRawMemoryOp");
                       // The hash given with the memory stands for its content, so the floats
                       // themselves are not mixed. The device does not appear among the values
                       // below either.
                       QueltHash(1, -2, 3, -4).mix_into_hash(h);
                       // Order HW, FLOAT_32, R, ZERO_TO_ONE, then two sizes.
                       for (std::int32_t v : {5, 1, 1, 0, 2}) mix_value(h, v);
                       for (std::int64_t v : {1, 2}) mix_value(h, v);
                       return h;
                   }},
        GoldenCase{"fetcher, enumeration",
                   [] {
                       // The fetcher is built from the metadata of the same memory, so the hash,
                       // layout and sizes enter as in the case above. The type name and the device
                       // at the end make the difference.
                       auto fetcher = std::make_shared<DeserializedRawMemoryFetcher>(memory()->get_meta_data());
                       return std::make_shared<FromRawMemoryFetcherOp>(fetcher, ml_core::DeviceEnum::MPS);
                   },
                   [] {
                       QueltHash h = type_name_start("FromRawMemoryFetcherOp");
                       QueltHash(1, -2, 3, -4).mix_into_hash(h);
                       for (std::int32_t v : {5, 1, 1, 0, 2}) mix_value(h, v);
                       for (std::int64_t v : {1, 2}) mix_value(h, v);
                       // The device is a parameter of the fetcher node, not part of the metadata,
                       // and enters last, as 2 for MPS.
                       mix_value(h, std::int32_t{2});
                       return h;
                   }},
        GoldenCase{"byte list, node list, inference args",
                   [] {
                       return std::make_shared<InferenceOp>(model_record("m", 3), NodeList{y}, inference_args(), 2,
                                                            std::string("p"));
                   },
                   [] {
                       QueltHash h = type_name_start("InferenceOp");
                       // Each byte as a 32-bit signed value (the model identifier is not given).
                       for (const char byte : model_record("m", 3)) mix_value(h, std::int32_t{byte});
                       mix_node(h, y);
                       // The whole collection enters as one finished hash. How that hash is made
                       // up is checked separately in the InferenceArgsHash test.
                       inference_args().get_hash().mix_into_hash(h);
                       mix_value(h, std::int32_t{2});
                       QueltHash(int{'p'}).mix_into_hash(h);
                       return h;
                   }},
        GoldenCase{"node, four doubles, unset nodes",
                   [] { return std::make_shared<NormPredOp>(x, 0.0, 1.0, -1.0, 2.0); },
                   [] {
                       QueltHash h = type_name_start("NormPredOp");
                       // The node bounds that were not given leave no trace in the hash, not even
                       // a placeholder. The variant number is what records that the bounds came as
                       // numbers.
                       mix_value(h, std::int32_t{1});
                       mix_node(h, x);
                       for (double v : {0.0, 1.0, -1.0, 2.0}) mix_value(h, v);
                       return h;
                   }}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return "Case" + std::to_string(info.index); });

// A byte list is mixed in pieces; each byte still enters as its own 32-bit value, whatever the
// list's length and the pieces' boundaries, and from any start.
TEST(NodeHashKinds, ByteListMixesEachByteInTurn) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 pick(7);
    // The lengths lie at 4096, one below and one above it, and at 9000, which is more than twice
    // as long. For the empty list the hash must stay at its start value.
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{9000}}) {
        SCOPED_TRACE(length);
        ByteList bytes(length);
        // The cast keeps the low eight bits, so bytes above 0x7F occur as well and the sign rule
        // is put to use.
        for (char& byte : bytes) byte = static_cast<char>(pick());
        QueltHash mixed(5, -6, 7, -8), expected(5, -6, 7, -8);
        ParamKind<ByteList>::mix(bytes, mixed);
        // Goes through signed char so that 0xFF enters as -1 even where plain char is unsigned.
        for (const char byte : bytes) mix_value(expected, std::int32_t{static_cast<signed char>(byte)});
        EXPECT_EQ(mixed, expected);
    }
}

// A large byte list mixed again (a model record, for every frame) gives what mixing it anew
// gives: from the same start, from another start, after a one-byte change, after more other
// lists than are remembered, and for a list too large to be remembered.
TEST(NodeHashKinds, ByteListMixedAgainGivesWhatMixingAnewGives) {
    std::mt19937 pick(11);
    ByteList record(713);
    for (char& byte : record) byte = static_cast<char>(pick());
    ByteList changed = record;
    // Flips one bit in the middle and keeps the length, so a lookup by length or by the first and
    // last bytes would take this list for the original.
    changed[400] = static_cast<char>(changed[400] ^ 1);
    // The order matters, since each entry meets what the earlier ones left behind: first the
    // record as new, then the same again, then another start that differs in one lane, then the
    // changed content. The entries hold their own copies, so a repeated list is equal in content
    // but lies at another address.
    std::vector<std::pair<ByteList, QueltHash>> mixes = {{record, QueltHash(1, 2, 3, 4)},
                                                         {record, QueltHash(1, 2, 3, 4)},
                                                         {record, QueltHash(1, 2, 3, 5)},
                                                         {changed, QueltHash(1, 2, 3, 4)}};
    for (int i = 0; i < 12; ++i) {
        // The lengths run from 256 to 267, so these lists differ from each other in length as well
        // as in content.
        ByteList other(256 + static_cast<std::size_t>(i));
        for (char& byte : other) byte = static_cast<char>(pick());
        mixes.emplace_back(std::move(other), QueltHash(i, 0, 0, 0));
    }
    // The record and its changed twin come back after the twelve others, when they may have been
    // pushed out, and must still give the right value.
    mixes.emplace_back(record, QueltHash(1, 2, 3, 4));
    mixes.emplace_back(changed, QueltHash(1, 2, 3, 4));
    ByteList inline_payload(70000);  // larger than any list remembered
    for (char& byte : inline_payload) byte = static_cast<char>(pick());
    mixes.emplace_back(inline_payload, QueltHash(1, 2, 3, 4));
    mixes.emplace_back(inline_payload, QueltHash(1, 2, 3, 4));
    for (std::size_t i = 0; i < mixes.size(); ++i) {
        SCOPED_TRACE(i);
        // Both hashes begin at the entry's start value. One goes through the list mixing under
        // test, the other takes the bytes one at a time, so it cannot profit from anything
        // remembered.
        QueltHash mixed = mixes[i].second, expected = mixes[i].second;
        ParamKind<ByteList>::mix(mixes[i].first, mixed);
        for (const char byte : mixes[i].first) mix_value(expected, std::int32_t{static_cast<signed char>(byte)});
        EXPECT_EQ(mixed, expected);
    }
}

// The inference arguments: backends and model settings, then each present group, each group
// mixed as one hash. Every setting that changes a run takes part.
TEST(InferenceArgsHash, GroupsAndEverySetting) {
    ml_core::InferenceArgsCollection args = inference_args();
    QueltHash expected(0, 0, 0, 0);
    // The group is gathered in a hash of its own that starts from zero and is then mixed into the
    // total as one value. Mixing the ten numbers straight into the total would give another
    // result.
    QueltHash model(0, 0, 0, 0);
    for (std::int32_t v : {5, 7, 1, -1, 0, 0, 0, 0, 0, 1}) mix_value(model, v);
    model.mix_into_hash(expected);
    QueltHash multi(0, 0, 0, 0);
    for (std::int32_t v : {1, 1, 2, 0, 32, 1, 1, 1, 0}) mix_value(multi, v);
    multi.mix_into_hash(expected);
    EXPECT_EQ(args.get_hash(), expected);

    const QueltHash base = args.get_hash();
    // Each function makes one change. The last two cover the groups themselves: removing one, or
    // adding one with default settings, must change the hash although no single setting was
    // edited.
    for (auto change : std::vector<std::function<void(ml_core::InferenceArgsCollection&)>>{
             [](auto& a) { a.mode = 0; },
             [](auto& a) { a.inference_args.experimental_torchscript_autocast = 1; },
             [](auto& a) { a.multi_args->allow_mirroring = 1; },
             [](auto& a) { a.multi_args.reset(); },
             [](auto& a) { a.sliced_args = ml_core::SlicedInferenceArgs(); },
         }) {
        // A fresh copy for each change, so that each hash differs from the base by that change
        // alone.
        ml_core::InferenceArgsCollection changed = args;
        change(changed);
        EXPECT_NE(changed.get_hash(), base);
    }
}

TEST(NodeHashRelations, SameContentSameHashOtherwiseDifferent) {
    // Each call builds new nodes, so equal hashes can come only from equal content. The leaf is
    // shared by both branches, and its value is the one thing that differs between two graphs.
    const auto graph = [](int value) {
        const NodePtr a = leaf(value);
        return std::make_shared<MulOp>(std::make_shared<AbsOp>(a), std::make_shared<SinOp>(a));
    };
    EXPECT_EQ(graph(1)->hash(), graph(1)->hash());
    EXPECT_NE(graph(1)->hash(), graph(2)->hash());

    const NodePtr a = leaf(1), b = leaf(2);
    // The operands are mixed in their order, so swapping them gives another hash even for an
    // operation whose result would be the same.
    EXPECT_NE(std::make_shared<AddOp>(a, b)->hash(), std::make_shared<AddOp>(b, a)->hash());
    EXPECT_NE(std::make_shared<AbsOp>(a)->hash(), std::make_shared<SinOp>(a)->hash());
}

// Nodes that compute different things from values that feed the same bytes: other parameter
// kinds, other constructor variants, other index kinds, the same pixels or memory bytes in
// another shape or type.
TEST(NodeHashRelations, SameBytesOfDifferentMeaningHashDifferently) {
    const NodePtr a = leaf(1), n1 = leaf(2), n2 = leaf(3), t = tensor_leaf(6);
    const auto memory_of = [](std::vector<std::int64_t> sizes, ml_core::DataTypeEnum type) {
        // The first two integers have the bits of the floats 1.0 and 2.0, so the same 24 bytes can
        // be read as either type. They are static because the memory objects hold their address
        // after the lambda returns.
        static std::vector<std::int32_t> data = {1065353216, 1073741824, 0, 0, 0, 0};
        return std::make_shared<FromRawMemoryOp>(std::make_shared<RawMemoryObject>(
            data.data(), type, ml_core::ColorFormatEnum::R, std::move(sizes), ml_core::OrderEnum::HW,
            ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml_core::DeviceEnum::CPU, std::nullopt, false));
    };
    cv::Mat bytes(2, 6, CV_8UC1);
    for (int i = 0; i < 12; ++i) bytes.data[i] = static_cast<unsigned char>(i);
    const auto slice = [](std::int64_t start, std::int64_t stop, std::int64_t step) {
        return ml_core::QueltIndex::from_slice(ml_core::Slice(start, stop, step));
    };
    const auto integer = [](std::int64_t value) { return ml_core::QueltIndex::from_int(value); };
    struct Case {
        const char* name;
        NodePtr left, right;
    };
    // The integer 1065353216 is 0x3F800000, the bits of 1.0f, so only the variant number tells
    // those pairs apart. The slice enters as start 0, step 1, stop 3, the same numbers as the
    // three integers; the kind in front of each entry separates them. The reshaped matrices share
    // the 12 bytes and become 3 rows of 4, or 2 rows of 3 pixels with two channels.
    const Case cases[] = {
        {"float 1.0 and int 1065353216", std::make_shared<AddOp>(a, 1.0f),
         std::make_shared<AddOp>(a, std::int32_t{1065353216})},
        {"subtracted float and int", std::make_shared<SubOp>(a, 1.0f),
         std::make_shared<SubOp>(a, std::int32_t{1065353216})},
        {"written float and int", std::make_shared<IndexPutOp>(t, IndexList{integer(0)}, 1.0f),
         std::make_shared<IndexPutOp>(t, IndexList{integer(0)}, std::int32_t{1065353216})},
        {"simple int and float", std::make_shared<FromSimpleValueOp>(std::int32_t{1065353216}),
         std::make_shared<FromSimpleValueOp>(1.0f)},
        {"node bounds first or second", std::make_shared<NormPredOp>(a, n1, n2, 0.0, 1.0),
         std::make_shared<NormPredOp>(a, 0.0, 1.0, n1, n2)},
        {"a slice and three integers", std::make_shared<IndexOp>(t, IndexList{slice(0, 3, 1)}),
         std::make_shared<IndexOp>(t, IndexList{integer(0), integer(1), integer(3)})},
        {"a matrix of other shape", std::make_shared<FromCVMatOp>(bytes),
         std::make_shared<FromCVMatOp>(bytes.reshape(1, 3))},
        {"a matrix of other type", std::make_shared<FromCVMatOp>(bytes),
         std::make_shared<FromCVMatOp>(bytes.reshape(2, 2))},
        {"memory of other sizes", memory_of({2, 3}, ml_core::DataTypeEnum::INT_32),
         memory_of({3, 2}, ml_core::DataTypeEnum::INT_32)},
        {"memory of other type", memory_of({2, 3}, ml_core::DataTypeEnum::INT_32),
         memory_of({2, 3}, ml_core::DataTypeEnum::FLOAT_32)},
    };
    for (const Case& c : cases) EXPECT_NE(c.left->hash(), c.right->hash()) << c.name;
}

// Memory without a hash is identified by its bytes, computed where the bytes are at hand; memory
// whose bytes cannot be read here, a fetcher without a hash in its metadata and a saved tensor
// with the all-zero key have no identity: their nodes, and every node above them, hash to all
// zero, which the result cache neither stores nor finds.
TEST(NodeHashIdentity, AnAllZeroHashNeverStandsForContent) {
    // Static because the memory objects below receive plain pointers to these floats. The two
    // lists differ in their first value only.
    static std::vector<float> first = {0.25f, 0.5f}, second = {0.75f, 0.5f};
    const auto metadata =
        RawMemoryMetadata(ml_core::OrderEnum::HW, ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R,
                          ml_core::ValueRangeEnum::ZERO_TO_ONE, {1, 2}, QueltHash(), ml_core::DeviceEnum::CPU);
    // Takes the vector by reference, so that the pointer handed on belongs to the static data and
    // not to a copy that ends with the call.
    const auto without_hash = [&](std::vector<float>& data) {
        return std::make_shared<FromRawMemoryOp>(std::make_shared<RawMemoryObject>(data.data(), metadata, false));
    };
    const auto hashed_when_built = std::make_shared<FromRawMemoryOp>(std::make_shared<RawMemoryObject>(
        first.data(), ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R, std::vector<std::int64_t>{1, 2},
        ml_core::OrderEnum::HW, ml_core::ValueRangeEnum::ZERO_TO_ONE, ml_core::DeviceEnum::CPU, std::nullopt, false));
    EXPECT_NE(without_hash(first)->hash(), QueltHash());
    // The hash can be worked out when the memory object is built or later, when the node is
    // hashed. Both must give the same value, or equal content would be treated as different.
    EXPECT_EQ(without_hash(first)->hash(), hashed_when_built->hash());
    EXPECT_NE(without_hash(first)->hash(), without_hash(second)->hash());

    // The pointer is the same as above, but the metadata names another device, so the bytes count
    // as unreadable from here and no hash is computed from them.
    const auto on_device = std::make_shared<FromRawMemoryOp>(std::make_shared<RawMemoryObject>(
        first.data(),
        RawMemoryMetadata(ml_core::OrderEnum::HW, ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::R,
                          ml_core::ValueRangeEnum::ZERO_TO_ONE, {1, 2}, QueltHash(), ml_core::DeviceEnum::DML),
        false));
    const auto fetched = std::make_shared<FromRawMemoryFetcherOp>(
        std::make_shared<DeserializedRawMemoryFetcher>(metadata), ml_core::DeviceEnum::CPU);
    const auto saved = std::make_shared<FromSavedFileOp>(
        test::saved_tensor_file("zero_key.bin", QueltHash(), {1, 3, 2, 2}), QueltHash());
    for (const NodePtr& source : std::vector<NodePtr>{on_device, fetched, saved}) {
        EXPECT_EQ(source->hash(), QueltHash()) << source->get_type_name();
        // The source sits two levels below the AddOp, next to an ordinary leaf, so the missing
        // identity has to pass through several nodes and win over a valid sibling.
        const auto above = std::make_shared<AddOp>(std::make_shared<AbsOp>(source), leaf(1));
        EXPECT_EQ(above->hash(), QueltHash()) << source->get_type_name();
        // The source comes second in the list, after an entry that has a hash, so the check must
        // cover each entry and not just the first.
        const auto list = std::make_shared<CatOp>(NodeList{without_hash(first), source}, 0);
        EXPECT_EQ(list->hash(), QueltHash()) << source->get_type_name();
    }

    auto with_hash = metadata;
    // The counterpart to the fetcher above: the metadata is the same except for the hash, which
    // shows that the missing hash was the cause.
    with_hash.set_hash(QueltHash(1, 2, 3, 4));
    const auto fetched_with_hash = std::make_shared<FromRawMemoryFetcherOp>(
        std::make_shared<DeserializedRawMemoryFetcher>(with_hash), ml_core::DeviceEnum::CPU);
    EXPECT_NE(fetched_with_hash->hash(), QueltHash());
}

TEST(NodeHashCaching, KeptOnceComputedAndSavedFileHashGiven) {
    const auto child = leaf(1);
    const auto parent = std::make_shared<AbsOp>(child);
    const QueltHash before = parent->hash();
    // The parent has computed its hash already, and doing so computed the child's too. Replacing
    // the child's hash now changes what the child returns, but the parent keeps its value and is
    // not told.
    child->set_hash(QueltHash(1, 1, 1, 1));
    EXPECT_EQ(child->hash(), QueltHash(1, 1, 1, 1));
    EXPECT_EQ(parent->hash(), before);

    const auto fresh = leaf(1);
    // This leaf has not been hashed yet, so the value set here does not last: the first call of
    // hash() computes the real one. set_hash takes effect only on a node whose hash is already
    // computed.
    fresh->set_hash(QueltHash(9, 9, 9, 9));
    EXPECT_EQ(fresh->hash(), leaf(1)->hash());

    const QueltHash key(1, 2, 3, 4);
    const auto saved = std::make_shared<FromSavedFileOp>(test::saved_tensor_file("hash_a.bin", key, {1, 3, 2, 2}), key);
    // The key is the hash itself, without the type name or the file name mixed in. Two files with
    // different names and the same key therefore give the same hash.
    EXPECT_EQ(saved->hash(), key);
    EXPECT_EQ(std::make_shared<FromSavedFileOp>(test::saved_tensor_file("hash_b.bin", key, {1, 3, 2, 2}), key)->hash(),
              saved->hash());
}

TEST(NodeHashFailures, LoggedRaisedAndNotCached) {
    struct Case {
        NodePtr node;
        const char* text;
    };
    // Building refuses both parameters, so they are changed after the nodes are built.
    const NodePtr x = tensor_leaf(1);
    const auto cat = std::make_shared<CatOp>(NodeList{x}, 0);
    cat->params.inputs.value.push_back(nullptr);
    const auto index = std::make_shared<IndexOp>(x, IndexList{});
    index->params.indices.value.push_back(ml_core::QueltIndex::none());
    for (const Case& c : {Case{cat, "cannot calculate hash on null node"}, Case{index, "only slice is implemented"}}) {
        // The second attempt shows that a failure leaves nothing behind: the call must throw and
        // log again, and not return a half-mixed value. Each attempt has its own capture, so the
        // first message cannot count for the second.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Logging::CaptureLog capture;
            EXPECT_THROW(c.node->hash(), std::exception);
            EXPECT_TRUE(capture.contains(c.text, spdlog::level::err)) << c.text;
            EXPECT_FALSE(c.node->hash_cached);
        }
    }
}

// Hashing a deep graph that uses every node twice visits each node once.
TEST(NodeHashWalk, SharedChainIsHashedOnce) {
    NodePtr node = leaf(0);
    // Both inputs are the same node, so the number of paths from the top to the leaf doubles at
    // each level and reaches 2 to the power of 200. A walk that followed each path would not end,
    // which is how this test would show it.
    for (int i = 0; i < 200; ++i) node = std::make_shared<AddOp>(node, node);
    QueltHash expected = test::type_name_start("AddOp");
    mix_value(expected, std::int32_t{0});
    const auto* add = dynamic_cast<AddOp*>(node.get());
    // The same child enters twice, once for each parameter, since sharing saves work in the walk
    // but does not shorten what is mixed.
    mix_node(expected, add->params.input.value);
    mix_node(expected, add->params.add_p.value);
    EXPECT_EQ(node->hash(), expected);
}

}  // namespace
}  // namespace quelt
