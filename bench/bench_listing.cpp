// One-level listing of the 45,000-entry Flat folder (20,000 folders, 20,000
// videos, 5,000 other files) against `ls` on the same folder.
#include <benchmark/benchmark.h>

#include "bench_trees.h"
#include "library.h"

namespace {

void BM_ListFolder_Flat(benchmark::State& state) {
    const std::string dir = bench_trees::flat_folder();
    if (dir.empty()) return state.SkipWithError("no tree");
    std::size_t n = 0;
    for (auto _ : state) {
        const library::FolderListing l = library::list_folder(dir);
        n = l.folders.size() + l.files.size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_ListFolder_Flat)->Unit(benchmark::kMillisecond);

void BM_Ls_Flat(benchmark::State& state) {
    const std::string dir = bench_trees::flat_folder();
    if (dir.empty()) return state.SkipWithError("no tree");
    bench_trees::run_command(state, "ls " + bench_trees::quoted(dir) + " > /dev/null");
}
BENCHMARK(BM_Ls_Flat)->Unit(benchmark::kMillisecond);

void BM_Bfs_Flat(benchmark::State& state) {
    const std::string dir = bench_trees::flat_folder();
    if (dir.empty() || !bench_trees::have("bfs")) return state.SkipWithError("no tree or no bfs");
    bench_trees::run_command(state, "bfs " + bench_trees::quoted(dir) + " -maxdepth 1 > /dev/null");
}
BENCHMARK(BM_Bfs_Flat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
