// Resizing, padding, border extension and jitter: sizes, values, byte images against float
// images, and the refusals.
#include <ATen/Parallel.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/_upsample_bicubic2d_aa.h>
#include <ATen/ops/_upsample_bilinear2d_aa.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/pad.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/upsample_bicubic2d.h>
#include <ATen/ops/upsample_bilinear2d.h>
#include <ATen/ops/upsample_nearest2d.h>

#include "quelt/core/error.hpp"
#include "tensor/tensor_internal.hpp"
#include "tests/reference_check.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::Interpolation;
using quelt::ml_core::PADDING_MODE;
using quelt::ml_core::QueltError;

// The labels are fixed and the values are taken as they stand: images made from at::rand hold
// numbers in [0, 1) under the ZERO_TO_255 label, which does not matter here because results are
// compared with the same input and never read as brightness.
QueltTensor image_of(at::Tensor t, OrderEnum order = OrderEnum::BCHW) {
    return QueltTensor(std::move(t), order, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_255);
}

// Rows of a 1 x 1 x h x w image.
std::vector<std::vector<double>> rows_of(const QueltTensor& v) {
    // Only the first channel of the first image is read, so a batch or a colour image would be
    // compared in part; callers pass a single image with one channel.
    const at::Tensor t = v.to_order(OrderEnum::BCHW).tensor[0][0];
    std::vector<std::vector<double>> rows;
    for (std::int64_t r = 0; r < t.size(0); ++r) rows.push_back(values_of(t[r]));
    return rows;
}

TEST(Interpolate, SizesAndModes) {
    const QueltTensor hwc = image_of(at::rand({101, 201, 3}), OrderEnum::HWC);
    // Half of 101 x 201 is 50.5 x 100.5 and the fractions are dropped, giving 50 x 100. Rounding
    // halves up would give 51 x 101.
    const QueltTensor half = hwc.interpolate(0.5f, Interpolation::BILINEAR, false, false);
    EXPECT_EQ(sizes_of(half), (std::vector<std::int64_t>{50, 100, 3}));
    EXPECT_EQ(labels_of(half), "HWC/RGB/ZERO_TO_255");
    // The antialias flag is set for all four modes, so NEAREST and AREA have to accept it and
    // still give the requested size. Three channels stay last in the result.
    for (Interpolation mode :
         {Interpolation::NEAREST, Interpolation::BILINEAR, Interpolation::BICUBIC, Interpolation::AREA})
        EXPECT_EQ(sizes_of(hwc.interpolate2d({20, 30}, mode, false, true)), (std::vector<std::int64_t>{20, 30, 3}));
    // Mode values cast from 7 and -1 neither throw nor resize: the image comes back at 101 x 201,
    // although 20 x 30 was asked for. at::equal compares sizes as well as values, so it covers
    // both.
    for (int other : {7, -1}) {
        const QueltTensor same = hwc.interpolate2d({20, 30}, static_cast<Interpolation>(other), false, false);
        EXPECT_TRUE(at::equal(same.tensor, hwc.tensor));
    }
    const QueltTensor bchw = hwc.to_order(OrderEnum::BCHW);
    // LINEAR and TRILINEAR are meant for one and three spatial dimensions and an image has two;
    // NEAREST has no corners to align. The kind of exception is left open, so a refusal may come
    // from the library or from the engine.
    EXPECT_ANY_THROW(bchw.interpolate2d({20, 30}, Interpolation::LINEAR, false, false));
    EXPECT_ANY_THROW(bchw.interpolate2d({20, 30}, Interpolation::TRILINEAR, false, false));
    EXPECT_ANY_THROW(bchw.interpolate2d({20, 30}, Interpolation::NEAREST, true, false));
    // The list returned by expect_refusal has to hold this one message and nothing else. Compare
    // the border extension refusal further down, which yields two.
    EXPECT_EQ(expect_refusal<QueltError>(
                  [&] {
                      bchw.interpolate2d({20, 30}, Interpolation::PIL_BICUBIC, false, false);
                  },
                  "do not use pil bicubic anymore"),
              std::vector<std::string>{"do not use pil bicubic anymore"});
}

