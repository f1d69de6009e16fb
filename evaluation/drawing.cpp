// Drawing into images.
#include "evaluation/drawing.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "evaluation/cv_mat.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

QueltTensor write_text(const std::string& text, int width, int height) {
    if (width < 1 || height < 1)
        raise_logged("text image size must be at least 1 x 1, got " + std::to_string(width) + " x " +
                     std::to_string(height));
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::putText(canvas, text, cv::Point(100, 100), cv::FONT_HERSHEY_DUPLEX, 1.0, cv::Scalar(255, 255, 255), 1,
                cv::LINE_8, false);
    return from_cv_mat(canvas.clone(), ColorFormatEnum::RGB).clone();
}

}  // namespace ml_core
}  // namespace quelt
