// Whole graphs as a user runs them, from memory the caller holds to the raw memory handed back,
// each beside its anchor in the same run:
// - a cache hit of a graph over a 4K float image, beside hashing that image once (the least a
//   hit needs: the image's identity);
// - one kernel on a 1080p float image (GaussianBlurOp k = 5, DilateOp 5) in through
//   FromRawMemoryOp and out through evaluateToRawMemory, beside the OpenCV call alone on the
//   same planes into an output kept over iterations;
// - a 4K byte image (BHWC, BGR, 0..255) turned into float RGB BCHW 0..1 by four conversion
//   nodes, beside a memcpy of the output's size into a kept buffer.
// Each iteration builds the graph anew over the caller's image and drops the result before the
// next one, as a caller working through the frames of a video does. The last argument of every
// row is the thread count (1, or 0 for the libraries' default of one per core); the memcpy
// rows run on one thread.
//
// The hand-out of a kept 4K result as a caller then uses it, two ways in the same run: the copy
// into a block of the engine's own (what the evaluator hands out), and a copy-on-write mapping
// of the kept bytes (a private mapping of a sealed memory file, which costs nothing until the
// caller touches its pages); the caller drops it, reads all of it, or writes all of it.
#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <ATen/Context.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/row_threads.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/nodes.hpp"