TEST(Interpolate, AntialiasOnlyForBilinearAndBicubic) {
    VerboseLog verbose;
    const QueltTensor image = image_of(at::rand({1, 3, 40, 40}));
    {
        // The inner scope ends this capture before the second one starts, so the bilinear resize
        // below cannot add its antialias message to the log checked here.
        quelt::Logging::CaptureLog capture;
        const QueltTensor nearest = image.interpolate2d({10, 10}, Interpolation::NEAREST, false, true);
        EXPECT_FALSE(capture.contains("antialias"));
        EXPECT_TRUE(
            at::equal(nearest.tensor, image.interpolate2d({10, 10}, Interpolation::NEAREST, false, false).tensor));
    }
    quelt::Logging::CaptureLog capture;
    const QueltTensor smooth = image.interpolate2d({10, 10}, Interpolation::BILINEAR, false, true);
    // The message carries the sizes of the input, 1 x 3 x 40 x 40, and not the 10 x 10 target.
    EXPECT_TRUE(capture.contains("antialias [1, 3, 40, 40]"));
    // The flag must change the values when shrinking. From 40 to 10, plain bilinear places output
    // 0 at 0.5 * 4 - 0.5 = 1.5 and blends pixels 1 and 2 only, while the antialiased filter widens
    // with the scale and takes in pixels 0 to 5.
    EXPECT_FALSE(
        at::allclose(smooth.tensor, image.interpolate2d({10, 10}, Interpolation::BILINEAR, false, false).tensor));
}

TEST(Interpolate, ByteImagesMatchTheFloatResizeRounded) {
    quelt::ml_core::set_seed(3);
    // The upper bound of randint is exclusive, so 256 is needed to include the byte 255. The same
    // tensor feeds both images, which makes the element type the only difference between them.
    const at::Tensor bytes = at::randint(0, 256, {1, 3, 37, 53}, at::kByte);
    const QueltTensor byte_image = image_of(bytes);
    const QueltTensor float_image = image_of(bytes.to(at::kFloat));
    struct Row {
        Interpolation mode;
        bool antialias;
        std::vector<std::int64_t> sizes;
    };
    // The antialiased rows shrink the image, where the wider filter matters; the plain bilinear
    // and bicubic rows enlarge it. None of the targets is a whole multiple or fraction of 37 x 53,
    // so the sampling positions are fractional.
    const Row rows[] = {
        {Interpolation::BILINEAR, true, {12, 20}}, {Interpolation::BILINEAR, false, {80, 90}},
        {Interpolation::BICUBIC, true, {12, 20}},  {Interpolation::BICUBIC, false, {80, 90}},
        {Interpolation::AREA, false, {12, 20}},    {Interpolation::NEAREST, false, {12, 20}},
    };
    for (const Row& row : rows) {
        const QueltTensor b = byte_image.interpolate2d(row.sizes, row.mode, false, row.antialias);
        const QueltTensor f = float_image.interpolate2d(row.sizes, row.mode, false, row.antialias);
        EXPECT_EQ(b.tensor.scalar_type(), at::kByte);
        EXPECT_EQ(sizes_of(b), sizes_of(f));
        // The order of steps matters: round first, with halves going to the even number, then
        // clamp, then convert. A float of 260.4 becomes 260 and then 255; converting 260 to a byte
        // without the clamp would not give 255.
        EXPECT_TRUE(at::equal(b.tensor, f.tensor.round().clamp(0, 255).to(at::kByte)))
            << static_cast<int>(row.mode) << " antialias " << row.antialias;
    }
    // Bicubic overshoots: the byte result saturates instead of wrapping.
    const QueltTensor edge = image_of(at::tensor({0, 255, 0, 255}, at::kByte).view({1, 1, 1, 4}).repeat({1, 1, 4, 1}));
    // The rows are identical, so only the width matters. The last output column sits at 15.5 / 4 -
    // 0.5 = 3.375; beyond the edge pixel 3 is repeated, and pixel 2, which is 0, has a weight of
    // about -0.11. The weights sum to 1, so the 255s count about 1.11 times: roughly 283.
    const QueltTensor up = edge.interpolate2d({4, 16}, Interpolation::BICUBIC, false, false);
    const QueltTensor up_float =
        image_of(edge.tensor.to(at::kFloat)).interpolate2d({4, 16}, Interpolation::BICUBIC, false, false);
    // This guards the check below: if the float result did not go past 255, a byte maximum of 255
    // would say nothing about saturation. ASSERT ends the test at that point.
    ASSERT_GT(up_float.tensor.max().item<float>(), 255.0f);
    EXPECT_EQ(up.tensor.max().item<std::uint8_t>(), 255);
}

