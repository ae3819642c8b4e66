// "Mark all as watched" on a chain of folders N deep, one video in each, from
// a fresh window: the cost per level must stay flat as N grows (it grew with
// the square of N and worse). The figure to read is us_per_level.
// The same on a ladder of N rungs, each holding a video and two links to the
// next (2^N paths to the bottom), its top watched: each rung is one video and
// is read once, so the cost per rung (us_per_rung) must stay near flat.
// "Mark all as watched" on the Shows root (38,400 videos, warm), from the
// call until every flag is set, with the event loop turning meanwhile: the
// time, and the longest the loop went without turning (a 5 ms timer).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "bulk_marking.h"
#include "library.h"
#include "library_model.h"
#include "state.h"

namespace {

// /tmp/kinoloom-bench-chain/N: N folders named d, one in the other, each
// holding e.mkv; made once and reused.
std::string chain(int depth) {
    const std::string base = "/tmp/kinoloom-bench-chain", top = base + "/" + std::to_string(depth);
    ::mkdir(base.c_str(), 0755);
    struct stat st;
    if (::stat((top + "/.done").c_str(), &st) == 0) return top;
    ::mkdir(top.c_str(), 0755);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(::openat(next, "e.mkv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return {};
    ::close(fd);
    ::close(::open((top + "/.done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return top;
}

// Mark all on a fresh window's one root, timed by hand; marked(app) says
// whether the marking reached everything. The first run lists the tree from
// a cold cache: not counted in the time per `per` (a level, a rung).
template <typename Marked>
void mark_all(benchmark::State& state, const std::string& top, bool watching, int per, const char* counter,
              Marked marked) {
    bench_window::fresh_home();
    double counted = 0;
    int runs = 0;
    for (auto _ : state) {
        BenchApp app;
        if (watching)
            app.session().store_for_testing().set_list_for_testing(state::AppState::List::watching, {top});
        app.tree().tree_model().insert_root(top);
        const auto t0 = std::chrono::steady_clock::now();
        app._mark_subtree(top, true);
        // A walk past the budget ends in later passes of the loop.
        while (app.marking().busy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!marked(app)) state.SkipWithError("not all marked");
        state.SetIterationTime(t);
        if (runs++ > 0) counted += t;
    }
    if (runs > 1) state.counters[counter] = counted / (runs - 1) / per * 1e6;
}

void BM_MarkAllDeepChain(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const std::string top = chain(depth);
    if (top.empty()) return state.SkipWithError("could not make the chain");
    mark_all(state, top, false, depth, "us_per_level", [depth](BenchApp& app) {
        return app.session().store().watched().size() == static_cast<std::size_t>(depth);
    });
}
BENCHMARK(BM_MarkAllDeepChain)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// /tmp/kinoloom-bench-ladder/N: rungs L0 .. LN side by side, each holding
// e.mkv and the links a and b to the next; made once and reused.
std::string ladder(int rungs) {
    const std::string base = "/tmp/kinoloom-bench-ladder", top = base + "/" + std::to_string(rungs);
    ::mkdir(base.c_str(), 0755);
    struct stat st;
    if (::stat((top + "/.done").c_str(), &st) == 0) return top;
    ::mkdir(top.c_str(), 0755);
    for (int i = 0; i <= rungs; ++i) {
        const std::string rung = top + "/L" + std::to_string(i);
        if (::mkdir(rung.c_str(), 0755) != 0 && errno != EEXIST) return {};
        ::close(::open((rung + "/e.mkv").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (i == rungs) break;
        const std::string next = "../L" + std::to_string(i + 1);
        for (const char* link : {"/a", "/b"})
            if (::symlink(next.c_str(), (rung + link).c_str()) != 0 && errno != EEXIST) return {};
    }
    ::close(::open((top + "/.done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return top;
}

void BM_MarkAllLadder(benchmark::State& state) {
    const int rungs = static_cast<int>(state.range(0));
    const std::string top = ladder(rungs);
    if (top.empty()) return state.SkipWithError("could not make the ladder");
    mark_all(state, top, true, rungs, "us_per_rung", [rungs, &top](BenchApp& app) {
        return app.session().store().watched().size() == static_cast<std::size_t>(rungs + 1) &&
               app.tree().tree_model().icon(state::norm(top)) == LibraryModel::Icon::watched;
    });
}
BENCHMARK(BM_MarkAllLadder)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace bc = bench_compare;

// One mark of the whole Shows root in a fresh window on a fresh home: the
// seconds until the last flag is set, then the longest gap of the loop.
bc::Sample mark_shows(const std::string& top) {
    const std::string home = bench_window::fresh_home();
    bc::Sample out;
    {
        BenchApp app;
        app.tree().tree_model().insert_root(top);
        QCoreApplication::processEvents();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(5);
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        bool asked = false;
        const auto done = [&] { return asked && !app.marking().busy(); };
        clock.start();
        probe.start();
        const double t0 = bc::now();
        QTimer::singleShot(0, &app, [&] {
            last = clock.elapsed();
            app._mark_subtree(top, true);
            asked = true;
        });
        while (!done() && bc::now() - t0 < 60)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double took = bc::now() - t0;
        longest = std::max(longest, clock.elapsed() - last);
        if (done() && app.session().store().watched().size() == 38400)
            out = {took, static_cast<double>(longest) / 1000.0};
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return out;
}

void BM_MarkAllShows(benchmark::State& state) {
    const char* op = "Mark all of a root, 38,400 videos";
    if (bc::replay(state, op)) return;
    const std::string t = bench_trees::tree("shows");
    if (t.empty()) return bc::skip(state, op, "no tree");
    const std::string top = t + "/Shows";
    const bc::Outcome& out = bc::alone(state, op, [&] { return mark_shows(top); });
    if (out.ours.empty()) return;
    std::vector<double> stalls;
    for (const bc::Sample& s : out.ours) stalls.push_back(s[1]);
    bc::Row stall("Longest stall of the loop while marking 38,400 videos", bc::median(stalls));
    stall.aim = bc::at_most(0.05);
    bc::write_row(stall);
    state.counters["stall_ms"] = *std::max_element(stalls.begin(), stalls.end()) * 1000;
}
BENCHMARK(BM_MarkAllShows)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
