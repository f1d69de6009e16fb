// The wire form of parameter messages and graphs, byte for byte, for the cases whose encoding
// is easy to get wrong: absent and empty node references, node lists with id 0, 8-bit colour
// components, negative 32-bit values in int64 fields, open slices, matrices and doubles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "quelt/ops/nodes.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "tests/hex_text.hpp"

namespace quelt {
namespace {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;

using quelt_test::hex;

// A tensor source whose node id is fixed, so that messages naming it are reproducible.
NodePtr source_with_id(std::int32_t id, std::int64_t width = 2) {
    NodePtr node = std::make_shared<ZerosOp>(Int64List{1, 3, 2, width}, OrderEnum::BCHW, DeviceEnum::CPU,
                                             DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB);
    node->node_id = id;
    return node;
}

TEST(GraphGolden, ParameterMessages) {
    const NodePtr x = source_with_id(5);
    cv::Mat matrix(2, 3, CV_8UC3);
    for (int i = 0; i < 18; ++i) matrix.data[i] = static_cast<unsigned char>(i);
    const IndexList indices = {ml_core::QueltIndex::from_slice(ml_core::Slice(1, 5, 2)),
                               ml_core::QueltIndex::from_slice(ml_core::Slice())};
    struct Case {
        const char* what;
        NodePtr node;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // input {id 5, is_set}, add_p present and empty, add_d 2.5 as a little-endian double.
        {"AddOp(x, 2.5)", std::make_shared<AddOp>(x, 2.5), "0a 04 08 05 10 01 1a 00 39 00 00 00 00 00 00 04 40"},
        {"NoneOp", std::make_shared<NoneOp>(), ""},
        // Entries carry only the id; id 0 is an empty entry.
        {"CatOp over ids 1, 0, 1",
         std::make_shared<CatOp>(NodeList{source_with_id(1), source_with_id(0, 3), source_with_id(1)}, 1),
         "0a 02 08 01 0a 00 0a 02 08 01 18 01"},
        // 200 is written as 200, not -56; the zero component is not written.
        {"CVMatFromRGBOp(2, 3, 200, 0, 7)",
         std::make_shared<CVMatFromRGBOp>(2, 3, std::uint8_t{200}, std::uint8_t{0}, std::uint8_t{7}),
         "08 02 18 03 28 c8 01 48 07"},
        // -1 sign-extended into the int64 field.
        {"ExtendMirrorOp(x, -1, 4)", std::make_shared<ExtendMirrorOp>(x, -1, 4),
         "0a 04 08 05 10 01 18 ff ff ff ff ff ff ff ff ff 01 28 04"},
        // SLICE (1, 5, 2) and the open slice (0, 2147483647, 1).
        {"IndexOp(x, slice, open slice)", std::make_shared<IndexOp>(x, indices),
         "0a 04 08 05 10 01 1a 1a 0a 0a 08 02 1a 06 08 01 10 05 18 02 0a 0c 08 02 1a 08 10 ff ff ff ff 07 18 01"},
        // elemSize 3, cols 3, rows 2, elemType 16 (CV_8UC3), 18 bytes.
        {"FromCVMatOp(2x3 CV_8UC3)", std::make_shared<FromCVMatOp>(matrix),
         "0a 1c 08 03 10 03 18 02 20 10 2a 12 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.node->serialize_params()), c.bytes);
    }
}

TEST(GraphGolden, GraphMessage) {
    // AbsOp (id 9) over a ZerosOp (id 4), the source's parameters left out of the comparison.
    const NodePtr leaf = source_with_id(4);
    NodePtr root = std::make_shared<AbsOp>(leaf);
    root->node_id = 9;
    const std::string leaf_params = leaf->serialize_params();
    // nodes {id 9, "AbsOp", params {input {4, set}}, children [4]}, nodes {id 4, "ZerosOp", ...}, last_node_id 9.
    const std::string expected = hex(std::string("\x0a\x14\x08\x09\x12\x05"
                                                 "AbsOp"
                                                 "\x1a\x06\x0a\x04\x08\x04\x10\x01"
                                                 "\x22\x01\x04",
                                                 22)) +
                                 " 0a " + hex(std::string(1, static_cast<char>(2 + 9 + 2 + leaf_params.size()))) +
                                 " 08 04 12 07 " + hex("ZerosOp") + " 1a " +
                                 hex(std::string(1, static_cast<char>(leaf_params.size()))) + " " + hex(leaf_params) +
                                 " 10 09";
    EXPECT_EQ(hex(serialize_graph(root)), expected);
}

}  // namespace
}  // namespace quelt
