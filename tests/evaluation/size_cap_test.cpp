// The size cap on one node's memory: a node above it is refused before it runs, with a text that
// names the operation, the sizes and the cap; the cap can be set for the process; its default
// fits the memory the process can use.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "tests/core/refusal.hpp"
#include "tests/ops/image_file_bytes.hpp"
#include "tests/temp_folder.hpp"

namespace {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::ReturnCode;
using quelt::computation_graph::GraphEvaluator;
using Sizes = std::vector<std::int64_t>;
using quelt::test::codestream;
using quelt::test::dicom;
using quelt::test::HeaderBytes;
using quelt::test::jp2;
using quelt::test::openexr;
using quelt::test::tiff_header;

// Sets the process's cap for the life of the object, then restores the default.
struct CapFor {
    explicit CapFor(std::int64_t bytes) { quelt::set_result_size_cap(bytes); }
    ~CapFor() { quelt::set_result_size_cap(0); }
};

ops::OpHandle zeros(Sizes sizes, DataTypeEnum type = DataTypeEnum::FLOAT_32) {
    return std::make_shared<ops::ZerosOp>(std::move(sizes), OrderEnum::BCHW, DeviceEnum::CPU, type,
                                          ColorFormatEnum::RGB);
}

// The text of the refusal that evaluating `root` to raw memory raises; empty when none.
std::string refusal(const ops::OpHandle& root) {
    GraphEvaluator evaluator(root);
    try {
        evaluator.evaluateToRawMemory();
    } catch (const ml_core::MessageToUserException& error) {
        return error.what();
    }
    return "";
}

TEST(SizeCap, ANodeAboveTheCapIsRefusedWithItsSizesAndTheCap) {
    struct Case {
        const char* name;
        std::function<ops::OpHandle()> graph;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an inner node's result",
         [] {
             return std::make_shared<ops::AddOp>(zeros({1, 1, 1024, 1024}), 1.0);
         },
         "ZerosOp needs 4194304 bytes, more than the size cap of 1048576 bytes: 4194304 for its result "
         "[1, 1, 1024, 1024] FLOAT_32"},
        {"the root's result with the copy handed out",
         [] {
             return zeros({1, 1, 512, 512});
         },
         "ZerosOp needs 2097152 bytes, more than the size cap of 1048576 bytes: 1048576 for its result "
         "[1, 1, 512, 512] FLOAT_32, 1048576 for the copy handed out"},
        {"a blur's taps",
         [] {
             return std::make_shared<ops::AddOp>(std::make_shared<ops::GaussianBlurOp>(zeros({1, 3, 8, 8}), 1001), 1.0);
         },
         "GaussianBlurOp needs 4064912 bytes, more than the size cap of 1048576 bytes: 768 for its result "
         "[1, 3, 8, 8] FLOAT_32, 4064144 of working memory"},
        {"a byte image resized in floats",
         [] {
             return std::make_shared<ops::Interpolate2DOp>(zeros({1, 3, 8, 8}, DataTypeEnum::QUELT_BYTE), 256, 256,
                                                           ml_core::Interpolation::BILINEAR, false, false);
         },
         "Interpolate2DOp needs 1180416 bytes, more than the size cap of 1048576 bytes: 196608 for its result "
         "[1, 3, 256, 256] QUELT_BYTE, 787200 of working memory, 196608 for the copy handed out"},
        {"a text canvas", [] { return std::make_shared<ops::WriteTextOp>("a", 400, 200); },
         "WriteTextOp needs 1200000 bytes, more than the size cap of 1048576 bytes: 240000 for its result "
         "[1, 3, 200, 400] QUELT_BYTE, 720000 of working memory, 240000 for the copy handed out"},
    };
    const CapFor cap(1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quelt::Logging::CaptureLog log;
        EXPECT_EQ(refusal(c.graph()), c.text);
        EXPECT_TRUE(log.contains(c.text, spdlog::level::err));
    }
}

// The refused node has not run; with the cap raised, the same evaluator runs it. A result and its
// copy of exactly the cap pass.
TEST(SizeCap, ARefusedNodeRunsOnceTheCapAllowsIt) {
    const ops::OpHandle root = zeros({1, 1, 256, 256});
    GraphEvaluator evaluator(root);
    {
        const CapFor cap(2 * 262144 - 1);
        EXPECT_THROW(evaluator.evaluateToRawMemory(), ml_core::MessageToUserException);
        EXPECT_EQ(std::dynamic_pointer_cast<quelt::NodeOp>(root->node)->result, nullptr);
    }
    const CapFor cap(2 * 262144);
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ReturnCode::OK);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->get_memory_size(), 262144);
}

