// depth_demo end to end: the program, with its payload file, is copied into a folder of its
// own and run from another current folder on a rendered corridor whose depth is known.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

namespace fs = std::filesystem;

// A corridor 2 m wide and 2.4 m high seen from its middle, 1.2 m above the floor, looking
// along it to the end wall 6 m away. The camera is a pinhole with the focal length 0.8 x the
// image width; `depth` gives the distance along the viewing axis of what a pixel sees, for an
// image of any size over the same field of view.
class Corridor {
public:
    static constexpr double kHalfWidth = 1.0, kEyeHeight = 1.2, kLength = 6.0;

    // What the ray through normalised image point (x, y) (y grows downwards) hits: the depth,
    // the surface (0 end wall, 1/2 right/left wall, 3 floor, 4 ceiling) and two coordinates on it.
    struct Hit {
        double z;
        int surface;
        double u, v;
    };
    static Hit trace(double x, double y) {
        Hit hit{kLength, 0, x * kLength, y * kLength};
        if (x > 1e-9 && kHalfWidth / x < hit.z) hit = {kHalfWidth / x, 1, kHalfWidth / x, y / x};
        if (x < -1e-9 && -kHalfWidth / x < hit.z) hit = {-kHalfWidth / x, 2, -kHalfWidth / x, -y / x};
        if (y > 1e-9 && kEyeHeight / y < hit.z) hit = {kEyeHeight / y, 3, x * kEyeHeight / y, kEyeHeight / y};
        if (y < -1e-9 && -kEyeHeight / y < hit.z) hit = {-kEyeHeight / y, 4, -x * kEyeHeight / y, -kEyeHeight / y};
        return hit;
    }

    // Pixel (row, col) of a rows x cols image as a normalised image point.
    static cv::Point2d point(int row, int col, int rows, int cols) {
        const double focal = 0.8 * cols;
        return {(col + 0.5 - cols / 2.0) / focal, (row + 0.5 - rows / 2.0) / focal};
    }

    // An 8-bit BGR picture: a chequered end wall and floor, plain walls with door frames every
    // 1.5 m, a ceiling with light bands, all dimmer with distance.
    static cv::Mat render(int rows, int cols) {
        cv::Mat image(rows, cols, CV_8UC3);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const cv::Point2d p = point(r, c, rows, cols);
                const Hit hit = trace(p.x, p.y);
                cv::Vec3d bgr;
                double pattern;
                switch (hit.surface) {
                    case 0:
                        bgr = {0.55, 0.65, 0.75};
                        pattern = std::fmod(std::floor(hit.u * 2) + std::floor(hit.v * 2) + 100, 2.0);
                        break;
                    case 1:
                    case 2:
                        bgr = {0.75, 0.8, 0.85};
                        pattern = std::fmod(hit.u, 1.5) < 0.08 ? 0 : 1;
                        break;
                    case 3:
                        bgr = {0.35, 0.45, 0.6};
                        pattern = std::fmod(std::floor(hit.u * 2 + 10) + std::floor(hit.v * 2), 2.0);
                        break;
                    default:
                        bgr = {0.9, 0.9, 0.9};
                        pattern = std::fmod(hit.v, 1.0) < 0.1 ? 0.3 : 1;
                        break;
                }
                const double shade = (0.7 + 0.3 * pattern) / (1.0 + 0.15 * hit.z);
                for (int k = 0; k < 3; ++k)
                    image.at<cv::Vec3b>(r, c)[k] = cv::saturate_cast<std::uint8_t>(255 * bgr[k] * shade);
            }
        }
        return image;
    }

    static double depth(int row, int col, int rows, int cols) {
        const cv::Point2d p = point(row, col, rows, cols);
        return trace(p.x, p.y).z;
    }
};

// Ranks with ties sharing their mean rank.
std::vector<double> ranks(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(values.size());
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start;
        while (end + 1 < order.size() && values[order[end + 1]] == values[order[start]]) ++end;
        for (std::size_t k = start; k <= end; ++k) rank[order[k]] = (start + end) / 2.0;
        start = end + 1;
    }
    return rank;
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    const double mean = (ra.size() - 1) / 2.0;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < ra.size(); ++i) {
        ab += (ra[i] - mean) * (rb[i] - mean);
        aa += (ra[i] - mean) * (ra[i] - mean);
        bb += (rb[i] - mean) * (rb[i] - mean);
    }
    return ab / std::sqrt(aa * bb);
}

