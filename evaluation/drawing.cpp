// Drawing into images.
#include "evaluation/drawing.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/clamp.h>
#include <ATen/ops/floor.h>
#include <ATen/ops/fmod.h>
#include <ATen/ops/isfinite.h>
#include <ATen/ops/round.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorOperators.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tensor/cv_mat.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The position of the batch dimension in an order that spells its letters, -1 without one.
int batch_position(OrderEnum order) {
    const auto* entry = enum_entry<OrderEnum>(order);
    // Only an order whose name spells its dimensions can be searched for a letter; others count as
    // having no batch.
    if (entry == nullptr || !entry->sizes_conversion) return -1;
    const char* b = std::strchr(entry->name, 'B');
    // The letter's offset in the name is the dimension's index: "BCHW" gives 0, "HWC" has no B and
    // gives -1.
    return b == nullptr ? -1 : static_cast<int>(b - entry->name);
}

}  // namespace

QueltTensor draw_points(const QueltTensor& image, const at::Tensor& points, int max_w, int max_h, int downscale) {
    if (image.order != OrderEnum::BCHW || image.tensor.dim() != 4)
        raise_logged("draw_points needs a four-dimensional BCHW image");
    if (max_w <= 0 || max_h <= 0) raise_logged("draw_points needs a frame above 0 x 0, got {} x {}", max_w, max_h);
    if (downscale < 1) raise_logged("point map downscale must be at least 1, got {}", downscale);
    if (points.dim() != 2 || points.size(1) < 2) raise_logged("draw_points needs points of shape [n, 2]");
    // The coordinates become integer indices below, and NaN or infinity has no integer value. An
    // empty points tensor passes, since all() of nothing is true.
    if (!at::isfinite(points).all().item<bool>())
        raise_logged("draw points needs finite points, got sizes " + int_list_text(get_sizes(points)) +
                     " with NaN or infinite values");
    const std::int64_t height = image.get_height();
    const std::int64_t width = image.get_width();
    const std::int64_t channels = image.get_n_channels();
    // The division rounds down: a height of 1083 at downscale 4 gives 270 rows. The final resize
    // names the full height and width, so the remainder is not lost.
    const std::int64_t canvas_h = height / downscale;
    const std::int64_t canvas_w = width / downscale;
    // The splat takes a 2 x 2 cell inside a band one pixel from the border: smaller canvases
    // would put it outside.
    if (canvas_h < 3 || canvas_w < 3)
        raise_logged("draw_points needs a canvas of at least 3 x 3 after downscaling, got {} x {}", canvas_h, canvas_w);

    // Scales from the frame to image pixels: with a width of 1920 and max_w 960, a point at x =
    // 100 lands at 200.
    const double sx = static_cast<double>(width) / max_w;
    const double sy = static_cast<double>(height) / max_h;
    const at::Tensor x = (points.slice(1, 0, 1) * sx).reshape({-1});
    const at::Tensor y = (points.slice(1, 1, 2) * sy).reshape({-1});
    at::Tensor canvas = at::zeros({1, channels, canvas_h, canvas_w},
                                  at::TensorOptions().dtype(image.tensor.scalar_type()).device(image.tensor.device()));

    // Gives the lower index of the 2 x 2 cell, from 0 to size - 3, so that index + 1 stays inside
    // too. On a 480 wide canvas at downscale 4, x = 200 gives 50, then 49.5, then 49; a far too
    // large x is clamped to 478 and gives 477.
    const auto cell = [&](const at::Tensor& v, std::int64_t size) {
        return at::floor(at::clamp(v / downscale, 1, static_cast<double>(size - 2)) - 0.5)
            .to(at::kInt)
            .to(at::kLong)
            .to(canvas.device());
    };
    const at::Tensor x0 = cell(x, canvas_w);
    const at::Tensor y0 = cell(y, canvas_h);
    const at::Tensor x1 = x0 + 1;
    const at::Tensor y1 = y0 + 1;
    const at::Tensor fx = at::fmod(x, 1.0);
    const at::Tensor fy = at::fmod(y, 1.0);
    // index_put_ requires the written values to have the canvas's element type.
    const auto weight = [&](const at::Tensor& w) { return w.to(canvas.scalar_type()).to(canvas.device()); };
    // Every plane of the first dimension at rows y and columns x (an undefined entry takes the whole dimension).
    const auto cells = [](const at::Tensor& y, const at::Tensor& x) {
        return c10::List<c10::optional<at::Tensor>>({c10::nullopt, y, x});
    };
    // The weight growing with fx goes to the next row, the one growing with fy to the next column.
    at::Tensor plane = canvas.select(0, 0).slice(0, 0, 2);
    // plane is a view, so these writes land in canvas; one weight per point is broadcast over its
    // channels. index_put_ replaces rather than adds: where the cells of several points overlap,
    // the weights do not sum up, and the later of these four calls wins.
    plane.index_put_(cells(y0, x0), weight((1 - fx) * (1 - fy)));
    plane.index_put_(cells(y1, x0), weight(fx * (1 - fy)));
    plane.index_put_(cells(y0, x1), weight((1 - fx) * fy));
    plane.index_put_(cells(y1, x1), weight(fx * fy));

    // The dots carry the image's own colour format and range, so both operands of the sum have the
    // same labels.
    const QueltTensor dots = QueltTensor(canvas, OrderEnum::BCHW, image.color_format, image.value_range)
                                 .interpolate2d({height, width}, Interpolation::BICUBIC, false, false);
    return image + dots;
}