TEST(SizeCap, TheSetterTakesBytesAndZeroOrLessRestoresTheDefault) {
    const std::int64_t fallback = quelt::default_result_size_cap();
    EXPECT_EQ(quelt::result_size_cap(), fallback);
    for (const std::int64_t bytes : {std::int64_t{12345}, std::int64_t{1} << 40}) {
        quelt::set_result_size_cap(bytes);
        EXPECT_EQ(quelt::result_size_cap(), bytes);
    }
    for (const std::int64_t restore : {std::int64_t{0}, std::int64_t{-5}}) {
        quelt::set_result_size_cap(1000);
        quelt::set_result_size_cap(restore);
        EXPECT_EQ(quelt::result_size_cap(), fallback);
    }
}

// Reading an image file holds its decoded colour bytes and their float copy at once, and before
// them whatever the decoder holds beside the decoded bytes (two float copies for a colour PFM
// file, a 4-byte integer per sample for JPEG 2000): a file whose read would pass the cap is
// refused while the node is built, from its header. A read of exactly the cap passes, and gives
// the pixels OpenCV decodes. OpenCV decodes OpenEXR only when told so before its first use of
// the form in the process (no other test here reads it).
TEST(SizeCap, AnImageFileWhoseReadWouldPassTheCapIsRefusedWhenTheNodeIsBuilt) {
    ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
    struct Form {
        const char* extension;
        int type;
        std::int64_t read;
        std::string parts;
        std::string bytes;  // the file, when OpenCV does not write the form
    };
    // 100 x 80 pixels: 24000 decoded bytes, 96000 for their float copy.
    const std::string usual = "24000 for the decoded pixels, 96000 for their float copy";
    cv::Mat samples(1, 100 * 80 * 3, CV_8UC1);
    cv::randu(samples, 0, 256);
    const std::string grey(samples.ptr<char>(), 100 * 80);
    const std::string colour(samples.ptr<char>(), 100 * 80 * 3);
    const std::vector<Form> forms = {
        {".png", CV_8UC3, 120000, usual},
        {".jpg", CV_8UC3, 120000, usual},
        {".webp", CV_8UC3, 120000, usual},
        {".ras", CV_8UC3, 120000, usual},
        {".tif", CV_8UC3, 120000, usual},
        {".tif", CV_16UC4, 120000, usual},
        {".hdr", CV_8UC3, 120000, usual},
        {".exr", CV_32FC3, 120000, usual},
        {".pam", CV_8UC3, 120000, usual},
        {".pfm", CV_8UC3, 216000,
         "24000 for the decoded pixels, 192000 for the decoder's wider copy of them (freed before their float copy "
         "of 96000 is made)"},
        {".jp2", CV_8UC3, 120000, usual},
        {".jp2", CV_8UC4, 152000,
         "24000 for the decoded pixels, 128000 for the decoder's wider copy of them (freed before their float copy "
         "of 96000 is made)"},
        {".dcm", CV_8UC1, 120000, usual, dicom(80, 100, 1, grey)},
        {".dcm", CV_8UC3, 120000, usual, dicom(80, 100, 3, colour)},
        {".dcm", CV_8UC1, 120000, usual, dicom(80, 100, 1, grey, "1.2.840.10008.1.2")},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(std::string(form.extension) + " of type " + std::to_string(form.type));
        cv::Mat picture(80, 100, form.type);
        cv::randu(picture, 0, CV_MAT_DEPTH(form.type) == CV_32F ? 1 : 256);
        const std::string path = quelt::test::temp_folder() + "picture" + form.extension;
        if (form.bytes.empty())
            ASSERT_TRUE(cv::imwrite(path, picture));
        else
            std::ofstream(path, std::ios::binary | std::ios::trunc) << form.bytes;
        {
            const CapFor cap(form.read - 1);
            const std::vector<std::string> logged = quelt_test::expect_refusal<ml_core::MessageToUserException>(
                [&] { ops::FromImageFileOp node(path); }, "FromImageFileOp needs " + std::to_string(form.read) +
                                                              " bytes to read image file \"" + path +
                                                              "\" of 100 x 80 pixels, more than the size cap of " +
                                                              std::to_string(form.read - 1) + " bytes: " + form.parts);
            EXPECT_EQ(logged.size(), 1u);
        }
        const CapFor cap(form.read);
        const ops::OpHandle node = std::make_shared<ops::FromImageFileOp>(path);
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        cv::Mat expected;
        cv::cvtColor(decoded, expected, cv::COLOR_BGR2RGB);
        expected.convertTo(expected, CV_32F, 1.0 / 255.0);
        const cv::Mat& kept = std::dynamic_pointer_cast<quelt::FromImageFileOp>(node->node)->params.mat.value;
        ASSERT_EQ(kept.type(), CV_32FC3);
        EXPECT_EQ(cv::norm(kept, expected, cv::NORM_INF), 0.0);
    }
}

