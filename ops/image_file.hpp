// Image files as the image-file source reads them: the header looked at before any pixel is
// decoded, so that a small file that claims a huge image is refused cheaply, and a file that ends
// before its image data does is refused instead of decoding to a partial image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if QUELT_WITH_EVALUATION
#include <opencv2/core.hpp>
#endif

namespace quelt {

// What an image file's header says, and whether its bytes hold all the data it announces.
struct ImageFileHeader {
    const char* format;  // "PNG", "JPEG", "BMP", "WebP", "PNM", "PFM", "PAM", "TIFF", "Sun raster",
                         // "Radiance HDR", "OpenEXR", "JPEG 2000", "DICOM"
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Bytes the decoder holds beside the decoded colour bytes while it decodes (the pixels as
    // floats, as 4-byte samples, a strip in its stored and RGBA forms); 0 when it needs no more
    // than a row.
    std::int64_t decoder_bytes = 0;
    // Empty when the file's structure is complete; otherwise why it is not ("its JPEG data ends
    // before the end-of-image marker", ...).
    std::string damage{};
};

// The header of a PNG, JPEG, BMP, WebP, PNM, PFM, PAM, TIFF (BigTIFF too), Sun raster, Radiance
// HDR, OpenEXR, JPEG 2000 (codestream or boxes) or DICOM file; none for another form, or a DICOM
// file whose data set is deflated (which the decoder alone judges).
std::optional<ImageFileHeader> read_image_header(const std::vector<char>& bytes);

#if QUELT_WITH_EVALUATION
// The pixels of the file as the image-file source keeps them: decoded in colour (OpenCV's
// IMREAD_COLOR), turned into RGB, as floats from 0 to 1. Refuses, with the path in the text, a
// path that is not a regular file, an image of more than kMaxImagePixels pixels, a read whose
// decoded bytes and float copy together pass the size cap (<quelt/core/size_cap.hpp>), and a
// truncated or damaged file; for the forms read_image_header knows, all of it before decoding.
// An empty matrix when the file cannot be read or decoded.
cv::Mat read_image_file(const std::string& path);
#endif

}  // namespace quelt
