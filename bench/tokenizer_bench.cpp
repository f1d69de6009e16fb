// Tokenizers: the engine library's load cost before any text is tokenized, the first use of
// each tokenizer, and single-thread throughput on one long text. The SentencePiece encoder is
// measured side by side with a direct call of the SentencePiece library on the same model; the
// JS reference encoders of the CLIP and WordPiece vocabularies are measured by
// tokenizer_reference_throughput.cjs (node) on the same text.
#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "inference/tokenizer/tokenizers.hpp"

namespace {

std::string run(const std::string& command) {
    std::array<char, 4096> buffer{};
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

// The long text of the throughput runs (also read by the node script).
const std::string& long_text() {
    static const std::string text = [] {
        std::ifstream in(QUELT_BENCH_TEXT);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

// Runs the probe in fresh processes; gives the mean of "load_ms load_rss_kb first_ms first_rss_kb".
bool probe(benchmark::State& state, bool own, int kind, std::array<double, 4>& mean) {
    const std::string probe = QUELT_LOAD_PROBE, engine = QUELT_ENGINE_PATH;
    std::string deps;
    std::istringstream listed(own ? run(probe + " list " + engine) : std::string());
    for (std::string line; std::getline(listed, line);) deps += " " + line;
    mean.fill(0);
    int n = 0;
    for (auto _ : state) {
        double a, c;
        long b, d;
        const auto out = run(probe + " measure " + engine + " " + std::to_string(kind) + deps);
        if (std::sscanf(out.c_str(), "%lf %ld %lf %ld", &a, &b, &c, &d) != 4) {
            state.SkipWithError("probe failed");
            return false;
        }
        mean[0] += a;
        mean[1] += b / 1024.0;
        mean[2] += c;
        mean[3] += d / 1024.0;
        ++n;
    }
    for (auto& m : mean) m /= n;
    return true;
}

// Cost of loading the engine in a fresh process, and of building every tokenizer afterwards:
// with own = 1 the engine's dependencies (libtorch, OpenCV, ...) are loaded first, so the load
// figures are the engine's own; with 0 they include the dependencies.
void BM_EngineLoad(benchmark::State& state) {
    std::array<double, 4> m{};
    if (!probe(state, state.range(0) != 0, -1, m)) return;
    state.counters["load_ms"] = m[0];
    state.counters["load_rss_MB"] = m[1];
    state.counters["first_use_all_ms"] = m[2];
    state.counters["first_use_all_rss_MB"] = m[3];
}
BENCHMARK(BM_EngineLoad)->ArgName("own")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

// First text of one tokenizer kind in a fresh process: what building that tokenizer costs.
void BM_FirstUse(benchmark::State& state) {
    std::array<double, 4> m{};
    if (!probe(state, true, static_cast<int>(state.range(0)), m)) return;
    state.counters["first_use_ms"] = m[2];
    state.counters["first_use_rss_MB"] = m[3];
}
BENCHMARK(BM_FirstUse)->ArgName("kind")->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);

template <class Encode>
void throughput(benchmark::State& state, Encode encode) {
    const auto& text = long_text();
    size_t tokens = encode(text);  // first use outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(tokens = encode(text));
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void BM_ClipEncode(benchmark::State& state) {
    throughput(state, [](const std::string& t) { return tokenizer::clip_encoder().encode(t).size(); });
}
BENCHMARK(BM_ClipEncode)->Unit(benchmark::kMillisecond);

void BM_WordPieceEncode(benchmark::State& state) {
    throughput(state, [](const std::string& t) { return tokenizer::wordpiece_encode(t).size(); });
}
BENCHMARK(BM_WordPieceEncode)->Unit(benchmark::kMillisecond);

void BM_ChatTemplateEncode(benchmark::State& state) {
    throughput(state, [](const std::string& t) {
        return tokenizer::chat_template_ids(tokenizer::sentencepiece_processor(), t).size();
    });
}
BENCHMARK(BM_ChatTemplateEncode)->Unit(benchmark::kMillisecond);

// The SentencePiece library called directly on the same model and prompt.
void BM_SentencePieceDirect(benchmark::State& state) {
    sentencepiece::SentencePieceProcessor sp;
    std::ifstream in(QUELT_SPM_MODEL, std::ios::binary);
    std::stringstream model;
    model << in.rdbuf();
    if (!sp.LoadFromSerializedProto(model.str()).ok()) {
        state.SkipWithError("cannot load the model");
        return;
    }
    const std::string prompt = std::string(tokenizer::kChatPrefix) + long_text() + tokenizer::kChatSuffix;
    throughput(state, [&](const std::string&) {
        std::vector<int> ids;
        sp.Encode(prompt, &ids).IgnoreError();
        return ids.size() + 1;
    });
}
BENCHMARK(BM_SentencePieceDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
