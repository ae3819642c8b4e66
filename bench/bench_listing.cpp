// One-level listing of the 45,000-entry Flat folder (20,000 folders, 20,000
// videos, 5,000 other files) against `ls -f` (unsorted: the floor), `ls`
// and `bfs` on the same folder.
#include <benchmark/benchmark.h>

#include "bench_compare.h"
#include "bench_trees.h"
#include "library.h"

namespace {

namespace bc = bench_compare;

void BM_ListFolder_Flat(benchmark::State& state) {
    const char* op = "List the 45,000-entry folder (core)";
    if (bc::replay(state, op)) return;
    const std::string dir = bench_trees::flat_folder();
    if (dir.empty()) return bc::skip(state, op, "no tree");
    std::size_t n = 0;
    bc::compare(state, op, bc::timed([&] {
                    const library::FolderListing l = library::list_folder(dir);
                    n = l.folders.size() + l.files.size();
                    benchmark::DoNotOptimize(n);
                }),
                {{"ls -f", bc::process({"ls", "-f", dir})},
                 {"ls", bc::process({"ls", dir})},
                 {"bfs", bench_trees::have("bfs") ? bc::process({"bfs", dir, "-maxdepth", "1"}) : nullptr}});
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_ListFolder_Flat)->Apply(bc::once);

}  // namespace

BENCHMARK_MAIN();
