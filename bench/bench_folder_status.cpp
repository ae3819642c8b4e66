// The folder status of the Shows root (200 shows x 8 seasons x 24 episodes,
// 38,400 videos beside subtitles and artwork) against `find` and `bfs`
// looking for the same videos.
#include <benchmark/benchmark.h>

#include "bench_compare.h"
#include "bench_trees.h"
#include "library.h"
#include "paths.h"
#include "state.h"

namespace {

namespace bc = bench_compare;

std::string root() {
    static const std::string dir = [] {
        const std::string t = bench_trees::tree("shows");
        return t.empty() ? t : t + "/Shows";
    }();
    return dir;
}

// A store in which every video of the tree is watched.
struct Store {
    Store() : st("/tmp/kinoloom-bench/.status-state-unused") {}
    state::AppState st;
    std::size_t videos = 0;

    void mark_all(const std::string& dir) {
        const library::FolderListing l = library::list_folder(dir);
        for (const std::string& f : l.files) {
            st.set_watched_key(state::norm(paths::join(dir, f, paths::native)), true);
            ++videos;
        }
        for (const std::string& d : l.folders) mark_all(paths::join(dir, d, paths::native));
    }
};

Store& watched_store() {
    static Store s = [] {
        Store x;
        if (!root().empty()) x.mark_all(root());
        return x;
    }();
    return s;
}

// `find` or `bfs` naming the root's videos; `first`: stopping at the first.
bc::Run videos(const char* program, bool first = false) {
    if (!bench_trees::have(program)) return nullptr;
    std::vector<std::string> argv{program, root(), "-type", "f", "-iname", "*.mkv"};
    if (first) argv.insert(argv.end(), {"-print", "-quit"});
    return bc::process(argv);
}

void run_status(benchmark::State& state, const char* op, const state::AppState& st,
                const std::vector<bc::Reference>& refs) {
    library::FolderStatus s;
    bc::compare(state, op, bc::timed([&] {
                    s = library::folder_status(root(), st);
                    benchmark::DoNotOptimize(s);
                }),
                refs);
    state.counters["has_video"] = s.has_video;
    state.counters["all_watched"] = s.all_watched;
}

// The worst case: complete, so every folder is read and every video looked up.
void BM_FolderStatus_AllWatched(benchmark::State& state) {
    const char* op = "Folder status, 38,400 videos all watched";
    if (bc::replay(state, op)) return;
    if (root().empty()) return bc::skip(state, op, "no tree");
    Store& s = watched_store();
    run_status(state, op, s.st, {{"find", videos("find"), bc::ratio_at_most(0.5)}, {"bfs", videos("bfs")}});
    state.counters["videos"] = static_cast<double>(s.videos);
}
BENCHMARK(BM_FolderStatus_AllWatched)->Apply(bc::once);

// Nothing watched: settled at the first video, as `-quit` stops there.
void BM_FolderStatus_NoneWatched(benchmark::State& state) {
    const char* op = "Folder status, nothing watched";
    if (bc::replay(state, op)) return;
    if (root().empty()) return bc::skip(state, op, "no tree");
    const state::AppState empty("/tmp/kinoloom-bench/.status-state-unused");
    run_status(state, op, empty, {{"find -quit", videos("find", true)}});
}
BENCHMARK(BM_FolderStatus_NoneWatched)->Apply(bc::once);

}  // namespace

BENCHMARK_MAIN();