TEST(Spearman, RanksTiesAndOrderNotValues) {
    EXPECT_DOUBLE_EQ(spearman({1, 2, 3, 4}, {10, 20, 300, 4000}), 1.0);
    EXPECT_DOUBLE_EQ(spearman({1, 2, 3, 4}, {4, 3, 2, 1}), -1.0);
    EXPECT_NEAR(spearman({1, 2, 3, 4}, {1, 1, 2, 2}), 0.894427, 1e-6);
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    int status;
    std::string output;
};

class DepthDemo : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quelt_depth_demo_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        program_dir_ = root_ / "program";
        elsewhere_ = root_ / "elsewhere";
        fs::create_directories(program_dir_);
        fs::create_directories(elsewhere_);
        fs::copy_file(QUELT_DEPTH_DEMO, program_dir_ / "depth_demo");
        fs::copy_file(QUELT_DEPTH_DEMO_PAYLOAD, program_dir_ / "fastdepth.bin");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the copy from the other folder, with the standard and error output captured.
    Outcome run() const {
        const fs::path log = root_ / "output.txt";
        const std::string command = "cd '" + elsewhere_.string() + "' && '" + (program_dir_ / "depth_demo").string() +
                                    "' > '" + log.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(log)};
    }

    fs::path root_, program_dir_, elsewhere_;
};

TEST_F(DepthDemo, GivesTheDepthOrderOfARenderedCorridorBesideTheProgramTwiceAlike) {
    ASSERT_TRUE(cv::imwrite((program_dir_ / "imageh.png").string(), Corridor::render(480, 640)));
    const fs::path output = program_dir_ / "depthh.png";
    {
        std::ofstream stale(output);
        stale << "an earlier result";
    }

    const Outcome first = run();
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_FALSE(fs::exists(elsewhere_ / "depthh.png"));
    const cv::Mat map = cv::imread(output.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(map.empty()) << "depthh.png was not replaced by an image";
    ASSERT_EQ(map.type(), CV_8UC1);
    ASSERT_EQ(map.rows, 700);
    ASSERT_EQ(map.cols, 1288);
    double lowest = 0, highest = 0;
    cv::minMaxLoc(map, &lowest, &highest);
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, 255);

    // Normalised depth: nearer is darker. Every second pixel of every second row.
    std::vector<double> truth, predicted;
    for (int r = 0; r < map.rows; r += 2) {
        for (int c = 0; c < map.cols; c += 2) {
            truth.push_back(Corridor::depth(r, c, map.rows, map.cols));
            predicted.push_back(map.at<std::uint8_t>(r, c));
        }
    }
    const double rho = spearman(truth, predicted);
    std::cout << "rank correlation with the true depth: " << rho << "\n";
    EXPECT_GE(rho, 0.6);

    const std::string first_bytes = read_bytes(output);
    const Outcome second = run();
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(read_bytes(output), first_bytes) << "a second run on the same input wrote another depth map";
}

// A copy of samples/depth_demo configured outside the tree finds everything it needs in the
// installed package (find_package(quelt)); the program it builds gives the same depth map as
// the one built in the tree.
TEST_F(DepthDemo, BuildsOutsideTheTreeFromTheInstalledPackage) {
    const fs::path outside = root_ / "outside";
    const fs::path log = root_ / "outside.txt";
    const std::string command = std::string("'") + QUELT_BUILD_OUTSIDE + "' '" + QUELT_BUILD_DIR + "' '" +
                                QUELT_SOURCE_DIR + "' '" + QUELT_DEPS_DIR + "' '" + outside.string() + "' > '" +
                                log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_bytes(log);
    EXPECT_TRUE(fs::exists(outside / "build" / "fastdepth.bin"));

    ASSERT_TRUE(cv::imwrite((program_dir_ / "imageh.png").string(), Corridor::render(240, 320)));
    const Outcome in_tree = run();
    ASSERT_EQ(in_tree.status, 0) << in_tree.output;
    const std::string in_tree_map = read_bytes(program_dir_ / "depthh.png");

    fs::remove(program_dir_ / "depthh.png");
    fs::copy_file(outside / "build" / "depth_demo", program_dir_ / "depth_demo", fs::copy_options::overwrite_existing);
    fs::copy_file(outside / "build" / "fastdepth.bin", program_dir_ / "fastdepth.bin",
                  fs::copy_options::overwrite_existing);
    const Outcome copied = run();
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(copied.output, "");
    EXPECT_EQ(read_bytes(program_dir_ / "depthh.png"), in_tree_map);
}

TEST_F(DepthDemo, AMissingInputIsAnErrorThatNamesTheFile) {
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("depth_demo: error: cannot read the image \"" +
                                  (program_dir_ / "imageh.png").string() + "\""),
              std::string::npos)
        << outcome.output;
    EXPECT_FALSE(fs::exists(program_dir_ / "depthh.png"));
}

}  // namespace
