// Feature-based image kernels on OpenCV: ORB features, Hamming matching, RANSAC homography.
#include "evaluation/alignment.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/stack.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tensor/cv_mat.hpp"
#include "evaluation/drawing.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The ORB detector both feature kernels use, finding at most max_matches features.
cv::Ptr<cv::ORB> make_orb(int max_matches) {
    if (max_matches < 1) raise_logged("ORB needs max_matches of at least 1, got {}", max_matches);
    // The 2 is the number of points compared per descriptor bit; it suits the plain Hamming
    // distance used in align_images, while 3 or 4 would need OpenCV's Hamming2.
    return cv::ORB::create(max_matches, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
}

// The image as 8-bit RGB in 0..255, whatever its order, type, range and colour format.
QueltTensor as_bytes(const QueltTensor& image) {
    QueltTensor rgb = image.color_format == ColorFormatEnum::RGB ? image : image.to_color_format(ColorFormatEnum::RGB);
    // Floats come first so that the change of range works on fractions; bytes are made only at the
    // end.
    QueltTensor v = rgb.to_type(DataTypeEnum::FLOAT_32);
    if (v.value_range == ValueRangeEnum::UNKNOWN_VALUE_RANGE) v.set_value_range(ValueRangeEnum::ZERO_TO_ONE);
    v = v.to_value_range(ValueRangeEnum::ZERO_TO_255);
    // Converting a float outside the byte range is undefined, so stray values are cut to the ends
    // before the cast.
    v.tensor = v.tensor.clamp(0.0, 255.0);
    return v.to_type(DataTypeEnum::QUELT_BYTE).to_order(OrderEnum::BCHW);
}

// An 8-bit RGB matrix back as `like` is: its colour format (an alpha channel taken from
// `like`), value range, element type and order.
QueltTensor from_bytes(const cv::Mat& mat, const QueltTensor& like) {
    QueltTensor rgb = from_cv_mat(mat, ColorFormatEnum::RGB).to_type(DataTypeEnum::FLOAT_32);
    if (like.color_format == ColorFormatEnum::ARGB) {
        QueltTensor alpha = as_unit_floats(like).to_order(OrderEnum::BCHW).to_color_format(ColorFormatEnum::A);
        // The colours came from bytes, so alpha has to be on the same 0 to 255 scale before the
        // two share one tensor.
        alpha = alpha.to_value_range(ValueRangeEnum::ZERO_TO_255);
        // Alpha goes first along the channel dimension, as the ARGB label set next says. The join
        // needs `mat` to have the height and width of `like`.
        rgb.tensor = at::cat({alpha.tensor, rgb.tensor}, 1);
        rgb.color_format = ColorFormatEnum::ARGB;
    } else if (like.color_format != ColorFormatEnum::RGB) {
        rgb = rgb.to_color_format(like.color_format);
    }
    return back_like(rgb, like);
}

void require_image(const QueltTensor& image, const std::string& what) {
    require_single_image(image, what);
    require_channels_of_format(image, what);
}

}  // namespace

