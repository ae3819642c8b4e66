// The folder counts: the first count of the Shows root (200 shows x 8
// seasons x 24 episodes, everything watched, so every folder is read) warm
// and cold against `find` naming the same videos, the memory the counts
// keep per folder after counting the search tree (17,000 folders), and a
// chain of folders thousands deep (made in memory, as the tests make it)
// counted first and again against the folder status walking the same chain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "../tests/core/testdir.h"
#include "bench_compare.h"
#include "bench_trees.h"
#include "folder_counts.h"
#include "library.h"
#include "paths.h"
#include "state.h"

namespace {

namespace bc = bench_compare;

std::string shows_root() {
    static const std::string dir = [] {
        const std::string t = bench_trees::tree("shows");
        return t.empty() ? t : t + "/Shows";
    }();
    return dir;
}

void mark_all(state::AppState& st, const std::string& dir) {
    const library::FolderListing l = library::list_folder(dir);
    for (const std::string& f : l.files)
        st.set_watched_key(state::norm(paths::join(dir, f, paths::native)), true);
    for (const std::string& d : l.folders) mark_all(st, paths::join(dir, d, paths::native));
}

const state::AppState& all_watched() {
    static const state::AppState st = [] {
        state::AppState s("/tmp/kinoloom-bench/.counts-state-unused");
        if (!shows_root().empty()) mark_all(s, shows_root());
        return s;
    }();
    return st;
}

using bench_compare::drop_caches;

// A run with the page cache dropped first, the drop not timed.
bc::Run cold(bc::Run run) {
    return [run = std::move(run)] {
        drop_caches();
        return run();
    };
}

bc::Run first_count() {
    return bc::timed([] {
        library::FolderCounts counts;
        benchmark::DoNotOptimize(counts.progress(shows_root(), all_watched()));
    });
}

bc::Run find_videos() { return bc::process({"find", shows_root(), "-type", "f", "-iname", "*.mkv"}); }

void BM_FirstCount_Warm(benchmark::State& state) {
    const char* op = "First count of a root, 38,400 videos all watched";
    if (bc::replay(state, op)) return;
    if (shows_root().empty()) return bc::skip(state, op, "no tree");
    all_watched();
    bc::compare(state, op, first_count(), {{"find", find_videos(), bc::ratio_at_most(0.5)}});
}
BENCHMARK(BM_FirstCount_Warm)->Apply(bc::once);

void BM_FirstCount_Cold(benchmark::State& state) {
    const char* op = "First count of a root, cold cache";
    if (bc::replay(state, op)) return;
    if (shows_root().empty()) return bc::skip(state, op, "no tree");
    if (!drop_caches()) return bc::skip(state, op, "/proc/sys/vm/drop_caches cannot be written");
    all_watched();
    bc::compare(state, op, cold(first_count()), {{"find", cold(find_videos()), bc::ratio_at_most(0.5)}});
}
BENCHMARK(BM_FirstCount_Cold)->Apply(bc::once);

void BM_CountsMemory(benchmark::State& state) {
    const char* op = "Folder counts of the search tree, per folder";
    if (bc::replay(state, op)) return;
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return bc::skip(state, op, "no tree");
    const state::AppState st("/tmp/kinoloom-bench/.counts-state-unused");
    double per_folder = 0, folders = 0;
    const bc::Outcome& out = bc::alone(state, op, [&] {
        library::FolderCounts counts;
        const double t0 = bc::now();
        for (const char* r : {"/A", "/B", "/C"}) benchmark::DoNotOptimize(counts.progress(t + r, st));
        const double took = bc::now() - t0;
        folders = static_cast<double>(counts.folders());
        per_folder = static_cast<double>(counts.bytes()) / folders;
        return bc::Sample{took, per_folder};
    });
    if (out.ours.empty()) return;
    bc::Row mem("Memory per folder the counts keep", per_folder);
    mem.unit = "B/folder";
    mem.aim = bc::at_most(100);
    bc::write_row(mem);
    state.counters["bytes_per_folder"] = per_folder;
    state.counters["folders"] = folders;
}
BENCHMARK(BM_CountsMemory)->Apply(bc::once);

// The status walk reads every level of the chain as well (its one video is
// watched, so nothing settles early): the counts should cost about as much.
void BM_DeepChain(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const bool again = state.range(1) != 0;
    const std::string op = std::string(again ? "Count again" : "First count") + " of a chain " +
                           std::to_string(levels) + " folders deep";
    if (bc::replay(state, op)) return;
    const testing_support::DeepTree chain(levels, "bottom");
    if (!chain.ok()) return bc::skip(state, op, "could not make the chain");
    const std::string top = chain.top();
    state::AppState st("/tmp/kinoloom-bench/.counts-state-unused");
    st.set_watched_key(state::norm(chain.path() + "/e.mkv"), true);
    // Counted again: every folder's stamp is checked, none is covered by a watcher.
    library::FolderCounts kept;
    kept.set_racy_window(0);
    const bc::Run ours = bc::timed([&] {
        library::FolderCounts first;
        library::FolderCounts& counts = again ? kept : first;
        counts.next_epoch();
        benchmark::DoNotOptimize(counts.progress(top, st));
    });
    const bc::Run status = bc::timed([&] { benchmark::DoNotOptimize(library::folder_status(top, st)); });
    bc::compare(state, op, ours, {{"status walk", status, bc::ratio_at_most(2)}});
}
BENCHMARK(BM_DeepChain)->Args({1500, 0})->Args({5000, 0})->Args({1500, 1})->Args({5000, 1})->Apply(bc::once);

}  // namespace

BENCHMARK_MAIN();