// Bilinear and bicubic resizes write the library's result into pooled blocks laid out like the
// input; the values are those of the library call on the image in floats (rounded and
// saturated back for bytes), for channels-first and channels-last inputs, up and down, large
// enough to take pooled blocks.
TEST(Interpolate, PooledResizeEqualsTheLibraryCall) {
    // As an aggregate with a base, each case starts with inner braces for ReferenceCase (name,
    // input sizes, element type), followed by the fields here. The float cases leave the element
    // type out and take its default.
    struct ResizeCase : ReferenceCase {
        OrderEnum order;
        Interpolation mode;
        bool align_corners;
        std::vector<std::int64_t> to;
    };
    // The input sizes follow the case's memory order, but the target is height then width in both
    // layouts. Odd targets such as 401 and 1201 keep the scales from being whole ratios.
    const std::vector<ResizeCase> cases = {
        {{"bytes BHWC bilinear down", {1, 600, 800, 3}, at::kByte},
         OrderEnum::BHWC,
         Interpolation::BILINEAR,
         false,
         {300, 401}},
        {{"bytes BHWC bilinear up", {1, 600, 800, 3}, at::kByte},
         OrderEnum::BHWC,
         Interpolation::BILINEAR,
         false,
         {900, 1200}},
        {{"bytes BHWC bicubic up", {1, 300, 400, 3}, at::kByte},
         OrderEnum::BHWC,
         Interpolation::BICUBIC,
         true,
         {900, 1201}},
        {{"bytes BCHW bilinear up", {2, 3, 300, 400}, at::kByte},
         OrderEnum::BCHW,
         Interpolation::BILINEAR,
         true,
         {700, 900}},
        {{"bytes BCHW bicubic down", {1, 3, 900, 1000}, at::kByte},
         OrderEnum::BCHW,
         Interpolation::BICUBIC,
         false,
         {31, 47}},
        {{"floats BCHW bilinear up", {1, 3, 500, 700}}, OrderEnum::BCHW, Interpolation::BILINEAR, false, {1000, 1300}},
        {{"floats BHWC bicubic up", {1, 400, 500, 3}}, OrderEnum::BHWC, Interpolation::BICUBIC, false, {800, 1100}},
        {{"small floats", {1, 3, 5, 7}}, OrderEnum::BCHW, Interpolation::BILINEAR, false, {9, 4}},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const ResizeCase& c) {
            const QueltTensor out = image_of(input, c.order).interpolate2d(c.to, c.mode, c.align_corners, false);
            // The order is checked here because only the bare tensor leaves the lambda, and the
            // comparison cannot see the label.
            EXPECT_EQ(out.order, c.order);
            return out.tensor;
        },
        [](const at::Tensor& input, const ResizeCase& c) {
            // The library's resizes expect channels first, so the reference converts the order,
            // resizes and permutes back at the end. Working in floats also avoids the library's
            // own byte kernels, whose fixed-point arithmetic can round differently.
            at::Tensor bchw = image_of(input, c.order).to_order(OrderEnum::BCHW).tensor;
            const at::Tensor floating = bchw.to(at::kFloat);
            at::Tensor out = c.mode == Interpolation::BILINEAR
                                 ? at::upsample_bilinear2d(floating, c.to, c.align_corners)
                                 : at::upsample_bicubic2d(floating, c.to, c.align_corners);
            if (input.scalar_type() == at::kByte) out = out.round().clamp(0, 255).to(at::kByte);
            return c.order == OrderEnum::BHWC ? out.permute({0, 2, 3, 1}) : out;
        },
        cases);
}

