// The folder status of the Shows root (200 shows x 8 seasons x 24 episodes,
// 38,400 videos beside subtitles and artwork) against `find` and `bfs`
// looking for the same videos.
#include <benchmark/benchmark.h>

#include "bench_trees.h"
#include "library.h"
#include "paths.h"
#include "state.h"

namespace {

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
            st.watched.insert(state::norm(paths::join(dir, f, paths::native)));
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

void run_status(benchmark::State& state, const state::AppState& st) {
    const std::string dir = root();
    if (dir.empty()) return state.SkipWithError("no tree");
    library::FolderStatus s;
    for (auto _ : state) {
        s = library::folder_status(dir, st);
        benchmark::DoNotOptimize(s);
    }
    state.counters["has_video"] = s.has_video;
    state.counters["all_watched"] = s.all_watched;
}

// The worst case: complete, so every folder is read and every video looked up.
void BM_FolderStatus_AllWatched(benchmark::State& state) {
    Store& s = watched_store();
    run_status(state, s.st);
    state.counters["videos"] = static_cast<double>(s.videos);
}
BENCHMARK(BM_FolderStatus_AllWatched)->Unit(benchmark::kMillisecond);

// Nothing watched: settled at the first video, the rest only read one level.
void BM_FolderStatus_NoneWatched(benchmark::State& state) {
    const state::AppState empty("/tmp/kinoloom-bench/.status-state-unused");
    run_status(state, empty);
}
BENCHMARK(BM_FolderStatus_NoneWatched)->Unit(benchmark::kMillisecond);

void BM_Find_Shows(benchmark::State& state) {
    const std::string dir = root();
    if (dir.empty()) return state.SkipWithError("no tree");
    bench_trees::run_command(state, "find " + bench_trees::quoted(dir) + " -type f -iname '*.mkv' > /dev/null");
}
BENCHMARK(BM_Find_Shows)->Unit(benchmark::kMillisecond);

void BM_Bfs_Shows(benchmark::State& state) {
    const std::string dir = root();
    if (dir.empty() || !bench_trees::have("bfs")) return state.SkipWithError("no tree or no bfs");
    bench_trees::run_command(state, "bfs " + bench_trees::quoted(dir) + " -type f -iname '*.mkv' > /dev/null");
}
BENCHMARK(BM_Bfs_Shows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
