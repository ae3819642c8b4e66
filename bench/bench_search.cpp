// The folder search over the three roots of the search tree (about 17,000
// folders, 330,000 files, 150 links to folders and one link loop): a walk that
// matches nothing, and one that stops at 300, against `find` and `bfs`
// testing every entry the same way.
#include <benchmark/benchmark.h>

#include "bench_trees.h"
#include "library.h"

namespace {

const char* kNothing = "zqxjv";

std::vector<std::string> roots() {
    static const std::vector<std::string> r = [] {
        const std::string t = bench_trees::tree("search");
        if (t.empty()) return std::vector<std::string>{};
        return std::vector<std::string>{t + "/A", t + "/B", t + "/C"};
    }();
    return r;
}

void run_search(benchmark::State& state, std::string_view query) {
    const std::vector<std::string> r = roots();
    if (r.empty()) return state.SkipWithError("no tree");
    std::size_t n = 0;
    for (auto _ : state) {
        n = library::find_folders(r, query).size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["results"] = static_cast<double>(n);
}

void BM_FindFolders_NoMatch(benchmark::State& state) { run_search(state, kNothing); }
BENCHMARK(BM_FindFolders_NoMatch)->Unit(benchmark::kMillisecond);

void BM_FindFolders_Stop300(benchmark::State& state) { run_search(state, "season"); }
BENCHMARK(BM_FindFolders_Stop300)->Unit(benchmark::kMillisecond);

std::string roots_args() {
    std::string s;
    for (const std::string& r : roots()) s += " " + bench_trees::quoted(r);
    return s;
}

void BM_Find_NoMatch(benchmark::State& state) {
    if (roots().empty()) return state.SkipWithError("no tree");
    bench_trees::run_command(state, "find" + roots_args() + " -iname '*" + kNothing + "*' -xtype d > /dev/null");
}
BENCHMARK(BM_Find_NoMatch)->Unit(benchmark::kMillisecond);

void BM_Bfs_NoMatch(benchmark::State& state) {
    if (roots().empty() || !bench_trees::have("bfs")) return state.SkipWithError("no tree or no bfs");
    bench_trees::run_command(state, "bfs" + roots_args() + " -iname '*" + kNothing + "*' -xtype d > /dev/null");
}
BENCHMARK(BM_Bfs_NoMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