// A file of a header alone that declares 11584 x 11584 pixels (just under the pixel cap) is
// refused by the size cap with the sizes of its header: had it been decoded first, the missing
// image data would have failed the read instead. Headers of absurd sizes give the pixel cap's
// refusal, with the sizes as declared (held at 2^40 past it), never an overflow.
TEST(SizeCap, AHeaderAloneThatDeclaresAHugeImageIsRefusedBeforeDecoding) {
    const std::string usual = "402567168 for the decoded pixels, 1610268672 for their float copy";
    const std::string usual_total = "2012835840";
    struct Form {
        const char* name;
        std::string bytes;
        std::string sizes;
        std::string total;
        std::string parts;
    };
    const std::string pfm_parts =
        "402567168 for the decoded pixels, 3220537344 for the decoder's wider copy of them (freed before their "
        "float copy of 1610268672 is made)";
    const std::vector<Form> forms = {
        {"TIFF, little-endian", tiff_header(false, false, 11584, 11584), "11584 x 11584", usual_total, usual},
        {"TIFF, big-endian", tiff_header(true, false, 11584, 11584), "11584 x 11584", usual_total, usual},
        {"BigTIFF", tiff_header(false, true, 11584, 11584), "11584 x 11584", usual_total, usual},
        {"Sun raster", HeaderBytes().be(0x59a66a95, 4).be(11584, 4).be(11584, 4).be(24, 4).be(0, 16).bytes,
         "11584 x 11584", usual_total, usual},
        {"Radiance HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 11584 +X 11584\n", "11584 x 11584", usual_total,
         usual},
        {"Radiance HDR, columns first", "#?RGBE\n\n+X 12000 -Y 11000\n", "12000 x 11000", "1980000000",
         "396000000 for the decoded pixels, 1584000000 for their float copy"},
        {"OpenEXR", openexr(-5, 10, 11578, 11593), "11584 x 11584", usual_total, usual},
        {"JPEG 2000 codestream", codestream(11584, 11584, 3), "11584 x 11584", usual_total, usual},
        {"JPEG 2000 boxes, four components", jp2(11584, 11584, 4), "11584 x 11584", "2549592064",
         "402567168 for the decoded pixels, 2147024896 for the decoder's wider copy of them (freed before their "
         "float copy of 1610268672 is made)"},
        {"PFM, colour", "PF\n11584 11584\n-1.0\n", "11584 x 11584", "3623104512", pfm_parts},
        {"PFM, grey", "Pf\n11584 11584\n-1.0\n", "11584 x 11584", usual_total, usual},
        {"PAM", "P7\nWIDTH 11584\n# a comment\nHEIGHT 11584\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
         "11584 x 11584", usual_total, usual},
        {"DICOM", dicom(11584, 11584, 3, ""), "11584 x 11584", usual_total, usual},
        {"DICOM, implicit representations", dicom(11584, 11584, 1, "", "1.2.840.10008.1.2"), "11584 x 11584",
         usual_total, usual},
    };
    const CapFor cap(std::int64_t{1} << 30);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string path = quelt::test::temp_folder() + "header_alone";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << form.bytes;
        quelt_test::expect_refusal<ml_core::MessageToUserException>(
            [&] { ops::FromImageFileOp node(path); },
            "FromImageFileOp needs " + form.total + " bytes to read image file \"" + path + "\" of " + form.sizes +
                " pixels, more than the size cap of 1073741824 bytes: " + form.parts);
    }
    const std::vector<std::pair<std::string, std::string>> absurd = {
        {tiff_header(false, true, ~std::uint64_t{0}, 0xFFFFFFFF), "1099511627776 x 4294967295"},
        {codestream(0xFFFFFFFF, 0xFFFFFFFF, 16384), "4294967295 x 4294967295"},
        {openexr(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), "4294967296 x 4294967296"},
        {"PF\n99999999999999999999 3\n1\n", "1099511627776 x 3"},
        {dicom(65535, 65535, 3, ""), "65535 x 65535"},
    };
    for (const auto& [bytes, sizes] : absurd) {
        SCOPED_TRACE(sizes);
        const std::string path = quelt::test::temp_folder() + "absurd";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        quelt_test::expect_refusal<ml_core::QueltError>(
            [&] { ops::FromImageFileOp node(path); },
            "image file \"" + path + "\" has " + sizes + " pixels, more than the 134217728 an image may have");
    }
}

// Physical memory as the kernel reports it, in bytes.
std::int64_t memory_total() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    while (meminfo >> key >> kib)
        if (key == "MemTotal:") return kib * 1024;
    return 0;
}

// A quarter of physical memory, or of the address-space limit when that is lower (in a child,
// which sets the limit).
TEST(SizeCap, TheDefaultIsAQuarterOfTheMemoryTheProcessCanUse) {
    const std::int64_t physical = memory_total();
    ASSERT_GT(physical, 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) EXPECT_EQ(quelt::default_result_size_cap(), physical / 4);
    const std::int64_t address_space = std::int64_t{3} << 30;
    const pid_t child = fork();
    if (child == 0) {
        const rlimit lower{static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
        const bool limited = setrlimit(RLIMIT_AS, &lower) == 0;
        const std::int64_t expected = std::min(physical, address_space) / 4;
        _exit(limited && quelt::default_result_size_cap() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
