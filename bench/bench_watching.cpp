// The tree following the disk: 1,000 files copied into a listed season
// until the last of them shows in the tree, with the relistings that took
// (at most one per folder per 100 ms); and the window idling with every
// folder of the `search` tree watched, in CPU ticks, against the same window
// without watches.
#include <sys/times.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"

namespace {

namespace bc = bench_compare;
namespace fs = std::filesystem;

constexpr int kCopied = 1000;

// A library with one season of 24 episodes, and 1,000 episodes to copy in.
struct CopyScene {
    const std::string home = bench_window::fresh_home();
    const std::string dir = [] {
        std::string t = (fs::temp_directory_path() / "kinoloom-bench-copy-XXXXXX").string();
        return ::mkdtemp(t.data()) ? t : std::string();
    }();
    const std::string source = dir + "/source", lib = dir + "/lib";
    int round = 0;

    CopyScene() {
        fs::create_directories(source);
        const std::string bytes(16 * 1024, 'x');  // a little of a video, so a copy writes
        for (int i = 0; i < kCopied; ++i)
            std::ofstream(source + "/Episode " + std::to_string(i) + ".mkv") << bytes;
    }
    ~CopyScene() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(home, ec);
    }
    // A fresh season, listed and open in the window.
    std::string next_season(BenchApp& app) {
        const std::string season = lib + "/Season " + std::to_string(++round);
        fs::create_directories(season);
        for (int i = 0; i < 24; ++i) std::ofstream(season + "/Old " + std::to_string(i) + ".mkv");
        LibraryModel& m = app.tree().tree_model();
        m.clear_rows();
        m.insert_root(lib);
        app.tree().expand(m.index_of(state::norm(lib)));
        app.tree().expand(m.index_of(state::norm(season)));
        return season;
    }
};

void copy_all(const std::string& from, const std::string& to) {
    for (int i = 0; i < kCopied; ++i) {
        const std::string name = "/Episode " + std::to_string(i) + ".mkv";
        std::error_code ec;
        fs::copy_file(from + name, to + name, ec);
    }
}

void BM_CopyIntoListedSeason(benchmark::State& state) {
    const char* op = "1,000 files copied into a listed season, until all show";
    if (bc::replay(state, op)) return;
    CopyScene s;
    if (s.dir.empty() || s.home.empty()) return bc::skip(state, op, "no temporary folder");
    BenchApp app;
    if (!app.session().folder_watcher().live()) return bc::skip(state, op, "no folder events here");
    std::vector<double> worst;  // the most relistings of the season in one 100 ms, per round
    const bc::Run ours = [&]() -> bc::Sample {
        const std::string season = s.next_season(app);
        const std::string key = state::norm(season);
        LibraryModel& m = app.tree().tree_model();
        std::vector<double> times;
        const QMetaObject::Connection relisted =
            QObject::connect(&m, &LibraryModel::relisted, [&](const std::string& id) {
                if (id == key) times.push_back(bc::now());
            });
        const double t0 = bc::now();
        std::thread copy(copy_all, s.source, season);
        while (m.rowCount(m.index_of(key)) < 24 + kCopied && bc::now() - t0 < 10)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        const double seconds = bc::now() - t0;
        copy.join();
        QObject::disconnect(relisted);
        if (m.rowCount(m.index_of(key)) < 24 + kCopied) return {};
        double most = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            std::size_t j = i;
            while (j < times.size() && times[j] - times[i] < 0.1) ++j;
            most = std::max(most, static_cast<double>(j - i));
        }
        worst.push_back(most);
        return {seconds, static_cast<double>(times.size())};
    };
    const std::string dst = s.dir + "/cp";
    bc::compare(state, op, ours,
                {{"cp",
                  bc::process({"sh", "-c",
                               "rm -rf '" + dst + "' && mkdir '" + dst + "' && cp '" + s.source + "'/* '" +
                                   dst + "'"}),
                  bc::at_most(1.0)}});
    if (worst.empty()) return;
    bc::Row r("Relistings of that season in any 100 ms of the copy",
              *std::max_element(worst.begin(), worst.end()));
    r.unit = "relistings";
    r.aim = bc::at_most(1);
    bc::write_row(r);
    state.counters["most_per_100ms"] = r.ours;
}
BENCHMARK(BM_CopyIntoListedSeason)->Apply(bc::once);

// CPU ticks (user and system) this process spends in 10 s of its event loop.
double idle_ticks() {
    tms before{}, after{};
    ::times(&before);
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    ::times(&after);
    return static_cast<double>((after.tms_utime - before.tms_utime) + (after.tms_stime - before.tms_stime));
}

// The search tree's three roots open, and every real folder below them
// watched, as the tree and the counts would ask; the number covered.
std::size_t watch_everything(BenchApp& app, const std::string& tree) {
    std::size_t covered = 0;
    for (const char* r : {"A", "B", "C"}) {
        const std::string root = tree + "/" + r;
        app.tree().tree_model().insert_root(root);
        app.tree().expand(app.tree().tree_model().index_of(state::norm(root)));
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec) &&
                app.session().watch_folder(it->path().string()))
                ++covered;
    }
    // The open roots' rows are watched in slices: idling starts after them.
    for (int i = 0; i < 100000 && !app.tree().tree_model().watch_settled(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return covered;
}

void BM_IdleWithWatches(benchmark::State& state) {
    const std::string tree = bench_trees::tree("search");
    const std::string home = bench_window::fresh_home();
    bc::Row r("Idle CPU ticks in 10 s, every folder of the search tree watched");
    r.unit = "ticks";
    r.reference = "no watches";
    r.aim = bc::at_most(0);
    if (tree.empty()) return bc::skip(state, r.operation, "no tree");
    std::size_t covered = 0;
    {
        ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
        BenchApp app;
        ::unsetenv("KINOLOOM_NO_INOTIFY");
        bench_window::show(app);
        watch_everything(app, tree);
        r.ref = idle_ticks();
    }
    {
        BenchApp app;
        bench_window::show(app);
        covered = watch_everything(app, tree);
        r.ours = idle_ticks();
    }
    bc::write_row(r);
    for (auto _ : state) state.SetIterationTime(r.ours);
    state.counters["ticks"] = r.ours;
    state.counters["ticks_without"] = r.ref;
    state.counters["watched"] = static_cast<double>(covered);
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_IdleWithWatches)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
