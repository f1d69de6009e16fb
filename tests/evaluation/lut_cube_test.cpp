// Writing 3-D lookup tables as ".cube" text files.
#include <gtest/gtest.h>

#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/meshgrid.h>
#include <ATen/ops/stack.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/lut_cube.hpp"
#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"
#include "tests/temp_folder.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
using quelt::ml_core::QueltError;

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WriteLutCube : public quelt::test::ScratchFolderTest {
protected:
    // The identity table in the channel-last order the writer reads.
    static at::Tensor identity(int size) {
        return quelt::ml_core::make_lut_cube(size).to_order(OrderEnum::BHWC).tensor.contiguous();
    }
};

TEST_F(WriteLutCube, WritesTheHeaderAndTheEntriesRedFastest) {
    quelt::ml_core::write_lut_cube(path("id.cube"), identity(2), 2);
    EXPECT_EQ(lines_of(path("id.cube")),
              (std::vector<std::string>{"TITLE \"Generated LUT\"", "LUT_3D_SIZE 2", "DOMAIN_MIN 0.0 0.0 0.0",
                                        "DOMAIN_MAX 1.0 1.0 1.0", "0 0 0", "1 0 0", "0 1 0", "1 1 0", "0 0 1", "1 0 1",
                                        "0 1 1", "1 1 1"}));
}

TEST_F(WriteLutCube, PrintsSixSignificantDigitsAndEveryEntryOfALargeTable) {
    quelt::ml_core::write_lut_cube(path("four.cube"), identity(4), 4);
    const std::vector<std::string> four = lines_of(path("four.cube"));
    ASSERT_EQ(four.size(), 4u + 64u);
    EXPECT_EQ(four[1], "LUT_3D_SIZE 4");
    EXPECT_EQ(four[5], "0.333333 0 0");
    EXPECT_EQ(four[4 + 4 + 2], "0.666667 0.333333 0");

    quelt::ml_core::write_lut_cube(path("big.cube"), identity(33), 33);
    const std::vector<std::string> big = lines_of(path("big.cube"));
    ASSERT_EQ(big.size(), 4u + 35937u);
    EXPECT_EQ(big.back(), "1 1 1");
}

TEST_F(WriteLutCube, RefusesTablesOfAnotherSizeAndFilesThatCannotBeWritten) {
    expect_refusal<QueltError>([&] { quelt::ml_core::write_lut_cube(path("x.cube"), identity(2), 3); },
                               "a lookup table of size 3 needs 81 elements, got 24");
    expect_refusal<QueltError>([&] { quelt::ml_core::write_lut_cube(path("x.cube"), identity(2), 0); },
                               "lookup cube size must be at least 1, got 0");
    // A size from a graph whose cube (n^3) would not even fit 64 bits is refused by the cap,
    // before the table is viewed or the file opened.
    for (const int size : {257, 2097152, std::numeric_limits<int>::max()})
        expect_refusal<QueltError>([&] { quelt::ml_core::write_lut_cube(path("x.cube"), identity(2), size); },
                                   "lookup cube size " + std::to_string(size) + " is too large, at most 256");
    EXPECT_FALSE(fs::exists(path("x.cube")));
    const std::string missing = path("no/such/dir/x.cube");
    expect_refusal<QueltError>([&] { quelt::ml_core::write_lut_cube(missing, identity(2), 2); },
                               "could not write lookup table to \"" + missing + "\"");
    // The device accepts the open and fails the writes.
    expect_refusal<QueltError>([&] { quelt::ml_core::write_lut_cube("/dev/full", identity(2), 2); },
                               "could not write lookup table to \"/dev/full\"");
}

// The size comes from a graph: refused before the table is allocated (257^3 * 3 floats would
// still fit, INT_MAX^3 would not fit any allocation).
// Pixel (j, i * n + m) of the table holds (j, i, m) * step in its three planes, up to the
// largest size.
TEST(MakeLutCube, EachEntryHoldsItsIndicesTimesTheStep) {
    for (const int size : {2, 17, 256}) {
        SCOPED_TRACE(size);
        const std::int64_t n = size;
        const float step = 1.0f / static_cast<float>(n - 1);
        const at::Tensor index = at::arange(n, at::kFloat) * step;
        const std::vector<at::Tensor> grid = at::meshgrid({index, index, index}, "ij");
        const at::Tensor expected = at::stack(grid, 0).reshape({1, 3, n, n * n});
        const QueltTensor table = quelt::ml_core::make_lut_cube(size);
        EXPECT_EQ(table.order, OrderEnum::BCHW);
        EXPECT_TRUE(at::equal(table.tensor, expected));
    }
}

TEST(MakeLutCube, RefusesSizesOutsideOneToTheCap) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "lookup cube size must be at least 1, got 0"},
        {-3, "lookup cube size must be at least 1, got -3"},
        {257, "lookup cube size 257 is too large, at most 256"},
        {std::numeric_limits<int>::max(), "lookup cube size 2147483647 is too large, at most 256"},
    };
    for (const auto& [size, text] : cases)
        expect_refusal<QueltError>([&] { quelt::ml_core::make_lut_cube(size); }, text);
}

}  // namespace
}  // namespace quelt_test