// Antialiased bilinear and bicubic resizes of byte images, which take two passes straight from
// the bytes: the values of the library's antialiased resize of the image in floats, rounded and
// saturated back, for channels-last and channels-first inputs, up and down, one to four
// channels, batches, and aligned corners. The upscales of the sample program's kind are served
// by the two passes (the others may be left to the library; the values are the same).
TEST(Interpolate, AntialiasedBytesEqualTheLibraryCall) {
    struct AntialiasCase : ReferenceCase {
        OrderEnum order;
        Interpolation mode;
        bool align_corners;
        std::vector<std::int64_t> to;
        bool two_passes;  // must be served by the two passes
    };
    const auto B = Interpolation::BICUBIC;
    const auto L = Interpolation::BILINEAR;
    // The rows marked true enlarge both axes and leave the corners unaligned. False only means
    // that the path is not checked for that row; it does not claim that the two passes turn the
    // image down. The values are compared in both cases.
    const std::vector<AntialiasCase> cases = {
        {{"camera frame bicubic up to the sample's size", {1, 480, 640, 3}, at::kByte},
         OrderEnum::BHWC,
         B,
         false,
         {700, 1288},
         true},
        {{"bilinear up", {1, 120, 160, 3}, at::kByte}, OrderEnum::BHWC, L, false, {333, 401}, true},
        {{"bicubic up, channels first, batch of two", {2, 3, 50, 70}, at::kByte},
         OrderEnum::BCHW,
         B,
         false,
         {123, 77},
         true},
        {{"bicubic up, four channels, aligned corners", {1, 31, 45, 4}, at::kByte},
         OrderEnum::BHWC,
         B,
         true,
         {64, 90},
         false},
        {{"bicubic up, one channel", {1, 1, 40, 30}, at::kByte}, OrderEnum::BCHW, B, false, {41, 95}, true},
        {{"bicubic down", {1, 300, 400, 3}, at::kByte}, OrderEnum::BHWC, B, false, {224, 224}, false},
        {{"bilinear down", {1, 300, 400, 3}, at::kByte}, OrderEnum::BHWC, L, false, {101, 57}, false},
        {{"same size", {1, 20, 30, 3}, at::kByte}, OrderEnum::BHWC, B, false, {20, 30}, false},
        {{"to one pixel", {1, 9, 7, 3}, at::kByte}, OrderEnum::BHWC, L, false, {1, 1}, false},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const AntialiasCase& c) {
            const QueltTensor image = image_of(input, c.order);
            // interpolate2d may fall back to the library and still give equal values, so the
            // comparison alone cannot tell which path ran. Calling the two passes directly shows
            // that they take this geometry; their output is dropped here and the public call below
            // supplies the values.
            if (c.two_passes) {
                const at::Tensor bchw = image.to_order(OrderEnum::BCHW).tensor;
                EXPECT_TRUE(
                    quelt::ml_core::antialiased_resize_of_bytes(bchw, c.to[0], c.to[1], c.mode == B, c.align_corners));
            }
            const QueltTensor out = image.interpolate2d(c.to, c.mode, c.align_corners, true);
            EXPECT_EQ(out.order, c.order);
            return out.tensor;
        },
        [](const at::Tensor& input, const AntialiasCase& c) {
            // The conversion to float comes before the library call, so the reference is filtered
            // without rounding between the two axes and is rounded once, at the end.
            const at::Tensor floating = image_of(input, c.order).to_order(OrderEnum::BCHW).tensor.to(at::kFloat);
            const at::Tensor out = c.mode == L ? at::_upsample_bilinear2d_aa(floating, c.to, c.align_corners)
                                               : at::_upsample_bicubic2d_aa(floating, c.to, c.align_corners);
            const at::Tensor bytes = out.round().clamp(0, 255).to(at::kByte);
            return c.order == OrderEnum::BHWC ? bytes.permute({0, 2, 3, 1}) : bytes;
        },
        cases);
}

// The first resize of a geometry compares its two passes with the library on random lines; those
// come from a generator of its own, so what the engine's generator (shared with a host program's
// libtorch) draws next stays as the seed left it.
TEST(Interpolate, AFirstAntialiasedResizeLeavesTheGeneratorAsItWas) {
    // The image is counted up rather than drawn, so making it takes nothing from the generator.
    // The remainder wraps the 5883 values into byte range: element 255 is 255 and element 256 is 0
    // again.
    const at::Tensor image = at::arange(3 * 37 * 53).remainder(256).to(at::kByte).view({1, 3, 37, 53});
    at::manual_seed(11);
    const at::Tensor expected = at::rand({4});
    // Seeding again puts the generator back where it stood before the expected numbers were drawn.
    // If the resize took even one number from it, the next four would differ from them.
    at::manual_seed(11);
    // The size pair 37 x 53 to 91 x 117 is used by no other test here. It should stay that way: a
    // geometry already met would skip the comparison on random lines, and the test would pass
    // without exercising it.
    EXPECT_TRUE(quelt::ml_core::antialiased_resize_of_bytes(image, 91, 117, true, false));
    EXPECT_TRUE(at::equal(at::rand({4}), expected));
}

