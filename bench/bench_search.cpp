// The folder search over the three roots of the search tree (about 17,000
// folders, 330,000 files, 150 links to folders and one link loop): a walk that
// matches nothing, against `find` and `bfs` testing every entry the same way,
// and one that stops at 300. The same as whole processes (search_once, start-up
// included) against `find`: warm, cold, and on the slow-share fixture (2 ms a
// directory read, root C of the tree; KINOLOOM_SHARE_ROOTS=ABC for all).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "../tests/helpers/slowfs_mount.h"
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

// search_once and `find` over roots, as whole processes.
bc::Run search_process(const std::vector<std::string>& over) {
#ifdef KINOLOOM_SEARCH_ONCE
    std::vector<std::string> argv{KINOLOOM_SEARCH_ONCE, kNothing};
    argv.insert(argv.end(), over.begin(), over.end());
    return bc::process(argv);
#else
    (void)over;
    return nullptr;
#endif
}
bc::Run find_process(const std::vector<std::string>& over) {
    std::vector<std::string> argv{"find"};
    argv.insert(argv.end(), over.begin(), over.end());
    argv.insert(argv.end(), {"-iname", std::string("*") + kNothing + "*", "-xtype", "d"});
    return bc::process(argv);
}
bc::Run cold(bc::Run run) {
    return [run]() {
        bc::drop_caches();
        return run();
    };
}

void whole(benchmark::State& state, const char* op, const std::vector<std::string>& over, bool is_cold,
           double aim) {
    bc::Run ours = search_process(over);
    if (!ours) return bc::skip(state, op, "no search_once");
    bc::Run find = find_process(over);
    if (is_cold) {
        ours = cold(ours);
        find = cold(find);
    }
    bc::compare(state, op, ours, {{"find", find, bc::ratio_at_most(aim)}});
}

void BM_SearchProcess_Warm(benchmark::State& state) {
    const char* op = "Search matching nothing, whole process (warm)";
    if (bc::replay(state, op)) return;
    if (roots().empty()) return bc::skip(state, op, "no tree");
    whole(state, op, roots(), false, 0.2);
}
BENCHMARK(BM_SearchProcess_Warm)->Apply(bc::once);

void BM_SearchProcess_Cold(benchmark::State& state) {
    const char* op = "Search matching nothing, whole process (cold)";
    if (bc::replay(state, op)) return;
    if (roots().empty()) return bc::skip(state, op, "no tree");
    if (!bc::drop_caches()) return bc::skip(state, op, "/proc/sys/vm/drop_caches cannot be written");
    whole(state, op, roots(), true, 0.4);
}
BENCHMARK(BM_SearchProcess_Cold)->Apply(bc::once);

void BM_SearchProcess_SlowShare(benchmark::State& state) {
    const char* op = "Search matching nothing, whole process (slow share)";
    if (bc::replay(state, op)) return;
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return bc::skip(state, op, "no tree");
#ifdef KINOLOOM_SLOWFS
    const std::string exe = KINOLOOM_SLOWFS;
#else
    const std::string exe;
#endif
    const testing_support::SlowMount share(exe, t, std::string(bench_trees::kCache) + "/.slow-share-search",
                                           2, 0);
    if (!share.ok()) return bc::skip(state, op, "slow share: " + share.why());
    const char* env = std::getenv("KINOLOOM_SHARE_ROOTS");
    std::vector<std::string> over;
    for (const char c : std::string(env != nullptr ? env : "C")) over.push_back(share.path() + "/" + c);
    whole(state, op, over, false, 0.1);
}
BENCHMARK(BM_SearchProcess_SlowShare)->Apply(bc::once);

}  // namespace

BENCHMARK_MAIN();
