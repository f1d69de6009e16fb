// The enumerations: names and numbers, text conversion both ways, and the derived facts with
// their refusals (texts asserted exactly, log lines included).
#include "quelt/core/enums.hpp"
#include "quelt/core/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "refusal.hpp"

namespace {

using namespace quelt::ml_core;
using Sizes = std::vector<std::int64_t>;
using quelt_test::expect_refusal;

// Each list position is the enumerator's number, so an entry inserted or swapped anywhere but at
// the end shifts the numbers and fails. The order facts below also refer to orders by these
// numbers.
TEST(Enums, NamesAndNumbers) {
    // The full name lists, in number order.
    const std::vector<std::string> orders = {"BTCHW",
                                             "BCHW",
                                             "CHW",
                                             "HWC",
                                             "BHWC",
                                             "HW",
                                             "W",
                                             "WC",
                                             "C",
                                             "BC",
                                             "BWCH",
                                             "BHW",
                                             "BCH",
                                             "CH",
                                             "TBCHW",
                                             "BCWH",
                                             "BWHC",
                                             "NO_DIMS",
                                             "UNKNOWN_ORDER",
                                             "BOUNDING_BOX_WITH_DIMS",
                                             "THWC",
                                             "TCHW",
                                             "H",
                                             "BAUDIO_MONO_44100HZ"};
    const std::vector<std::string> types = {"INT_32",   "FLOAT_32", "QUELT_BYTE", "QUELT_BOOL", "FLOAT_32_16",
                                            "FLOAT_16", "SHORT",    "INT_64",     "FLOAT_64",   "COMPLEX_64"};
    const std::vector<std::string> formats = {"RGB",  "R",     "A",   "ARGB", "ARBITRARY_CHANNELS",
                                              "BGRA", "BGR",   "LAB", "AB",   "L",
                                              "XYZ",  "YCBCR", "Y",   "BRG",  "UV"};
    const std::vector<std::string> ranges = {"ZERO_TO_ONE", "MINUS_ONE_TO_ONE", "IMAGENET",     "UNKNOWN_VALUE_RANGE",
                                             "ZERO_TO_255", "MINUS_0_5_TO_0_5", "ZERO_TO_32768"};
    const std::vector<std::string> devices = {"CPU", "CUDA", "MPS", "DML"};
    const std::vector<std::string> codes = {"OK", "ERROR", "CANCELLED"};

    // The argument is a tag: only its type is used, to pick the enumeration. The lambda returns
    // nothing because ASSERT_EQ needs a void function.
    auto check = [](auto tag, const std::vector<std::string>& names) {
        using E = decltype(tag);
        const std::vector<E> values = enum_values<E>();
        // A wrong count ends the lambda before `values[i]` could run past the end. The
        // enumerations checked by later calls are still tested.
        ASSERT_EQ(values.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // Numbers have to run from 0 without gaps, which is what lets the list index stand in
            // for the number here.
            EXPECT_EQ(static_cast<std::size_t>(values[i]), i);
            EXPECT_EQ(enum_name(values[i]), names[i]);
            EXPECT_EQ(enum_from_name<E>(names[i]), values[i]);
            EXPECT_EQ(parse_enum<E>(names[i]), values[i]);
            EXPECT_EQ(enum_from_number<E>(static_cast<std::int64_t>(i)), values[i]);
            EXPECT_TRUE(is_valid_enum<E>(static_cast<std::int64_t>(i)));
        }
        // Just outside the table on both sides.
        EXPECT_FALSE(is_valid_enum<E>(std::int64_t{-1}));
        EXPECT_FALSE(is_valid_enum<E>(static_cast<std::int64_t>(names.size())));
        // This call passes an enumerator instead of a number. A cast can produce an E that the
        // enumeration does not define, and validity has to be refused for that as well.
        EXPECT_FALSE(is_valid_enum(static_cast<E>(names.size())));
        // An undefined number gives an empty name instead of a refusal, and the empty name gives
        // no value back. Callers that print a name must expect the empty text.
        EXPECT_EQ(enum_name(static_cast<E>(names.size())), "");
        EXPECT_EQ(enum_from_name<E>(""), std::nullopt);
    };
    check(OrderEnum{}, orders);
    check(DataTypeEnum{}, types);
    check(ColorFormatEnum{}, formats);
    check(ValueRangeEnum{}, ranges);
    check(DeviceEnum{}, devices);
    check(ReturnCode{}, codes);
}

// Parsing is exact: other letter case, a trailing space or a shortened name is refused. The number
// 24 is the first past the 24 orders. 4294967296 is 2 to the 32nd, which would turn into 0, the
// valid CPU, if it were narrowed to 32 bits before the check.
TEST(Enums, TextAndNumberRefusals) {
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {[] { parse_enum<OrderEnum>("bchw"); }, "unknown OrderEnum name \"bchw\""},
        {[] { parse_enum<DataTypeEnum>("FLOAT"); }, "unknown DataTypeEnum name \"FLOAT\""},
        {[] { parse_enum<ColorFormatEnum>(""); }, "unknown ColorFormatEnum name \"\""},
        {[] { parse_enum<ValueRangeEnum>("ZERO_TO_ONE "); }, "unknown ValueRangeEnum name \"ZERO_TO_ONE \""},
        {[] { parse_enum<DeviceEnum>("GPU"); }, "unknown DeviceEnum name \"GPU\""},
        {[] { parse_enum<ReturnCode>("ok"); }, "unknown ReturnCode name \"ok\""},
        {[] { enum_from_number<OrderEnum>(24); }, "unknown OrderEnum number 24"},
        {[] { enum_from_number<DataTypeEnum>(-1); }, "unknown DataTypeEnum number -1"},
        {[] { enum_from_number<DeviceEnum>(4294967296LL); }, "unknown DeviceEnum number 4294967296"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // expect_refusal checks the exception and hands back the logged error lines. Comparing
        // with a one-element vector also fails when the text is logged twice or another line comes
        // with it.
        EXPECT_EQ(expect_refusal<std::invalid_argument>(c.call, c.text), std::vector<std::string>{c.text});
    }
}

// It cannot collide with a real entry, because dimension counts, indices and order numbers are all
// zero or more.
constexpr int X = -1;  // refused

// Each row holds four separate facts, and one does not follow from another: WC has no dimension
// count but reduces to C, BCH has a height but no width, and BCWH has 4 dimensions but neither
// index. A new order needs all four looked up, not inferred.
TEST(Enums, OrderFacts) {
    struct Row {
        OrderEnum order;
        int dims, height, width;
        // BTCHW, for example, drops its first letter and gives 21, which is TCHW in the name list.
        // UNKNOWN_ORDER is the exception that reduces to its own number, 18.
        int reduced;  // order number or X
    };
    const Row rows[] = {
        {OrderEnum::BTCHW, 5, 3, 4, 21},
        {OrderEnum::BCHW, 4, 2, 3, 2},
        {OrderEnum::CHW, 3, 1, 2, 5},
        {OrderEnum::HWC, 3, 0, 1, 7},
        {OrderEnum::BHWC, 4, 1, 2, 3},
        {OrderEnum::HW, 2, 0, 1, 6},
        {OrderEnum::W, 1, X, X, 17},
        {OrderEnum::WC, X, X, X, 8},
        {OrderEnum::C, 1, X, X, 17},
        {OrderEnum::BC, 2, X, X, 8},
        {OrderEnum::BWCH, X, X, X, X},
        {OrderEnum::BHW, 3, 1, 2, X},
        {OrderEnum::BCH, 3, 2, X, 13},
        {OrderEnum::CH, 2, 1, X, 22},
        {OrderEnum::TBCHW, 5, 3, 4, X},
        {OrderEnum::BCWH, 4, X, X, X},
        {OrderEnum::BWHC, 4, 2, 1, X},
        {OrderEnum::NO_DIMS, X, X, X, X},
        {OrderEnum::UNKNOWN_ORDER, X, X, X, 18},
        {OrderEnum::BOUNDING_BOX_WITH_DIMS, 2, X, X, X},
        {OrderEnum::THWC, X, X, X, X},
        {OrderEnum::TCHW, X, 2, 3, 2},
        {OrderEnum::H, X, X, X, 17},
        {OrderEnum::BAUDIO_MONO_44100HZ, X, X, X, X},
        {static_cast<OrderEnum>(99), X, X, X, X},
    };
    for (const Row& row : rows) {
        const std::string name(enum_name(row.order));
        SCOPED_TRACE(name.empty() ? "undefined number" : name);
        // Refusal texts name the order, or its number when the enumeration has no such order.
        const std::string order = name.empty() ? "number " + std::to_string(static_cast<int>(row.order)) : name;
        if (row.dims == X) {
            const auto lines =
                expect_refusal<QueltError>([&] { expected_dims(row.order); }, "not implemented in expected dims");
            // The detail line uses the bare name, so for the undefined number 99 it is just
            // "order: " with nothing after it, unlike the other refusals, which say "number 99".
            EXPECT_EQ(lines, (std::vector<std::string>{"order: " + name, "not implemented in expected dims"}));
        } else {
            EXPECT_EQ(expected_dims(row.order), row.dims);
        }
        // Height and width differ only in the functions called and the wording of the refusal, so
        // function pointers let one loop check both.
        struct Axis {
            int expected;
            int (*index)(OrderEnum);
            std::int64_t (*from_sizes)(Sizes, OrderEnum);
            std::string refusal;
        };
        const Axis axes[] = {
            {row.height, height_index, get_height_from_sizes,
             "not implemented in getheight: order " + order + " has no height"},
            {row.width, width_index, get_width_from_sizes,
             "not implemented in getwidth from sizes and order: order " + order + " has no width"},
        };
        for (const Axis& axis : axes) {
            SCOPED_TRACE(axis.refusal);
            if (axis.expected == X) {
                // Asking for the index and asking for the size must refuse with the same text, so
                // the reader of a log sees the same reason whichever call was made.
                EXPECT_EQ(expect_refusal<std::invalid_argument>([&] { axis.index(row.order); }, axis.refusal),
                          std::vector<std::string>{axis.refusal});
                expect_refusal<std::invalid_argument>(
                    [&] {
                        // Five sizes are enough for any index in the table, so the refusal can
                        // only come from the order and not from a list that is too short.
                        axis.from_sizes({1, 2, 3, 4, 5}, row.order);
                    },
                    axis.refusal);
            } else {
                EXPECT_EQ(axis.index(row.order), axis.expected);
                // The sizes count up from 10, so the value returned reveals which index was read:
                // for BCHW the height is at index 2 and 12 must come back.
                EXPECT_EQ(axis.from_sizes({10, 11, 12, 13, 14}, row.order), 10 + axis.expected);
            }
        }
        if (row.reduced == X) {
            const std::string refusal =
                "not implemented in reduce order: order " + order + " cannot drop its first dimension";
            // The result is discarded because the call is expected to throw. A refused order is an
            // exception, not an empty optional.
            const auto lines = expect_refusal<std::invalid_argument>([&] { reduce_order(row.order); }, refusal);
            EXPECT_EQ(lines, std::vector<std::string>{refusal});
        } else {
            const auto reduced = reduce_order(row.order);
            // Must hold before the value is read below, since dereferencing an empty optional is
            // undefined behavior.
            ASSERT_TRUE(reduced.has_value());
            EXPECT_EQ(static_cast<int>(*reduced), row.reduced);
        }
    }
}

TEST(Enums, SizesAtHeightAndWidth) {
    // Sizes beyond 32 bits are returned exactly.
    EXPECT_EQ(get_height_from_sizes({1, 3, 4294967296LL + 7, 5}, OrderEnum::BCHW), 4294967296LL + 7);
    EXPECT_EQ(get_width_from_sizes({1, 3, 5, 2147483648LL}, OrderEnum::BCHW), 2147483648LL);
    // BWHC puts the width before the height, so the answer is the 9 at index 1. An implementation
    // that assumed height first would return 8.
    EXPECT_EQ(get_width_from_sizes({1, 9, 8, 3}, OrderEnum::BWHC), 9);
    // Index 2 of two sizes.
    expect_refusal<std::out_of_range>(
        [] {
            // The order has a height but the list does not reach it, which is a different failure
            // from an order without one: std::out_of_range instead of std::invalid_argument, with
            // the index and the sizes in the text.
            get_height_from_sizes({1, 3}, OrderEnum::BCHW);
        },
        "invalid vector subscript: order BCHW has its height at index 2, but the sizes are [1, 3]");
    expect_refusal<std::out_of_range>(
        [] { get_width_from_sizes({}, OrderEnum::HW); },
        "invalid vector subscript: order HW has its width at index 1, but the sizes are []");
}

// Eight of the ten data types have a size. FLOAT_32_16 and COMPLEX_64 are defined types and are
// refused all the same, so a valid type is no guarantee of a size.
TEST(Enums, ElementSizes) {
    const std::pair<DataTypeEnum, int> sizes[] = {
        {DataTypeEnum::INT_32, 4},     {DataTypeEnum::FLOAT_32, 4}, {DataTypeEnum::QUELT_BYTE, 1},
        {DataTypeEnum::QUELT_BOOL, 1}, {DataTypeEnum::FLOAT_16, 2}, {DataTypeEnum::SHORT, 2},
        {DataTypeEnum::INT_64, 8},     {DataTypeEnum::FLOAT_64, 8},
    };
    for (const auto& [type, size] : sizes) EXPECT_EQ(element_size(type), size) << enum_name(type);

    struct Refusal {
        DataTypeEnum type;
        // The log can hold more than the thrown text: COMPLEX_64 first logs its number, "type 9",
        // and then the text, while FLOAT_32_16 logs only its text.
        std::vector<std::string> log;
        std::string text;
    };
    const Refusal refusals[] = {
        {DataTypeEnum::FLOAT_32_16, {"cannot determine size"}, "cannot determine size"},
        {DataTypeEnum::COMPLEX_64, {"type 9", "block size error"}, "block size error"},
        {static_cast<DataTypeEnum>(10), {"type 10", "block size error"}, "block size error"},
        {static_cast<DataTypeEnum>(-5), {"type -5", "block size error"}, "block size error"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(expect_refusal<QueltError>([&] { element_size(r.type); }, r.text), r.log);
    }
}

TEST(Enums, ChannelCounts) {
    // Indexed by color format number: ARGB is 3 and has 4 channels, AB is 8 and has 2.
    // ARBITRARY_CHANNELS counts as 1.
    const int channels[] = {3, 1, 1, 4, 1, 4, 3, 3, 2, 1, 3, 3, 1, 3};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(get_channel_count(static_cast<ColorFormatEnum>(i)), channels[i]) << i;
    // 14 is UV, a defined format that has no channel count, while 15 and -1 lie just outside the
    // enumeration. All three get the same refusal.
    for (int refused : {14, 15, -1}) {
        SCOPED_TRACE(refused);
        const auto lines = expect_refusal<QueltError>([&] { get_channel_count(static_cast<ColorFormatEnum>(refused)); },
                                                      "can't get number of channels for this format");
        EXPECT_EQ(lines, std::vector<std::string>{"can't get number of channels for this format"});
    }
}

// Each letter of the target order takes the size its letter has in the source, a letter the source
// lacks becomes 1, and a source letter the target lacks is dropped. So {1, 3, 640, 480} from BCWH
// to BCHW gives {1, 3, 480, 640}, and {7, 9} from HW to C gives {1}. A dropped size need not be 1:
// the batch of 4 disappears without a refusal.
TEST(Enums, ConvertSizesToOrder) {
    struct Case {
        const char* what;
        Sizes sizes;
        OrderEnum from, to;
        Sizes expected;
    };
    const Case cases[] = {
        {"CHW to BCHW adds a batch of 1", {3, 480, 640}, OrderEnum::CHW, OrderEnum::BCHW, {1, 3, 480, 640}},
        {"BHWC to BCHW", {1, 480, 640, 3}, OrderEnum::BHWC, OrderEnum::BCHW, {1, 3, 480, 640}},
        {"TBCHW to BTCHW", {8, 2, 3, 4, 5}, OrderEnum::TBCHW, OrderEnum::BTCHW, {2, 8, 3, 4, 5}},
        {"HW to C", {7, 9}, OrderEnum::HW, OrderEnum::C, {1}},
        {"BCHW to CHW drops B unread", {4, 3, 2, 2}, OrderEnum::BCHW, OrderEnum::CHW, {3, 2, 2}},
        {"same order unchanged", {2, 3, 4, 5}, OrderEnum::BCWH, OrderEnum::BCWH, {2, 3, 4, 5}},
        {"BCWH to BCHW swaps W and H", {1, 3, 640, 480}, OrderEnum::BCWH, OrderEnum::BCHW, {1, 3, 480, 640}},
        {"BWHC to HWC", {1, 640, 480, 3}, OrderEnum::BWHC, OrderEnum::HWC, {480, 640, 3}},
        {"C to BC", {5}, OrderEnum::C, OrderEnum::BC, {1, 5}},
        {"extra sizes are not read", {2, 3, 99}, OrderEnum::HW, OrderEnum::CH, {1, 2}},
        {"sizes beyond 32 bits kept exactly",
         {4294967297LL, 2147483648LL},
         OrderEnum::HW,
         OrderEnum::BHW,
         {1, 4294967297LL, 2147483648LL}},
        {"-1 (unknown extent) kept", {1, -1, 5}, OrderEnum::BCH, OrderEnum::CH, {-1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sizes are moved, not interpreted, so -1 and values above 32 bits must come out as they
        // went in. Sizes past the source order's length are ignored, while too few are refused, as
        // the next test shows.
        EXPECT_EQ(convert_sizes_to_order(c.sizes, c.from, c.to), c.expected);
    }
}

// Being a defined order is not enough to be converted from or to. The texts for the two sides
// differ only by the final "from", so they tell which argument was refused.
TEST(Enums, ConvertSizesToOrderRefusals) {
    struct Case {
        const char* what;
        Sizes sizes;
        OrderEnum from, to;
        // Two lines in each case: first the detail, which is the order's name or the count of
        // sizes, then the text that is also thrown. For the undefined order 40 the name is empty,
        // so the first line is an empty string.
        std::vector<std::string> log;
        std::string text;
    };
    const Case cases[] = {
        {"W is a valid order but no source",
         {5},
         OrderEnum::W,
         OrderEnum::CHW,
         {"W", "not implemented in sizes to order from"},
         "not implemented in sizes to order from"},
        {"from is checked before to",
         {5},
         OrderEnum::TCHW,
         OrderEnum::H,
         {"TCHW", "not implemented in sizes to order from"},
         "not implemented in sizes to order from"},
        {"unsupported to",
         {1, 2},
         OrderEnum::HW,
         OrderEnum::UNKNOWN_ORDER,
         {"UNKNOWN_ORDER", "not implemented in sizes to order"},
         "not implemented in sizes to order"},
        {"undefined number prints empty",
         {1, 2},
         OrderEnum::HW,
         static_cast<OrderEnum>(40),
         {"", "not implemented in sizes to order"},
         "not implemented in sizes to order"},
        {"too few sizes",
         {3, 480},
         OrderEnum::CHW,
         OrderEnum::BCHW,
         {"2 sizes given for order CHW of 3 dimensions", "not enough sizes in sizes to order"},
         "not enough sizes in sizes to order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole log is compared, so the order of the two lines counts. With TCHW to H, the
        // first line names TCHW, which shows that the source was examined first.
        EXPECT_EQ(expect_refusal<QueltError>([&] { convert_sizes_to_order(c.sizes, c.from, c.to); }, c.text), c.log);
    }
}

}  // namespace
