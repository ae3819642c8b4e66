// The folder search over the three roots of the search tree (about 17,000
// folders, 330,000 files, 150 links to folders and one link loop): a walk that
// matches nothing, against `find` and `bfs` testing every entry the same way,
// and one that stops at 300.
#include <benchmark/benchmark.h>

#include "bench_compare.h"
#include "bench_trees.h"
#include "library.h"

namespace {

namespace bc = bench_compare;

const char* kNothing = "zqxjv";

std::vector<std::string> roots() {
    static const std::vector<std::string> r = [] {
        const std::string t = bench_trees::tree("search");
        if (t.empty()) return std::vector<std::string>{};
        return std::vector<std::string>{t + "/A", t + "/B", t + "/C"};
    }();
    return r;
}

bc::Run search(std::string query, std::size_t& results) {
    return bc::timed([query, &results] {
        results = library::find_folders(roots(), query).size();
        benchmark::DoNotOptimize(results);
    });
}

// `find` or `bfs` over the same roots, naming the folders that match.
bc::Run walker(const char* program, const std::string& query) {
    if (!bench_trees::have(program)) return nullptr;
    std::vector<std::string> argv{program};
    for (const std::string& r : roots()) argv.push_back(r);
    argv.insert(argv.end(), {"-iname", "*" + query + "*", "-xtype", "d"});
    return bc::process(argv);
}

void BM_FindFolders_NoMatch(benchmark::State& state) {
    const char* op = "Search matching nothing (warm)";
    if (bc::replay(state, op)) return;
    if (roots().empty()) return bc::skip(state, op, "no tree");
    std::size_t n = 0;
    bc::compare(
        state, op, search(kNothing, n),
        {{"find", walker("find", kNothing), bc::ratio_at_most(0.3)}, {"bfs", walker("bfs", kNothing)}});
    state.counters["results"] = static_cast<double>(n);
}
BENCHMARK(BM_FindFolders_NoMatch)->Apply(bc::once);

// No outside program stops after 300 matches in the same order.
void BM_FindFolders_Stop300(benchmark::State& state) {
    const char* op = "Search stopping at 300 results";
    if (bc::replay(state, op)) return;
    if (roots().empty()) return bc::skip(state, op, "no tree");
    std::size_t n = 0;
    bc::alone(state, op, search("season", n));
    state.counters["results"] = static_cast<double>(n);
}
BENCHMARK(BM_FindFolders_Stop300)->Apply(bc::once);

}  // namespace

BENCHMARK_MAIN();
