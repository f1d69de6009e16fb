// The debugging view of a tensor: its sizes and extreme values in the log, and each
// batch element in a window. Without a display the window is skipped with a warning, so a
// debugging node or a model run that asks for plots never stops a headless process.
#include <ATen/core/Tensor.h>
#include <ATen/core/Formatting.h>

#include <cstdlib>
#include <sstream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "tensor/cv_mat.hpp"
#include "tensor/quelt_tensor.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

bool has_display() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

void print_tensor_stats(at::Tensor tensor) {
    // Plots are asked for: they show at the default level (warning).
    if (!Logging::logger.logging_at(Logging::kWarning)) return;
    std::ostringstream text;
    text << int_list_text(get_sizes(tensor));
    if (tensor.numel() > 0) {
        at::print(text << "\nmin: ", tensor.clone().min(), 80);
        at::print(text << "\nmax: ", tensor.clone().max(), 80);
    }
    Logging::logger.log(Logging::kWarning, "{}", text.str());
}

void display_tensor(QueltTensor value, std::string name, int delay) {
    const std::int64_t channels = value.tensor.size(1);
    if (channels != 3 && channels != 1 && channels != 4) {
        Logging::logger.log(Logging::kDebug, "can't display {} channels", channels);
        return;
    }
    Logging::logger.log(Logging::kInfo, "tensor type {}", enum_name(get_data_type(value.tensor)));
    QueltTensor shown = value;
    if (shown.color_format == ColorFormatEnum::A || shown.get_n_channels() == 1)
        shown = shown.repeat({1, 3, 1, 1}, std::nullopt);
    if (shown.color_format == ColorFormatEnum::ARGB || shown.color_format == ColorFormatEnum::BRG)
        shown = shown.to_color_format(ColorFormatEnum::RGB);
    Logging::logger.log(Logging::kInfo, "tensor type {}", enum_name(get_data_type(shown.tensor)));
    cv::Mat mat = to_cv_mat(shown);
    cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
    if (!has_display()) {
        Logging::logger.log(Logging::kWarning, "no display to show {} on, window skipped", name);
        return;
    }
    try {
        cv::namedWindow(name, cv::WINDOW_NORMAL);
        cv::imshow(name, mat);
        cv::waitKey(delay);
        cv::destroyWindow(name);
    } catch (const std::exception& error) {
        Logging::logger.log(Logging::kError, "{}", error.what());
    }
}

void QueltTensor::plot(const std::string& name, int delay) const {
    Logging::logger.log(Logging::kInfo, "----- tensor plot -----");
    print_tensor_stats(tensor);
    QueltTensor batched;
    bool plottable = true;
    try {
        batched = to_order(OrderEnum::BCHW);
    } catch (const std::exception&) {
        plottable = false;  // the conversion has logged why
    }
    if (!plottable || batched.tensor.dim() != 4) {
        Logging::logger.log(Logging::kWarning, "can't plot tensor, only log basic info");
        return;
    }
    for (std::int64_t i = 0; i < batched.tensor.size(0); ++i) {
        QueltTensor element = batched;
        element.tensor = batched.tensor.slice(0, i, i + 1);
        display_tensor(element, name, delay);
    }
}

}  // namespace ml_core
}  // namespace quelt