namespace {

using quelt_bench::set_threads;

using namespace quelt;
using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::DeviceEnum;
using ml_core::OrderEnum;
using ml_core::ValueRangeEnum;

// A caller's image: random values, kept for the whole run.
struct Image {
    std::vector<std::int64_t> sizes;
    DataTypeEnum type;
    OrderEnum order;
    ColorFormatEnum color;
    ValueRangeEnum range;
    at::Tensor data;
    std::size_t bytes() const { return data.nbytes(); }
};

const Image& float_bchw(std::int64_t height) {
    static std::map<std::int64_t, Image> images;
    auto found = images.find(height);
    if (found == images.end()) {
        at::manual_seed(11);
        const std::vector<std::int64_t> sizes{1, 3, height, height * 16 / 9};
        found = images
                    .emplace(height, Image{sizes, DataTypeEnum::FLOAT_32, OrderEnum::BCHW, ColorFormatEnum::RGB,
                                           ValueRangeEnum::ZERO_TO_ONE, at::rand(sizes)})
                    .first;
    }
    return found->second;
}

const Image& bytes_4k() {
    static const Image image = [] {
        at::manual_seed(12);
        const std::vector<std::int64_t> sizes{1, 2160, 3840, 3};
        return Image{sizes,
                     DataTypeEnum::QUELT_BYTE,
                     OrderEnum::BHWC,
                     ColorFormatEnum::BGR,
                     ValueRangeEnum::ZERO_TO_255,
                     at::randint(0, 256, sizes, at::kByte)};
    }();
    return image;
}

// The caller's memory object over the image, borrowed. Without a hash the object hashes the
// bytes for their identity, as it does for a caller who gives none.
std::shared_ptr<RawMemoryObject> borrow(const Image& image, bool hash_given) {
    const std::optional<ml_core::QueltHash> hash =
        hash_given ? std::optional<ml_core::QueltHash>(ml_core::QueltHash("the caller's frame")) : std::nullopt;
    return std::make_shared<RawMemoryObject>(image.data.data_ptr(), image.type, image.color, image.sizes, image.order,
                                             image.range, DeviceEnum::CPU, hash, false);
}

std::shared_ptr<ops::BaseOp> handle(NodePtr node) { return std::make_shared<ops::BaseOp>(std::move(node)); }

// Evaluates the graph to raw memory and drops the result.
void evaluate_to_raw_memory(benchmark::State& state, const NodePtr& root) {
    computation_graph::GraphEvaluator evaluator(handle(root));
    auto [code, memory] = evaluator.evaluateToRawMemory();
    if (code != ml_core::ReturnCode::OK || !memory) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(memory.get());
}

void bytes_processed(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// ---- cache hit of a 4K graph (args: threads) ----

NodePtr cached_blur(const Image& image) {
    const NodePtr source = std::make_shared<FromRawMemoryOp>(borrow(image, false));
    const NodePtr blur = std::make_shared<GaussianBlurOp>(source, 5);
    handle(blur)->tag_for_caching(true);
    return blur;
}

void BM_CacheHit4K_Engine(benchmark::State& state) {
    set_threads(state.range(0));
    const Image& image = float_bchw(2160);
    evaluate_to_raw_memory(state, cached_blur(image));  // fills the cache
    for (auto _ : state) evaluate_to_raw_memory(state, cached_blur(image));
    bytes_processed(state, image.bytes());
}

void BM_CacheHit4K_HashInput(benchmark::State& state) {
    set_threads(state.range(0));
    const Image& image = float_bchw(2160);
    for (auto _ : state) {
        ml_core::QueltHash hash;
        ml_core::mixDataIntoHash(image.data.data_ptr(), image.bytes(), hash);
        benchmark::DoNotOptimize(hash);
    }
    bytes_processed(state, image.bytes());
}

// The floor of a cache hit as `evaluateToRawMemory` defines it: the input hashed once, then the
// result copied into memory the caller owns. The engine reuses freed blocks of this size, so the
// copy goes into a kept buffer (fresh pages would cost far more than the copy on this machine).
void BM_CacheHit4K_HashAndCopyOut(benchmark::State& state) {
    set_threads(state.range(0));
    const Image& image = float_bchw(2160);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[image.bytes()]);
    std::memset(copy.get(), 0, image.bytes());
    for (auto _ : state) {
        ml_core::QueltHash hash;
        ml_core::mixDataIntoHash(image.data.data_ptr(), image.bytes(), hash);
        std::memcpy(copy.get(), image.data.data_ptr(), image.bytes());
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    bytes_processed(state, image.bytes());
}

// ---- one kernel on a 1080p float image (args: 0 blur k = 5 / 1 dilate 5, hash given, threads) ----

void BM_OneKernel1080_Engine(benchmark::State& state) {
    set_threads(state.range(2));
    const Image& image = float_bchw(1080);
    const bool hash_given = state.range(1) != 0;
    const auto graph = [&] {
        const NodePtr source = std::make_shared<FromRawMemoryOp>(borrow(image, hash_given));
        return state.range(0) == 0 ? NodePtr(std::make_shared<GaussianBlurOp>(source, 5))
                                   : NodePtr(std::make_shared<DilateOp>(source, 5));
    };
    evaluate_to_raw_memory(state, graph());
    for (auto _ : state) evaluate_to_raw_memory(state, graph());
    bytes_processed(state, image.bytes());
}

// The OpenCV call on each plane, into an output kept over iterations.
void BM_OneKernel1080_OpenCV(benchmark::State& state) {
    set_threads(state.range(1));
    const Image& image = float_bchw(1080);
    const at::Tensor out = at::empty_like(image.data);
    const int rows = static_cast<int>(image.sizes[2]), cols = static_cast<int>(image.sizes[3]);
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, {5, 5});
    const auto run = [&] {
        for (std::size_t c = 0; c < 3; ++c) {
            const cv::Mat from(rows, cols, CV_32F, image.data.data_ptr<float>() + c * plane);
            cv::Mat to(rows, cols, CV_32F, out.data_ptr<float>() + c * plane);
            if (state.range(0) == 0)
                cv::GaussianBlur(from, to, {5, 5}, 0, 0, cv::BORDER_REPLICATE);
            else
                cv::dilate(from, to, window, {-1, -1}, 1, cv::BORDER_REPLICATE);
        }
    };
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(out.data_ptr());
        benchmark::ClobberMemory();
    }
    bytes_processed(state, image.bytes());
}

// ---- 4K bytes -> float RGB BCHW 0..1 from nodes (args: threads) ----

