// Drawing into images: text.
#pragma once

#include <string>

#include "evaluation/quelt_tensor.hpp"

namespace quelt {
namespace ml_core {

// A black 8-bit RGB image of height x width (BCHW, ZERO_TO_255) with `text` written in white,
// Hershey duplex at scale 1, its origin at (100, 100): smaller images show nothing of it.
// Refused: a width or height below 1.
QueltTensor write_text(const std::string& text, int width, int height);

}  // namespace ml_core
}  // namespace quelt
