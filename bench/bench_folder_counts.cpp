// The folder counts: the first count of the Shows root (200 shows x 8
// seasons x 24 episodes, everything watched, so every folder is read) warm
// and cold against `find` naming the same videos; the same as the window
// asks it, off the GUI thread, as a whole process (start-up and the state
// file's load included) with the longest stall of its event loop; the memory the counts
// keep per folder after counting the search tree (17,000 folders), and a
// chain of folders thousands deep (made in memory, as the tests make it)
// counted first and again against the folder status walking the same chain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <string>

#include "../tests/core/testdir.h"
#include "bench_compare.h"
#include "bench_trees.h"
#include "folder_counts.h"
#include "folder_icons.h"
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

constexpr const char* kCountChild = "--first-count-child";

// The child: the state file of a home with every video watched loaded, the
// root asked for its icon as the tree asks it, the event loop turning until
// the icon is known. Prints the longest gap of a 5 ms timer, in seconds.
int count_child(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    state::AppState st(argv[2]);
    st.load();
    const std::string root = argv[3];
    st.set_list_for_testing(state::AppState::List::watching, {root});
    FolderIcons icons(st);
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    probe.start();
    LibraryModel::Icon icon = LibraryModel::Icon::none;
    const auto ask = [&] { icon = icons.icon(root); };
    QObject::connect(&icons, &FolderIcons::known, ask);
    QTimer::singleShot(0, ask);
    while (icon == LibraryModel::Icon::none && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    longest = std::max(longest, clock.elapsed() - last);
    if (icon != LibraryModel::Icon::watched) return 1;
    std::printf("%.6f\n", static_cast<double>(longest) / 1000);
    return 0;
}

// A home whose state file holds every video of the Shows root as watched.
std::string watched_home() {
    static const std::string dir = [] {
        const std::string d = "/tmp/kinoloom-bench/.counts-home";
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        state::AppState st(d);
        mark_all(st, shows_root());
        return st.save() ? d : std::string();
    }();
    return dir;
}

void BM_FirstCountInTheWindow(benchmark::State& state) {
    const char* op = "First count of a root as the window asks it, whole process";
    if (bc::replay(state, op)) return;
    if (shows_root().empty()) return bc::skip(state, op, "no tree");
    const std::string home = watched_home();
    if (home.empty()) return bc::skip(state, op, "no state file");
    const bc::Run child = [home] {
        const double t0 = bc::now();
        bc::Sample s = bc::run_self({kCountChild, home, shows_root()});
        if (s.empty()) return s;
        return bc::Sample{bc::now() - t0, s[0]};
    };
    const bc::Outcome& out = bc::compare(state, op, child, {{"find", find_videos(), bc::ratio_at_most(0.4)}});
    std::vector<double> stalls;
    for (const bc::Sample& s : out.ours)
        if (s.size() == 2) stalls.push_back(s[1]);
    if (stalls.empty()) return;
    bc::Row stall("Longest stall of the event loop during that count", bc::median(stalls));
    stall.aim = bc::at_most(0.050);
    bc::write_row(stall);
    state.counters["stall_ms"] = stall.ours * 1000;
}
BENCHMARK(BM_FirstCountInTheWindow)->Apply(bc::once);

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

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], kCountChild) == 0) return count_child(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