namespace {

// Channel pairs that turn ARGB into BGRA for OpenCV's drawing, and back.
constexpr int kArgbPairs[] = {0, 3, 1, 2, 2, 1, 3, 0};

// Puts a matrix of an RGB or ARGB image into OpenCV's channel order (and back: both
// reorderings are their own inverse). Another colour format logs "cannot draw rectangle".
void swap_for_drawing(cv::Mat& mat, ColorFormatEnum color_format) {
    if (color_format == ColorFormatEnum::ARGB) {
        // mixChannels writes into an already allocated matrix and does not create one, and a
        // separate target keeps it from reading channels it has already overwritten.
        cv::Mat reordered(mat.size(), mat.type());
        cv::mixChannels(&mat, 1, &reordered, 1, kArgbPairs, 4);
        mat = reordered;
    } else if (color_format == ColorFormatEnum::RGB) {
        cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
    } else {
        raise_logged("cannot draw rectangle");
    }
}

}  // namespace

// An order without a batch letter passes unchecked, as does a tensor with too few dimensions to
// have that position. In BCHW, sizes [2, 3, 8, 8] are refused and [1, 3, 8, 8] pass.
void require_single_image(const QueltTensor& image, const std::string& what) {
    const at::Tensor& t = image.tensor;
    const int batch = batch_position(image.order);
    if (batch >= 0 && batch < t.dim() && t.size(batch) != 1)
        raise_logged(what + " needs a single image, got sizes " + int_list_text(get_sizes(t)));
}

void require_channels_of_format(const QueltTensor& image, const std::string& what) {
    const auto* entry = enum_entry<ColorFormatEnum>(image.color_format);
    // A format without an entry or a fixed channel count has nothing to compare with and passes.
    if (entry == nullptr || entry->channels < 1) return;
    if (image.get_n_channels() != entry->channels)
        raise_logged(what + " needs " + std::to_string(entry->channels) + " channels for " +
                     std::string(enum_name(image.color_format)) + ", got sizes " +
                     int_list_text(get_sizes(image.tensor)));
}

QueltTensor as_unit_floats(const QueltTensor& image) {
    // The type changes before the range: in bytes, a 0..1 range could hold only 0 and 1.
    return image.to_type(DataTypeEnum::FLOAT_32).to_value_range(ValueRangeEnum::ZERO_TO_ONE);
}

QueltTensor back_like(QueltTensor value, const QueltTensor& like) {
    const bool known = like.value_range != ValueRangeEnum::UNKNOWN_VALUE_RANGE;
    // The scaling starts from the range label on value, so that label must be right; from_cv_mat
    // sets 0..1 for floating matrices.
    value = value.to_value_range(known ? like.value_range : ValueRangeEnum::ZERO_TO_ONE);
    // Matters for an image of unknown range: the numbers stay in 0..1, but the label goes back to
    // unknown.
    value.set_value_range(like.value_range);
    const DataTypeEnum type = get_data_type(like.tensor);
    // Conversion to an integer type drops the fraction, so 126.9999 would become 126 instead of
    // 127. The rounding has to follow the range conversion, as in 0..1 it would leave only 0 and
    // 1.
    if (at::isIntegralType(like.tensor.scalar_type(), /*includeBool=*/true)) value.tensor = at::round(value.tensor);
    return value.to_type(type).to_order(like.order);
}

