// 3-D colour lookup tables as images.
#include "evaluation/lut_cube.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "evaluation/cancellation.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "ops/size_caps.hpp"

namespace quelt {
namespace ml_core {

namespace {

// Sizes come from graphs: refused before n^3 is formed or anything is allocated.
void check_cube_size(int size) {
    if (size < 1) raise_logged("lookup cube size must be at least 1, got {}", size);
    if (size > kMaxLutCubeSize) raise_logged("lookup cube size {} is too large, at most {}", size, kMaxLutCubeSize);
}

}  // namespace

QueltTensor make_lut_cube(int size) {
    check_cube_size(size);
    const std::int64_t n = size;
    at::Tensor table;
    if (n == 1) {
        table = at::zeros({1, 1, 1, 3}, at::kFloat);
        table.select(0, 0).select(0, 0).select(0, 0).copy_(at::tensor({0.5, 0.5, 0.5}, at::kDouble));
        table = table.permute({0, 3, 1, 2});
    } else {
        // Entry (j, i, m) of the cube holds (j, i, m) * step, the red index outermost and blue
        // innermost; laid out as one image of n rows and n * n columns, entry (j, i, m) is pixel
        // (j, i * n + m). The three planes are written in memory order into a pooled block (the
        // largest table, 200 MB, built channel last and transposed in fresh memory took seconds).
        table = empty_output({1, 3, n, n * n}, at::TensorOptions().dtype(at::kFloat));
        const float step = 1.0f / static_cast<float>(n - 1);
        float* red = table.data_ptr<float>();
        float* green = red + n * n * n;
        float* blue = green + n * n * n;
        for (std::int64_t j = 0; j < n; ++j) {
            // Memory touched for the first time costs more than the values: a cancel stops
            // between rows.
            if (cancel_requested()) throw InterruptCancelException();
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t m = 0; m < n; ++m) {
                    const std::int64_t at = (j * n + i) * n + m;
                    red[at] = static_cast<float>(j) * step;
                    green[at] = static_cast<float>(i) * step;
                    blue[at] = static_cast<float>(m) * step;
                }
        }
    }
    return QueltTensor(table, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

void write_lut_cube(const std::string& path, const at::Tensor& table, int size) {
    check_cube_size(size);
    const std::int64_t n = size;
    const std::int64_t entries = n * n * n;
    if (table.numel() != 3 * entries)
        raise_logged("a lookup table of size {} needs {} elements, got {}", size, 3 * entries, table.numel());
    // Read through its strides: a table laid out by planes is not transposed first (for the
    // largest table that took longer than writing the file).
    const at::Tensor t = table.reshape({n, n, n, 3}).to(at::kCPU).to(at::kFloat);
    const auto cube = t.accessor<float, 4>();
    const std::string failed = "could not write lookup table to \"" + path + "\"";
    std::ofstream out(path);
    if (!out.is_open()) raise_logged(failed);
    out << "TITLE \"Generated LUT\"\n";
    out << "LUT_3D_SIZE " << size << "\n";
    out << "DOMAIN_MIN 0.0 0.0 0.0\n";
    out << "DOMAIN_MAX 1.0 1.0 1.0\n";
    for (std::int64_t i = 0; i < n && out; ++i) {
        // A table of the largest size takes seconds to write: a cancel stops between its slices,
        // and the partial file, which would read as a broken table, is removed.
        if (cancel_requested()) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw InterruptCancelException();
        }
        for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t k = 0; k < n; ++k)
                out << cube[k][j][i][0] << " " << cube[k][j][i][1] << " " << cube[k][j][i][2] << "\n";
    }
    out.flush();
    if (!out) raise_logged(failed);
    out.close();
    if (out.fail()) raise_logged(failed);
    // Logged at error level so that the path of the written table shows whatever level is set.
    Logging::logger.log(Logging::kError, "{}", path);
}

}  // namespace ml_core
}  // namespace quelt
