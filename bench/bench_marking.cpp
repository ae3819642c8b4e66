// "Mark all as watched" on a chain of folders N deep, one video in each, from
// a fresh window: the cost per level must stay flat as N grows (it grew with
// the square of N and worse). The figure to read is us_per_level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_window.h"
#include "library.h"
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

void BM_MarkAllDeepChain(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const std::string top = chain(depth);
    if (top.empty()) return state.SkipWithError("could not make the chain");
    bench_window::fresh_home();
    double counted = 0;
    int runs = 0;
    for (auto _ : state) {
        BenchApp app;
        app.tree().tree_model().insert_root(top);
        const auto t0 = std::chrono::steady_clock::now();
        app._mark_subtree(top, true);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (app.session().store().watched().size() != static_cast<std::size_t>(depth))
            state.SkipWithError("not all marked");
        state.SetIterationTime(t);
        // The first run lists the chain from a cold cache: not counted.
        if (runs++ > 0) counted += t;
    }
    if (runs > 1) state.counters["us_per_level"] = counted / (runs - 1) / depth * 1e6;
}
BENCHMARK(BM_MarkAllDeepChain)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
