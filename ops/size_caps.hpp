// Caps on sizes that graphs give the operations, checked before anything is allocated.
#pragma once

namespace quelt {

// The most entries per axis of a 3-D lookup table (LutCubeOp, SaveLUTCubeOp): 256^3 entries of
// three floats are 192 MiB, above any table in use (17, 33 and 65 are the usual sizes).
constexpr int kMaxLutCubeSize = 256;

// The most pixels of an image file (FromImageFileOp): 16384 x 8192, whose float copy with four
// channels takes 2 GiB. OpenCV 4.6 offers no look at an image's size before it decodes it, and
// its own limits (OPENCV_IO_MAX_IMAGE_*) are read once when the library loads, before any caller
// could set them; so the engine reads the header of the forms it knows itself (ops/image_file.hpp)
// and checks the cap before decoding. A form it does not know is checked after the decode, before
// any copy.
// Below this cap, the bytes the read takes are counted against the size cap as well
// (read_image_file).
constexpr long long kMaxImagePixels = 1LL << 27;

}  // namespace quelt