QueltTensor draw_rectangles(const QueltTensor& image, const at::Tensor& boxes, int r, int g, int b, int thickness) {
    if (boxes.dim() != 2 || boxes.size(1) != 4)
        raise_logged("draw rectangles needs boxes of shape [n, 4], got sizes " + int_list_text(get_sizes(boxes)));
    // Checked before any conversion, and with the same message as swap_for_drawing.
    if (image.color_format != ColorFormatEnum::ARGB && image.color_format != ColorFormatEnum::RGB)
        raise_logged("cannot draw rectangle");
    require_single_image(image, "draw rectangles");
    require_channels_of_format(image, "draw rectangles");
    cv::Mat mat = to_cv_mat(as_unit_floats(image));
    swap_for_drawing(mat, image.color_format);
    // Listed blue first because the matrix has been swapped: r, g, b of 255, 0, 0 gives (0, 0, 1).
    // The fourth entry is the alpha, opaque for ARGB and without effect on three channels.
    const cv::Scalar color(b / 255.0, g / 255.0, r / 255.0, image.color_format == ColorFormatEnum::ARGB ? 1.0 : 0.0);
    // Indexing through the tensor library checks every row and column against the sizes.
    const at::Tensor corners = boxes.clone().cpu().to(at::kInt);
    // Boxes are drawn in row order, so later ones cover earlier ones; with no boxes the image only
    // makes the round trip through OpenCV.
    for (std::int64_t i = 0; i < corners.size(0); ++i) {
        const at::Tensor row = corners.select(0, i);
        cv::rectangle(mat, cv::Point(row[0].item<int>(), row[1].item<int>()),
                      cv::Point(row[2].item<int>(), row[3].item<int>()), color, thickness, cv::LINE_AA, 0);
    }
    // Undoes the first swap, so that the pixels match the colour format they are labelled with
    // next.
    swap_for_drawing(mat, image.color_format);
    return back_like(from_cv_mat(mat, image.color_format), image);
}

QueltTensor draw_keypoints(const QueltTensor& image, const at::Tensor& keypoints, int upscale) {
    if (upscale < 1) raise_logged("draw_keypoints needs an upscale of at least 1, got {}", upscale);
    if (keypoints.dim() != 2 || keypoints.size(1) < 2)
        raise_logged("draw keypoints needs keypoints of shape [n, 2], got sizes {}",
                     int_list_text(get_sizes(keypoints)));
    if (!at::isfinite(keypoints).all().item<bool>())
        raise_logged("draw keypoints needs finite keypoints, got sizes {} with NaN or infinite values",
                     int_list_text(get_sizes(keypoints)));
    require_single_image(image, "draw keypoints");
    require_channels_of_format(image, "draw keypoints");
    const std::int64_t height = image.get_height();
    const std::int64_t width = image.get_width();
    // Remembered because the drawing happens on the CPU; the result is moved back before it is
    // resized.
    const DeviceEnum device = get_device(image.tensor);
    const QueltTensor large =
        as_unit_floats(image).interpolate2d({height * upscale, width * upscale}, Interpolation::BILINEAR, false, true);
    // Scaling before the cut to whole pixels keeps fractions of a pixel: at upscale 2, x = 10.5 is
    // drawn at 21.
    const at::Tensor points = (keypoints * upscale).cpu().to(at::kFloat);
    cv::Mat mat = to_cv_mat(large);
    swap_for_drawing(mat, image.color_format);
    // Also in swapped order: for ARGB blue 0.9, green 0.2, red 0.3 and alpha 0.9, for RGB plain
    // green.
    const cv::Scalar color =
        image.color_format == ColorFormatEnum::ARGB ? cv::Scalar(0.9, 0.2, 0.3, 0.9) : cv::Scalar(0.0, 1.0, 0.0, 0.0);
    const std::int64_t n = points.size(0);
    for (std::int64_t i = 0; i < n; ++i) {
        const at::Tensor row = points.select(0, i);
        const int x = static_cast<int>(row[0].item<float>());
        const int y = static_cast<int>(row[1].item<float>());
        // The cross grows with upscale and so ends up about 20 pixels wide in the result. The line
        // thickness is a fixed 5, so it thins out: about one pixel at upscale 5.
        cv::drawMarker(mat, cv::Point(x, y), color, cv::MARKER_CROSS, upscale * 20, 5, cv::LINE_AA);
    }
    swap_for_drawing(mat, image.color_format);
    // The whole image is resampled, not only the crosses, so other pixels can change slightly when
    // upscale is above 1.
    const QueltTensor drawn = from_cv_mat(mat, image.color_format)
                                  .to_device(device)
                                  .interpolate2d({height, width}, Interpolation::BILINEAR, false, true);
    return back_like(drawn, image);
}

QueltTensor write_text(const std::string& text, int width, int height) {
    if (width < 1 || height < 1) raise_logged("text image size must be at least 1 x 1, got {} x {}", width, height);
    // cv::Mat takes rows before columns, hence height first.
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    // The point is the bottom left corner of the text. putText does not wrap, so a long text is
    // cut off at the right edge.
    cv::putText(canvas, text, cv::Point(100, 100), cv::FONT_HERSHEY_DUPLEX, 1.0, cv::Scalar(255, 255, 255), 1,
                cv::LINE_8, false);
    // Black and white read the same in RGB and BGR, so no channel swap is needed before labelling.
    return from_cv_mat(canvas.clone(), ColorFormatEnum::RGB).clone();
}

}  // namespace ml_core
}  // namespace quelt
