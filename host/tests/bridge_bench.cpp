// Figures for the bridge's largest answer: a listing of 100,000 files (about
// 7 MB of JSON) made into the script that settles list_files, next to a
// plain copy of the same bytes as the reference.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/codec.hpp"
#include "corvane_sync_server/data.hpp"

namespace {

const std::string& listing() {
    static const std::string json = [] {
        std::vector<corvane_sync_server::data::FileInfo> files;
        for (int i = 0; i < 100'000; ++i) {
            files.push_back({"Artist " + std::to_string(i % 700) + "/Album " + std::to_string(i % 13) + "/" +
                                 (i % 10 == 0 ? "Don't Stop " : "Track ") + std::to_string(i) + ".flac",
                             static_cast<std::uint64_t>(i) * 1000, 1'700'000'000'000ULL});
        }
        return corvane_sync_server::data::to_json(files);
    }();
    return json;
}

void BM_copy_reference(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = listing();
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing().size()));
}

void BM_settle_script(benchmark::State& state) {
    for (auto _ : state) {
        std::string script = corvane_sync::core::codec::settle_script(7, true, listing());
        benchmark::DoNotOptimize(script.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing().size()));
    state.counters["json_bytes"] = static_cast<double>(listing().size());
}

BENCHMARK(BM_copy_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_settle_script)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