// Works on 8-bit RGB copies throughout: grey versions serve only to find and match features, and
// the colour matrix is what gets warped. The result therefore has 8-bit precision even for float
// input, and it takes its size from ref but its format, type and order from to_warp.
QueltTensor align_images(const QueltTensor& to_warp, const QueltTensor& ref, float percentage_of_matches,
                         int max_matches, int min_matches) {
    require_image(to_warp, "align images");
    require_image(ref, "align images");
    const cv::Ptr<cv::ORB> orb = make_orb(max_matches);
    const cv::Mat warp_mat = to_cv_mat(as_bytes(to_warp));
    const cv::Mat ref_mat = to_cv_mat(as_bytes(ref));
    cv::Mat warp_gray;
    cv::Mat ref_gray;
    cv::cvtColor(warp_mat, warp_gray, cv::COLOR_RGB2GRAY);
    cv::cvtColor(ref_mat, ref_gray, cv::COLOR_RGB2GRAY);

    std::vector<cv::KeyPoint> warp_points;
    std::vector<cv::KeyPoint> ref_points;
    cv::Mat warp_descriptors;
    cv::Mat ref_descriptors;
    // Row i of the descriptors belongs to keypoint i, which lets the match indices below look up
    // points directly.
    orb->detectAndCompute(warp_gray, cv::noArray(), warp_points, warp_descriptors);
    orb->detectAndCompute(ref_gray, cv::noArray(), ref_points, ref_descriptors);

    std::vector<cv::DMatch> matches;
    try {
        // The warp image is the query and ref the train side, so queryIdx indexes warp_points and
        // trainIdx ref_points. Each query descriptor gets its nearest ref descriptor, so several
        // matches may share one ref point.
        cv::DescriptorMatcher::create("BruteForce-Hamming")->match(warp_descriptors, ref_descriptors, matches);
    } catch (...) {
        raise_logged("matching failed");
    }
    // Ascending distance puts the best matches first, so the cut below is a plain prefix. The sort
    // is not stable: among equal distances at the cut, which ones stay is unspecified.
    std::sort(matches.begin(), matches.end(),
              [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
    Logging::logger.log(Logging::kTrace, "perc {}", percentage_of_matches);

    // The share is taken in float and truncated; NaN or a negative share keeps nothing.
    const float share = static_cast<float>(matches.size()) * percentage_of_matches;
    // The upper bound is tested before the cast, because casting a float too large for size_t is
    // undefined. With 210 matches, a percentage of 0.25 gives 52.5 and keeps 52, while 1.5 keeps
    // all 210.
    const std::size_t keep = !(share > 0.f)                                ? 0
                             : share >= static_cast<float>(matches.size()) ? matches.size()
                                                                           : static_cast<std::size_t>(share);
    // A homography needs four point pairs, whatever min_matches allows.
    if (static_cast<long long>(keep) < std::max(min_matches, 4)) raise_for_user("Not enough matches detected.");

    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    for (std::size_t i = 0; i < keep; ++i) {
        // The two lists stay parallel, entry i of each forming one pair; findHomography pairs them
        // by position.
        from.push_back(warp_points[static_cast<std::size_t>(matches[i].queryIdx)].pt);
        to.push_back(ref_points[static_cast<std::size_t>(matches[i].trainIdx)].pt);
    }
    // Maps to_warp's coordinates to ref's. RANSAC counts a pair as an inlier within 3 pixels of
    // reprojection error, so wrong matches among those kept need not spoil the fit; it stops at
    // 2000 rounds or 99.5% confidence.
    const cv::Mat homography = cv::findHomography(from, to, cv::RANSAC, 3.0, cv::noArray(), 2000, 0.995);

    cv::Mat warped;
    // The output has ref's size so that ref's pixels can be copied in at the same positions below.
    cv::warpPerspective(warp_mat, warped, homography, ref_mat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    const cv::Mat full(ref_mat.size(), CV_8UC1, cv::Scalar(255));
    cv::Mat covered;
    cv::warpPerspective(full, covered, homography, ref_mat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    // Where the warped image is missing or blended with the border, ref shows through.
    ref_mat.copyTo(warped, covered != 255);
    return from_bytes(warped, to_warp);
}

// Finds and draws on the 8-bit copy, so the whole image comes back at 8-bit precision, even where
// no keypoint is drawn.
QueltTensor keypoints_on_image(const QueltTensor& input, int max_matches) {
    require_image(input, "keypoints on image");
    const cv::Ptr<cv::ORB> orb = make_orb(max_matches);
    cv::Mat mat = to_cv_mat(as_bytes(input));
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(mat, cv::noArray(), keypoints, descriptors);
    // The colour follows the matrix's channel order, RGB here: 200 red, 200 green, 110 blue.
    // Source and output are the same matrix, so the marks land on the copy and the caller's tensor
    // stays as it was.
    cv::drawKeypoints(mat, keypoints, mat, cv::Scalar(200, 200, 110), cv::DrawMatchesFlags::DEFAULT);
    return from_bytes(mat.clone(), input);
}

// Builds one mask over the rows from all four coordinates and applies it to both inputs, so a pair
// is kept or dropped whole and the rows stay matched.
QueltTensor remove_border_points(const QueltTensor& input_0, const QueltTensor& input_1, int max_w, int max_h,
                                 int border) {
    if (input_0.tensor.dim() != 2 || input_0.tensor.sizes() != input_1.tensor.sizes()) raise_logged("sizes no match");
    // Column 0 is x and column 1 is y; a tensor with fewer than two columns fails in these
    // selects, and further columns are ignored.
    const at::Tensor x0 = input_0.tensor.select(1, 0);
    const at::Tensor y0 = input_0.tensor.select(1, 1);
    const at::Tensor x1 = input_1.tensor.select(1, 0);
    const at::Tensor y1 = input_1.tensor.select(1, 1);
    // 64-bit bounds: max_w - border cannot overflow.
    const std::int64_t low = border;
    const std::int64_t high_x = static_cast<std::int64_t>(max_w) - border;
    const std::int64_t high_y = static_cast<std::int64_t>(max_h) - border;
    // Both comparisons are strict: with max_w 640 and border 10, x values of 10 and 630 are
    // dropped and 11 and 629 kept. A NaN fails both, so its pair goes too.
    const auto inside = [&](const at::Tensor& v, std::int64_t high) { return v.gt(low).logical_and(v.lt(high)); };
    const at::Tensor keep = inside(x0, high_x)
                                .logical_and(inside(x1, high_x))
                                .logical_and(inside(y0, high_y))
                                .logical_and(inside(y1, high_y));
    // A boolean mask as index picks the true rows in order, which makes the row count k depend on
    // the data.
    const c10::List<c10::optional<at::Tensor>> kept({keep});
    const at::Tensor first = at::stack({x0.index(kept), y0.index(kept)}, 1);
    const at::Tensor second = at::stack({x1.index(kept), y1.index(kept)}, 1);
    // Index 0 of the new first dimension holds input_0's points and index 1 input_1's; when no
    // pair survives, the sizes are {2, 0, 2}.
    return QueltTensor(at::stack({first, second}), OrderEnum::HWC, ColorFormatEnum::ARBITRARY_CHANNELS,
                       ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

}  // namespace ml_core
}  // namespace quelt
