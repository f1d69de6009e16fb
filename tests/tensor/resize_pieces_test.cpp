// Bicubic resizes without antialiasing and area resizes computed in pieces (planes, and bands of
// rows whose pooling windows repeat) give the library's values bit for bit, on any thread count,
// for channels-first and channels-last images, batches, floats and doubles, up and down.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "tensor/tensor_internal.hpp"
#include "tests/reference_check.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::Interpolation;

struct PieceCase : ReferenceCase {
    bool channels_last;
    bool area;
    bool align_corners;
    std::vector<std::int64_t> to;
    std::int64_t area_band_values;
    int threads;  // 0: as set
};

at::Tensor laid_out(const at::Tensor& input, bool channels_last) {
    return channels_last ? input.contiguous(at::MemoryFormat::ChannelsLast) : input;
}

// Whatever the question throws between planes ends the resize there.
struct Stop {};

TEST(ResizeInPieces, EqualsTheLibraryCall) {
    const std::vector<PieceCase> cases = {
        {{"bicubic up, channels first, batch of two", {2, 3, 37, 53}}, false, false, false, {90, 131}, 0, 0},
        {{"bicubic down, channels last", {1, 3, 300, 400}}, true, false, false, {123, 77}, 0, 0},
        {{"bicubic, aligned corners, one thread", {1, 3, 64, 80}}, false, false, true, {200, 151}, 0, 1},
        {{"bicubic doubles, three threads", {1, 2, 50, 60}, at::kDouble}, false, false, false, {77, 99}, 0, 3},
        {{"bicubic, channels last batch of two, one thread", {2, 4, 30, 20}}, true, false, false, {61, 45}, 0, 1},
        {{"area up four times, one period a band", {1, 3, 54, 96}}, false, true, false, {216, 384}, 2000, 0},
        {{"area up by 3/2, bands of two periods, one thread", {1, 3, 60, 80}}, false, true, false, {90, 120}, 1000, 1},
        {{"area down by 2/3, channels last, batch of two", {2, 3, 90, 120}}, true, true, false, {60, 80}, 1000, 3},
        {{"area, windows that never repeat", {1, 3, 101, 77}}, false, true, false, {50, 40}, 1000, 0},
        {{"area doubles up and down, uneven bands", {1, 2, 40, 33}, at::kDouble}, false, true, false, {100, 7}, 100, 2},
        {{"area to one column", {1, 3, 64, 64}}, false, true, false, {16, 1}, 10, 0},
        {{"area of one row to many", {1, 1, 1, 50}}, false, true, false, {7, 30}, 256, 0},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const PieceCase& c) {
            const int threads = at::get_num_threads();
            if (c.threads > 0) at::set_num_threads(c.threads);
            const auto out = quelt::ml_core::resize_in_pieces(laid_out(input, c.channels_last), c.to[0], c.to[1],
                                                              c.area, c.align_corners, {}, c.area_band_values);
            at::set_num_threads(threads);
            EXPECT_TRUE(out);
            if (!out) return at::Tensor();
            EXPECT_EQ(out->is_contiguous(at::MemoryFormat::ChannelsLast) && !out->is_contiguous(), c.channels_last);
            return *out;
        },
        [](const at::Tensor& input, const PieceCase& c) {
            const at::Tensor image = laid_out(input, c.channels_last);
            return c.area ? at::adaptive_avg_pool2d(image, c.to) : at::upsample_bicubic2d(image, c.to, c.align_corners);
        },
        cases);
}

// Resizes large enough to go in pieces through the tensor value: the library's values, and the
// question between planes asked (and obeyed) for a bicubic resize.
TEST(ResizeInPieces, LargeResizesOfTheTensorValueEqualTheLibraryAndAskBetweenPlanes) {
    const at::Tensor input = at::rand({1, 3, 1080, 1920});
    const QueltTensor image(input, OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    int asked = 0;
    const QueltTensor bicubic =
        image.interpolate2d({2160, 3840}, Interpolation::BICUBIC, false, false, [&] { ++asked; });
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(at::equal(bicubic.tensor, at::upsample_bicubic2d(input, {2160, 3840}, false)));
    const QueltTensor area = image.interpolate2d({2160, 3840}, Interpolation::AREA, false, false);
    EXPECT_TRUE(at::equal(area.tensor, at::adaptive_avg_pool2d(input, {2160, 3840})));

    int planes = 0;
    EXPECT_THROW(image.interpolate2d({2160, 3840}, Interpolation::BICUBIC, false, false,
                                     [&] {
                                         if (++planes == 1) throw Stop{};
                                     }),
                 Stop);
    EXPECT_EQ(planes, 1);
}

// What the pieces leave to the library: other element types, strided images, no image, and an
// area resize to one pixel (the library's mean, another sum).
TEST(ResizeInPieces, ImagesThePiecesDoNotServeAreLeftToTheLibrary) {
    struct Row {
        const char* name;
        at::Tensor image;
        bool area;
        std::vector<std::int64_t> to;
    };
    const Row rows[] = {
        {"halves", at::rand({1, 3, 5, 6}).to(at::kHalf), false, {9, 4}},
        {"bytes", at::randint(0, 256, {1, 3, 5, 6}, at::kByte), true, {9, 4}},
        {"strided", at::rand({1, 3, 5, 12}).slice(3, 0, 12, 2), false, {9, 4}},
        {"empty", at::rand({1, 3, 0, 6}), true, {9, 4}},
        {"three dimensions", at::rand({3, 5, 6}), false, {9, 4}},
        {"area to one pixel", at::rand({1, 3, 5, 6}), true, {1, 1}},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(quelt::ml_core::resize_in_pieces(row.image, row.to[0], row.to[1], row.area, false, {}))
            << row.name;
}

}  // namespace
}  // namespace quelt_test
