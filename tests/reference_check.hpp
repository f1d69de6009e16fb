// Checks a fast path against the plain form it replaces: each case makes a seeded random input,
// runs both on it and compares the results, bit for bit (tolerance 0: same element type, sizes
// and values) or within the case's tolerance (summation order, precision of the plain form).
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/Context.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/TensorOperators.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelt_test {

// One case: its name in failures, the input's sizes and element type (bytes are uniform in
// 0..255, other types uniform in [0, 1)) and the tolerance. A test derives from it to add what
// its paths vary by.
struct ReferenceCase {
    std::string name;
    std::vector<std::int64_t> sizes;
    at::ScalarType type = at::kFloat;
    double tolerance = 0;
};

inline at::Tensor random_input(const ReferenceCase& c, std::uint64_t seed) {
    at::manual_seed(seed);
    if (c.type == at::kByte) return at::randint(0, 256, c.sizes, at::kByte);
    return at::rand(c.sizes, at::TensorOptions().dtype(c.type));
}

// fast(input, case) and plain(input, case) return the tensors to compare.
template <typename Case, typename Fast, typename Plain>
void expect_matches_reference(Fast fast, Plain plain, const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const at::Tensor input = random_input(c, 1000 + i);
        const at::Tensor fast_result = fast(input, c);
        const at::Tensor plain_result = plain(input, c);
        ASSERT_EQ(fast_result.sizes(), plain_result.sizes());
        if (c.tolerance == 0) {
            EXPECT_EQ(fast_result.scalar_type(), plain_result.scalar_type());
            EXPECT_TRUE(at::equal(fast_result, plain_result));
        } else {
            const double difference =
                (fast_result.to(at::kDouble) - plain_result.to(at::kDouble)).abs().max().item<double>();
            EXPECT_LE(difference, c.tolerance);
        }
    }
}

}  // namespace quelt_test
