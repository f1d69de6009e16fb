// The hash of one typical node whose children are hashed already, against the same mixing
// done directly with the hash primitives, type name included.
#include <benchmark/benchmark.h>

#include <memory>

#include "quelt/ops/nodes.hpp"

namespace {

using quelt::ml_core::QueltHash;

const quelt::NodePtr kInput = std::make_shared<quelt::FromIntOp>(1);
const quelt::NodePtr kAddend = std::make_shared<quelt::FromIntOp>(2);
// An image source: the resizing node needs a tensor input to be built.
const quelt::NodePtr kImage = std::make_shared<quelt::ZerosOp>(
    quelt::Int64List{1, 3, 480, 640}, quelt::ml_core::OrderEnum::BCHW, quelt::ml_core::DeviceEnum::CPU,
    quelt::ml_core::DataTypeEnum::FLOAT_32, quelt::ml_core::ColorFormatEnum::RGB);

// Hashes a node again and again, its children's hashes already cached.
void hash_node(benchmark::State& state, const quelt::NodePtr& node) {
    for (const auto& child : node->get_children()) child->hash();
    for (auto _ : state) {
        node->hash_cached = false;
        benchmark::DoNotOptimize(node->hash());
    }
}

// AddOp over two nodes: type name, two child hashes.
void BM_NodeHash_AddOp(benchmark::State& state) { hash_node(state, std::make_shared<quelt::AddOp>(kInput, kAddend)); }
BENCHMARK(BM_NodeHash_AddOp);

// Interpolate2DOp: a node and five plain parameters.
void BM_NodeHash_Interpolate2DOp(benchmark::State& state) {
    hash_node(state, std::make_shared<quelt::Interpolate2DOp>(kImage, 224, 416, quelt::ml_core::Interpolation::BILINEAR,
                                                              false, true));
}
BENCHMARK(BM_NodeHash_Interpolate2DOp);

// The same AddOp hash mixed directly, the type name text mixed every time.
void BM_DirectMix_AddOp(benchmark::State& state) {
    const QueltHash input = kInput->hash();
    const QueltHash addend = kAddend->hash();
    for (auto _ : state) {
        QueltHash accumulator(0, 0, 0, 0);
        QueltHash::mix_string_into_hash(accumulator, "class quelt::AddOp");
        input.mix_into_hash(accumulator);
        addend.mix_into_hash(accumulator);
        benchmark::DoNotOptimize(accumulator);
    }
}
BENCHMARK(BM_DirectMix_AddOp);

}  // namespace

BENCHMARK_MAIN();