// Nearest and bilinear resizes (without antialiasing) of floats and bytes go in bands of rows
// computed by the engine: the values of the library call on the image in floats (bytes rounded
// and saturated back), for channels-last and channels-first inputs, up and down, aligned
// corners, batches, one to seven channels, and sizes of several bands.
TEST(Interpolate, BandedResizesEqualTheLibraryCall) {
    struct BandCase : ReferenceCase {
        OrderEnum order;
        Interpolation mode;
        bool align_corners;
        std::vector<std::int64_t> to;
    };
    const auto L = Interpolation::BILINEAR;
    const auto N = Interpolation::NEAREST;
    // Doubling puts output 1 at 1.5 / 2 - 0.5 = 0.25, so the weights are quarters on each axis and
    // sixteenths together. Sums ending in 8/16 are then common and must round to even, 2.5 to 2
    // and 3.5 to 4. Reducing 9 x 7 to one pixel samples position (4, 3) exactly, and enlarging a
    // single row has no second row to blend with.
    const std::vector<BandCase> cases = {
        {{"camera frame bytes up to the model's size", {1, 480, 640, 3}, at::kByte},
         OrderEnum::BHWC,
         L,
         false,
         {700, 1288}},
        {{"bytes down, several bands", {1, 3000, 2000, 3}, at::kByte}, OrderEnum::BHWC, L, false, {1500, 1000}},
        {{"bytes up twice, many sums midway between bytes", {1, 31, 40, 3}, at::kByte},
         OrderEnum::BHWC,
         L,
         false,
         {62, 80}},
        {{"bytes up by a third, same width", {1, 48, 64, 3}, at::kByte}, OrderEnum::BHWC, L, false, {64, 64}},
        {{"bytes, rows not a whole number of vectors", {1, 37, 50, 3}, at::kByte}, OrderEnum::BHWC, L, false, {53, 71}},
        {{"bytes, width down fivefold", {1, 20, 300, 3}, at::kByte}, OrderEnum::BHWC, L, false, {30, 61}},
        {{"floats up, channels first, several bands", {1, 3, 700, 500}}, OrderEnum::BCHW, L, false, {1500, 1100}},
        {{"floats, aligned corners, batch of two", {2, 37, 53, 3}}, OrderEnum::BHWC, L, true, {61, 29}},
        {{"bytes channels first, aligned corners", {2, 3, 41, 30}, at::kByte}, OrderEnum::BCHW, L, true, {17, 77}},
        {{"four channels last", {1, 33, 47, 4}, at::kByte}, OrderEnum::BHWC, L, false, {90, 20}},
        {{"seven channels last", {1, 20, 23, 7}}, OrderEnum::BHWC, L, false, {11, 45}},
        {{"same size", {1, 20, 30, 3}, at::kByte}, OrderEnum::BHWC, L, false, {20, 30}},
        {{"to one pixel", {1, 9, 7, 3}}, OrderEnum::BHWC, L, false, {1, 1}},
        {{"one row up", {1, 3, 1, 40}}, OrderEnum::BCHW, L, false, {5, 81}},
        {{"nearest bytes up twice", {1, 50, 60, 3}, at::kByte}, OrderEnum::BHWC, N, false, {100, 120}},
        {{"nearest floats down", {1, 3, 101, 77}}, OrderEnum::BCHW, N, false, {33, 50}},
        {{"nearest bytes, several bands", {1, 1500, 1000, 3}, at::kByte}, OrderEnum::BHWC, N, false, {2000, 2100}},
    };
    expect_matches_reference(
        [](const at::Tensor& input, const BandCase& c) {
            const QueltTensor image = image_of(input, c.order);
            const at::Tensor bchw = image.to_order(OrderEnum::BCHW).tensor;
            const auto mode = c.mode == Interpolation::NEAREST ? quelt::ml_core::BandedResize::NEAREST
                                                               : quelt::ml_core::BandedResize::BILINEAR;
            // The direct call proves that the bands serve each of these cases, since interpolate2d
            // could otherwise reach the same values through the library. The tensor is passed
            // channels first, but a converted channels-last image may keep its memory layout,
            // which is why both orders are listed.
            EXPECT_TRUE(quelt::ml_core::resize_in_bands(bchw, c.to[0], c.to[1], mode, c.align_corners, {}));
            const QueltTensor out = image.interpolate2d(c.to, c.mode, c.align_corners, false);
            EXPECT_EQ(out.order, c.order);
            return out.tensor;
        },
        [](const at::Tensor& input, const BandCase& c) {
            const at::Tensor bchw = image_of(input, c.order).to_order(OrderEnum::BCHW).tensor;
            at::Tensor out;
            // Nearest copies pixels without mixing them, so the library can work on the bytes
            // directly. That is also why the rounding step below leaves this mode out.
            if (c.mode == Interpolation::NEAREST)
                out = at::upsample_nearest2d(bchw, c.to);
            else
                out = at::upsample_bilinear2d(bchw.to(at::kFloat), c.to, c.align_corners);
            if (input.scalar_type() == at::kByte && c.mode != Interpolation::NEAREST)
                out = out.round().clamp(0, 255).to(at::kByte);
            return c.order == OrderEnum::BHWC ? out.permute({0, 2, 3, 1}) : out;
        },
        cases);
}

// The bands give the same bytes on one thread and on several, and are asked for between them;
// what the question throws ends the resize.
TEST(Interpolate, BandsAreAskedForAndGiveTheSameValuesOnAnyThreadCount) {
    const QueltTensor image = image_of(at::randint(0, 256, {1, 900, 1000, 3}, at::kByte), OrderEnum::BHWC);
    // The thread count is a setting of the whole process, so it is kept here and put back after
    // the single-threaded run; otherwise the tests that follow would run on one thread.
    const int threads = at::get_num_threads();
    int asked = 0;
    const QueltTensor many = image.interpolate2d({3000, 2000}, Interpolation::BILINEAR, false, false, [&] { ++asked; });
    // At least three calls are required, so a resize that asked only once before and once after
    // its work would fail.
    EXPECT_GT(asked, 2);
    at::set_num_threads(1);
    const QueltTensor one = image.interpolate2d({3000, 2000}, Interpolation::BILINEAR, false, false);
    at::set_num_threads(threads);
    EXPECT_TRUE(at::equal(many.tensor, one.tensor));

    // Stop is a local type with no base class, so EXPECT_THROW succeeds only if the callback's own
    // exception reaches the caller unchanged, not wrapped in or replaced by another error.
    struct Stop {};
    int bands = 0;
    EXPECT_THROW(image.interpolate2d({3000, 2000}, Interpolation::BILINEAR, false, false,
                                     [&] {
                                         // The first question returns normally and the second
                                         // throws, so the resize is stopped after it has started
                                         // rather than refused at the outset.
                                         if (++bands == 2) throw Stop{};
                                     }),
                 Stop);
    // A count of exactly 2 shows that nothing asks again after the throw: the remaining bands are
    // not tried and the resize is not started over.
    EXPECT_EQ(bands, 2);
}