void BM_Convert4K_Engine(benchmark::State& state) {
    set_threads(state.range(0));
    const Image& image = bytes_4k();
    const auto graph = [&] {
        NodePtr root = std::make_shared<FromRawMemoryOp>(borrow(image, false));
        root = std::make_shared<EnsureOrderOp>(root, OrderEnum::BCHW);
        root = std::make_shared<ToColorOp>(root, ColorFormatEnum::RGB);
        root = std::make_shared<ToTypeOp>(root, DataTypeEnum::FLOAT_32);
        return NodePtr(std::make_shared<ToValueRangeOp>(root, ValueRangeEnum::ZERO_TO_ONE));
    };
    evaluate_to_raw_memory(state, graph());
    for (auto _ : state) evaluate_to_raw_memory(state, graph());
    bytes_processed(state, image.bytes() * 4);
}

void BM_Convert4K_MemcpyOutput(benchmark::State& state) {
    const std::size_t bytes = bytes_4k().bytes() * 4;
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    bytes_processed(state, bytes);
}

// ---- the hand-out of a kept 4K result (args: 0 copy / 1 private mapping, caller 0 drops / 1 reads
// / 2 writes) ----

// A kept result in a sealed memory file: nothing can change its bytes while mappings of it live.
struct SealedFile {
    int fd = -1;
    std::size_t bytes = 0;
    explicit SealedFile(const at::Tensor& kept) : bytes(kept.nbytes()) {
        fd = memfd_create("kept result", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
        void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared == MAP_FAILED) return;
        std::memcpy(shared, kept.data_ptr(), bytes);
        munmap(shared, bytes);
        fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    }
    ~SealedFile() {
        if (fd >= 0) close(fd);
    }
};

void BM_HandOut4K(benchmark::State& state) {
    set_threads(0);
    const Image& image = float_bchw(2160);
    const RawMemoryMetadata metadata(image.order, image.type, image.color, image.range, image.sizes,
                                     ml_core::QueltHash("kept"), DeviceEnum::CPU);
    const SealedFile file(image.data);
    if (file.fd < 0) return state.SkipWithError("no memory file");
    const bool mapping = state.range(0) != 0;
    const std::int64_t use = state.range(1);
    const auto use_it = [&](unsigned char* bytes) {
        const std::size_t n = image.bytes();
        if (use == 1) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < n; i += sizeof sum) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                sum += word;
            }
            benchmark::DoNotOptimize(sum);
        } else if (use == 2) {
            std::memset(bytes, 0, n);
        }
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        if (mapping) {
            void* view = mmap(nullptr, file.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
            if (view == MAP_FAILED) return state.SkipWithError("no mapping");
            use_it(static_cast<unsigned char*>(view));
            munmap(view, file.bytes);
        } else {
            auto copy = std::make_shared<RawMemoryObject>(image.data.data_ptr(), metadata, true);
            use_it(static_cast<unsigned char*>(copy->get_data_ptr()));
        }
    }
    bytes_processed(state, image.bytes());
}

void threads(benchmark::internal::Benchmark* b) { b->ArgName("threads")->Arg(1)->Arg(0); }

}  // namespace

#define QUELT_BOUNDARY_ROW(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()

QUELT_BOUNDARY_ROW(BM_CacheHit4K_Engine)->Apply(threads);
QUELT_BOUNDARY_ROW(BM_CacheHit4K_HashInput)->Apply(threads);
QUELT_BOUNDARY_ROW(BM_CacheHit4K_HashAndCopyOut)->Apply(threads);
QUELT_BOUNDARY_ROW(BM_OneKernel1080_Engine)
    ->ArgNames({"dilate", "hash_given", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}});
QUELT_BOUNDARY_ROW(BM_OneKernel1080_OpenCV)->ArgNames({"dilate", "threads"})->ArgsProduct({{0, 1}, {1, 0}});
QUELT_BOUNDARY_ROW(BM_Convert4K_Engine)->Apply(threads);
QUELT_BOUNDARY_ROW(BM_Convert4K_MemcpyOutput);
QUELT_BOUNDARY_ROW(BM_HandOut4K)->ArgNames({"mapping", "caller"})->ArgsProduct({{0, 1}, {0, 1, 2}});

BENCHMARK_MAIN();