// Cases the bands leave to the library: a channel-last bilinear resize of eight channels or
// more, one channel (both layouts at once), other element types, and nearest with aligned
// corners, which the library refuses.
TEST(Interpolate, ImagesTheBandsDoNotServeAreLeftToTheLibrary) {
    using quelt::ml_core::BandedResize;
    struct Row {
        const char* name;
        at::Tensor image;
        BandedResize mode;
        bool align_corners;
    };
    // Eight channels is the first count past the seven that the bands serve in the test above. The
    // strided row takes every second column of a width of 12, which leaves 6 columns with gaps
    // between them in memory, so it is dense in neither layout.
    const Row rows[] = {
        {"eight channels last", at::rand({1, 8, 5, 6}).contiguous(at::MemoryFormat::ChannelsLast),
         BandedResize::BILINEAR, false},
        {"one channel", at::rand({1, 1, 5, 6}), BandedResize::BILINEAR, false},
        {"doubles", at::rand({1, 3, 5, 6}, at::kDouble), BandedResize::BILINEAR, false},
        {"strided", at::rand({1, 3, 5, 12}).slice(3, 0, 12, 2), BandedResize::BILINEAR, false},
        {"nearest aligned", at::rand({1, 3, 5, 6}), BandedResize::NEAREST, true},
    };
    // A false result tells the caller to resize by other means. The target of 9 x 4 grows the
    // height and shrinks the width, and the values are not looked at here.
    for (const Row& row : rows)
        EXPECT_FALSE(quelt::ml_core::resize_in_bands(row.image, 9, 4, row.mode, row.align_corners, {})) << row.name;
}

TEST(Pad, ModesOnASmallImage) {
    const QueltTensor image = image_of(floats({1, 2, 3, 4}, {1, 1, 2, 2}));
    struct Row {
        PADDING_MODE mode;
        std::vector<std::vector<double>> expected;
    };
    // The sides are given as left, right, top, bottom, so {1, 1, 0, 0} widens each row by one at
    // both ends. Row [1 2] becomes [1 1 2 2] when the edge is repeated and [0 1 2 0] with zeros.
    const Row rows[] = {
        {PADDING_MODE::REPLICATE, {{1, 1, 2, 2}, {3, 3, 4, 4}}},
        {PADDING_MODE::ZEROS, {{0, 1, 2, 0}, {0, 3, 4, 0}}},
    };
    for (const Row& row : rows) EXPECT_EQ(rows_of(image.pad({1, 1, 0, 0}, static_cast<int>(row.mode))), row.expected);
    const QueltTensor three = image_of(floats({1, 2, 3}, {1, 1, 1, 3}));
    // Reflection turns around the edge pixel without repeating it: two to the left of [1 2 3] are
    // 3 and 2, and one to the right is 2. Two is the widest reflection a row of three allows.
    EXPECT_EQ(rows_of(three.pad({2, 1, 0, 0}, static_cast<int>(PADDING_MODE::REFLECT))),
              (std::vector<std::vector<double>>{{3, 2, 1, 2, 3, 2}}));
    // Byte images pad in every mode.
    const QueltTensor bytes = image_of(at::tensor({1, 2, 3, 4}, at::kByte).view({1, 1, 2, 2}));
    for (int mode : {0, 1, 2}) EXPECT_EQ(bytes.pad({1, 1, 1, 1}, mode).tensor.scalar_type(), at::kByte);
    // Plain 0 gives the same rows as REPLICATE above. The modes cross this interface as integers,
    // so the numbers are part of what callers rely on.
    EXPECT_EQ(rows_of(bytes.pad({1, 1, 0, 0}, 0)), (std::vector<std::vector<double>>{{1, 1, 2, 2}, {3, 3, 4, 4}}));
    EXPECT_EQ(expect_refusal<QueltError>(
                  [&] {
                      image.pad({1, 1, 0, 0}, 3);
                  },
                  "pad mode not implemented"),
              std::vector<std::string>{"pad mode not implemented"});
}

// Padding by rows (OpenCV) against the library's pad on the image in doubles, for each mode,
// element type and memory layout it takes, with four sides (two for zeros).
TEST(Pad, RowCopiesEqualTheLibraryPad) {
    struct PadCase : ReferenceCase {
        OrderEnum order;
        PADDING_MODE mode;
        std::vector<std::int64_t> sides;
    };
    // Unequal sides expose a swap of left with right or top with bottom. The bottom reflection of
    // 39 is the most a height of 40 allows, one less than the side. Two sides pad the width only,
    // and with channels last the sides still mean width and height, never the channels.
    const std::vector<PadCase> cases = {
        {{"floats replicate", {1, 3, 40, 50}}, OrderEnum::BCHW, PADDING_MODE::REPLICATE, {3, 0, 7, 2}},
        {{"floats reflect", {2, 3, 40, 50}}, OrderEnum::BCHW, PADDING_MODE::REFLECT, {39, 1, 0, 39}},
        {{"floats zeros channels last", {1, 40, 50, 3}}, OrderEnum::BHWC, PADDING_MODE::ZEROS, {5, 6, 7, 8}},
        {{"bytes replicate channels last", {1, 40, 50, 4}, at::kByte},
         OrderEnum::BHWC,
         PADDING_MODE::REPLICATE,
         {32, 32, 32, 32}},
        {{"bytes reflect", {1, 3, 40, 50}, at::kByte}, OrderEnum::BCHW, PADDING_MODE::REFLECT, {4, 4, 1, 0}},
        {{"bytes zeros on two sides", {1, 3, 40, 50}, at::kByte}, OrderEnum::BCHW, PADDING_MODE::ZEROS, {4, 4}},
        {{"doubles zeros", {1, 2, 9, 11}, at::kDouble}, OrderEnum::BCHW, PADDING_MODE::ZEROS, {0, 0, 1, 0}},
        {{"large floats", {1, 3, 700, 900}}, OrderEnum::BCHW, PADDING_MODE::REPLICATE, {32, 32, 32, 32}},
    };
    const auto mode_name = [](PADDING_MODE mode) {
        return mode == PADDING_MODE::REPLICATE ? "replicate" : mode == PADDING_MODE::REFLECT ? "reflect" : "constant";
    };
    expect_matches_reference(
        [](const at::Tensor& input, const PadCase& c) {
            const QueltTensor out = image_of(input, c.order).pad(c.sides, static_cast<int>(c.mode));
            EXPECT_EQ(out.order, c.order);
            return out.tensor;
        },
        [&](const at::Tensor& input, const PadCase& c) {
            const at::Tensor bchw = image_of(input, c.order).to_order(OrderEnum::BCHW).tensor;
            const bool constant = c.mode == PADDING_MODE::ZEROS;
            // Doubles hold every float and byte value exactly, and padding only copies values, so
            // the conversion back loses nothing. The fill value goes with the constant mode alone;
            // the other modes take theirs from the image and get none.
            at::Tensor out = at::pad(bchw.to(at::kDouble), c.sides, mode_name(c.mode),
                                     constant ? c10::optional<double>(0.0) : c10::nullopt)
                                 .to(input.scalar_type());
            return c.order == OrderEnum::BHWC ? out.permute({0, 2, 3, 1}) : out;
        },
        cases);
}

TEST(ExtendBorders, EachSideMirroredAndRepeated) {
    // Row [a b c] = [1 2 3]; column [1 4] below it.
    const QueltTensor image = image_of(floats({1, 2, 3, 4, 5, 6}, {1, 1, 2, 3}));
    using Rows = std::vector<std::vector<double>>;
    struct Row {
        int direction;
        Rows mirror, repeat;
    };
    // Directions 0, 1, 2 and 3 are left, top, right and bottom. The mirror here repeats the edge
    // pixel, so [1 2 3] extended left by two is [2 1 1 2 3], where the reflecting pad gives [3 2 1
    // 2 3]. This is why two rows can be mirrored by two at the top and bottom.
    const Row rows[] = {
        {0, {{2, 1, 1, 2, 3}, {5, 4, 4, 5, 6}}, {{1, 1, 1, 2, 3}, {4, 4, 4, 5, 6}}},
        {2, {{1, 2, 3, 3, 2}, {4, 5, 6, 6, 5}}, {{1, 2, 3, 3, 3}, {4, 5, 6, 6, 6}}},
        {1, {{4, 5, 6}, {1, 2, 3}, {1, 2, 3}, {4, 5, 6}}, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {4, 5, 6}}},
        {3, {{1, 2, 3}, {4, 5, 6}, {4, 5, 6}, {1, 2, 3}}, {{1, 2, 3}, {4, 5, 6}, {4, 5, 6}, {4, 5, 6}}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rows_of(image.extend_mirror(row.direction, 2)), row.mirror) << row.direction;
        EXPECT_EQ(rows_of(image.extend_repeat(row.direction, 2)), row.repeat) << row.direction;
        EXPECT_EQ(labels_of(image.extend_mirror(row.direction, 2)), "BCHW/RGB/ZERO_TO_255");
    }
    // A direction outside 0 to 3 is not an error: the image comes back unchanged.
    EXPECT_TRUE(at::equal(image.extend_mirror(4, 2).tensor, image.tensor));
    EXPECT_TRUE(at::equal(image.extend_repeat(-1, 2).tensor, image.tensor));
    // HWC images come back as HWC, batches of several images are extended each.
    const QueltTensor hwc = image_of(at::rand({4, 5, 3}), OrderEnum::HWC);
    EXPECT_EQ(sizes_of(hwc.extend_mirror(2, 3)), (std::vector<std::int64_t>{4, 8, 3}));
    const QueltTensor batch = image_of(at::rand({2, 3, 4, 5}));
    EXPECT_EQ(sizes_of(batch.extend_mirror(0, 2)), (std::vector<std::int64_t>{2, 3, 4, 7}));
    // A mirror can be no wider than the side it copies from, and this image has 3 columns for an
    // extension of 4. The refusal yields two messages, the one with the numbers first.
    EXPECT_EQ(expect_refusal<QueltError>([&] { image.extend_mirror(2, 4); }, "extension width out of range"),
              (std::vector<std::string>{"cannot extend a side of 3 by 4", "extension width out of range"}));
}

TEST(MakeDivByNumber, ExtendsRightAndBottom) {
    const QueltTensor image = image_of(at::rand({1, 3, 30, 17}));
    const QueltTensor padded = image.make_div_by_number(8);
    // Each side goes up to the next multiple of 8: 30 to 32 and 17 to 24.
    EXPECT_EQ(sizes_of(padded), (std::vector<std::int64_t>{1, 3, 32, 24}));
    // The original lies in the top left corner, so cropping to the old size recovers it exactly.
    // The line after shows that sides which already divide evenly get no further padding.
    EXPECT_TRUE(at::equal(padded.tensor.slice(2, 0, 30).slice(3, 0, 17), image.tensor));
    EXPECT_TRUE(at::equal(padded.make_div_by_number(8).tensor, padded.tensor));
    // Zero has to be refused before the sides are divided by it, since an integer remainder by
    // zero is undefined.
    expect_refusal<QueltError>([&] { image.make_div_by_number(0); }, "number must be positive");
}

TEST(Jitter, ShiftsAndComesBack) {
    const QueltTensor image = image_of(at::rand({1, 3, 10, 10}));
    // With a bound of 4 and zero padding the image grows to 14 x 14. The offsets are x then y: the
    // original starts at column 1 and row 2, leaving 3 columns on the right and 2 rows below.
    const QueltTensor shifted = image.jitter(1, 2, 4, static_cast<int>(PADDING_MODE::ZEROS), false, 2);
    EXPECT_EQ(sizes_of(shifted), (std::vector<std::int64_t>{1, 3, 14, 14}));
    EXPECT_TRUE(at::equal(shifted.tensor.slice(2, 2, 12).slice(3, 1, 11), image.tensor));
    // dejitter needs the same offsets and bound: it cuts 14 - 4 = 10 pixels per side starting at
    // column 1 and row 2, which is where the original lies.
    EXPECT_TRUE(at::equal(shifted.dejitter(1, 2, 4).tensor, image.tensor));
    // With the fifth argument true the size stays 10 x 10. dejitter still takes the bound off each
    // side, so the way back gives 6 x 6 and not the original image.
    const QueltTensor kept = image.jitter(1, 2, 4, static_cast<int>(PADDING_MODE::REPLICATE), true, 2);
    EXPECT_EQ(sizes_of(kept), (std::vector<std::int64_t>{1, 3, 10, 10}));
    EXPECT_EQ(sizes_of(kept.dejitter(1, 2, 4)), (std::vector<std::int64_t>{1, 3, 6, 6}));

    // A bound equal to the side would leave 10 - 10 = 0 pixels, and an empty image is refused.
    EXPECT_EQ(expect_refusal<QueltError>([&] { image.dejitter(0, 0, 10); }, "error in dejitter"),
              std::vector<std::string>{"error in dejitter"});
    // Offsets have to lie between 0 and the bound. Starting at column 5, the 10 remaining columns
    // would end at 15, past the width of 14; the call after it starts before the first column.
    expect_refusal<QueltError>([&] { shifted.dejitter(5, 0, 4); }, "error in dejitter");
    expect_refusal<QueltError>([&] { shifted.dejitter(-1, 0, 4); }, "error in dejitter");
}

}  // namespace
}  // namespace quelt_test
