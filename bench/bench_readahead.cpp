// Walks whose listings a pool of threads reads ahead, against the same walks
// reading one listing after another, with `find` and `bfs` as yardsticks:
// - the folder search that matches nothing over the search tree (about
//   17,000 folders, 330,000 files, links and a loop), warm and cold;
// - the first folder status of the Shows root (38,400 episodes, all
//   watched, so that the walk reads every folder), cold;
// - the search on the slow-share fixture, 2 ms a directory read, where FUSE
//   is usable (root C of the search tree by default, with its links and
//   loop; KINOLOOM_SHARE_ROOTS=ABC for all of it).
// Cold: the page cache is dropped before every run, where that is allowed.
// Each scene discards a warm-up round, then runs ours and the references in
// turn (A B, then B A), and reports medians and the ratios; the memory the
// reader held at most during a walk, and what was left after it. Ours are
// the product's own find_folders and folder_status; "seq" is the same walk
// with no pool.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>

#include "../tests/helpers/slowfs_mount.h"
#include "bench_compare.h"
#include "bench_trees.h"
#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "library_walks.h"
#include "paths.h"
#include "state.h"

namespace {

// A path as one word of a shell command line.
std::string shell_quoted(const std::string& p) {
    std::string out = "'";
    for (char c : p) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using library::detail::Type;
using library::readahead::Listing;
using library::readahead::Reader;

const char* kNothing = "zqxjv";

// What a walk over the reader measured of the reader itself.
struct Memory {
    std::size_t peak_held = 0;  // bookkeeping and ready listings, at most
    std::size_t peak_heap = 0;  // heap in use above the start, at most
    std::size_t heap_left = 0;  // heap in use above the start once the reader is gone
    std::size_t threads = 0;
    std::size_t handed = 0, walk_reads = 0, waits = 0;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Samples the reader and the heap while a walk runs on this thread.
class Watch {
public:
    Watch(Reader& r, Memory& m) : r_(r), m_(m), base_(heap_in_use()), t_([this] { loop(); }) {}
    ~Watch() {
        stop_ = true;
        t_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    void loop() {
        while (!stop_) {
            m_.peak_held = std::max(m_.peak_held, r_.stats().held_bytes);
            const std::size_t h = heap_in_use();
            m_.peak_heap = std::max(m_.peak_heap, h - std::min(base_, h));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    Reader& r_;
    Memory& m_;
    std::size_t base_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// A whole walk of the product's with its reader measured, and the heap
// left above where it started once the reader is gone.
void measured(const std::function<void(Reader&)>& walk, Memory& m) {
    const std::size_t base = heap_in_use();
    {
        Reader r;
        {
            Watch w(r, m);
            walk(r);
        }
        const Reader::Stats s = r.stats();
        m.threads = s.threads;
        m.walk_reads = s.walk_reads;
        m.waits = s.waits;
    }
    const std::size_t h = heap_in_use();
    m.heap_left = h - std::min(base, h);
}

// Every video below root marked watched, so that the status walk goes
// through the whole tree.
void watch_everything(const std::string& root, state::AppState& st) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && library::is_video(it->path().string()))
            st.set_watched_key(state::norm(it->path().string()), true);
}

Reader::Options sequential() {
    Reader::Options o;
    o.threads = 0;
    return o;
}

std::vector<std::string> sequential_search(const std::vector<std::string>& roots, const char* q) {
    Reader r(sequential());
    return library::detail::find_folders(roots, q, 300, nullptr, r);
}

using bench_compare::drop_caches;

double ms_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Contender {
    std::string name;
    std::function<void()> run;
};

// One warm-up round, then `rounds` rounds of every contender in turn, the
// order reversed every other round; cold drops the page cache before each run.
// The first contender is ours: its median is the benchmark's time, and every
// other one gets a counter of its median and one of ours against it.
void paired(benchmark::State& state, const std::vector<Contender>& cs, int rounds, bool cold) {
    if (cold && !drop_caches())
        return state.SkipWithError("cold runs skipped: /proc/sys/vm/drop_caches cannot be written");
    std::vector<std::vector<double>> times(cs.size());
    for (auto _ : state) {
        for (int round = 0; round <= rounds; ++round) {
            for (std::size_t k = 0; k < cs.size(); ++k) {
                const std::size_t j = round % 2 ? cs.size() - 1 - k : k;
                if (cold) drop_caches();
                const double t = ms_of(cs[j].run);
                if (round > 0) times[j].push_back(t);
            }
        }
        state.SetIterationTime(median(times[0]) / 1000);
    }
    const double ours = median(times[0]);
    state.counters[cs[0].name + "_ms"] = ours;
    for (std::size_t j = 1; j < cs.size(); ++j) {
        const double m = median(times[j]);
        state.counters[cs[j].name + "_ms"] = m;
        state.counters["x_" + cs[j].name] = m > 0 ? ours / m : 0;
    }
}

void memory_counters(benchmark::State& state, const Memory& m) {
    state.counters["held_peak_MB"] = static_cast<double>(m.peak_held) / (1 << 20);
    state.counters["heap_peak_MB"] = static_cast<double>(m.peak_heap) / (1 << 20);
    state.counters["heap_left_KB"] = static_cast<double>(m.heap_left) / 1024;
    state.counters["threads"] = static_cast<double>(m.threads);
    state.counters["walk_reads"] = static_cast<double>(m.walk_reads);
    state.counters["waits"] = static_cast<double>(m.waits);
}

std::string args(const std::vector<std::string>& roots) {
    std::string s;
    for (const std::string& r : roots) s += " " + shell_quoted(r);
    return s;
}

Contender command(const std::string& name, const std::string& cmd) {
    return {name, [cmd] {
                if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
            }};
}

std::vector<Contender> search_contenders(const std::vector<std::string>& roots, bool with_sequential) {
    const std::string find_args = args(roots) + " -iname '*" + kNothing + "*' -xtype d > /dev/null";
    std::vector<Contender> cs = {
        {"ahead", [roots] { benchmark::DoNotOptimize(library::find_folders(roots, kNothing)); }}};
    if (with_sequential)
        cs.push_back({"seq", [roots] { benchmark::DoNotOptimize(sequential_search(roots, kNothing)); }});
    cs.push_back(command("find", "find" + find_args));
    if (bench_trees::have("bfs")) cs.push_back(command("bfs", "bfs" + find_args));
    return cs;
}

std::vector<std::string> search_roots(const std::string& base, const std::string& which) {
    std::vector<std::string> r;
    for (char c : which) r.push_back(base + "/" + c);
    return r;
}

void search_scene(benchmark::State& state, bool cold, int rounds) {
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return state.SkipWithError("no tree");
    const std::vector<std::string> roots = search_roots(t, "ABC");
    paired(state, search_contenders(roots, true), rounds, cold);
    Memory m;
    measured([&](Reader& r) { library::detail::find_folders(roots, kNothing, 300, nullptr, r); }, m);
    memory_counters(state, m);
}

void BM_Search_Warm(benchmark::State& state) { search_scene(state, false, 9); }
BENCHMARK(BM_Search_Warm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Search_Cold(benchmark::State& state) { search_scene(state, true, 5); }
BENCHMARK(BM_Search_Cold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StatusScan_Cold(benchmark::State& state) {
    const std::string t = bench_trees::tree("shows");
    if (t.empty()) return state.SkipWithError("no tree");
    const std::string root = t + "/Shows";
    const std::string home = std::string(bench_trees::kCache) + "/.status-home";
    state::AppState st{home};
    watch_everything(root, st);
    state.counters["videos"] = static_cast<double>(st.watched().size());
    const std::vector<Contender> cs = {
        {"ahead", [&] { benchmark::DoNotOptimize(library::folder_status(root, st)); }},
        {"seq",
         [&] {
             Reader r(sequential());
             benchmark::DoNotOptimize(library::detail::folder_status(root, st, nullptr, r));
         }},
        command("find", "find " + shell_quoted(root) + " -type f -iname '*.mkv' > /dev/null"),
    };
    paired(state, cs, 5, true);
    Memory m;
    measured([&](Reader& r) { library::detail::folder_status(root, st, nullptr, r); }, m);
    memory_counters(state, m);
}
BENCHMARK(BM_StatusScan_Cold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The share is mounted for this scene only, over the search tree.
void BM_Search_SlowShare(benchmark::State& state) {
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return state.SkipWithError("no tree");
#ifdef KINOLOOM_SLOWFS
    const std::string exe = KINOLOOM_SLOWFS;
#else
    const std::string exe;
#endif
    testing_support::SlowMount share(exe, t, std::string(bench_trees::kCache) + "/.slow-share", 2, 0);
    if (!share.ok()) return state.SkipWithError(("slow share skipped: " + share.why()).c_str());
    const char* env = std::getenv("KINOLOOM_SHARE_ROOTS");
    const std::vector<std::string> roots = search_roots(share.path(), env != nullptr ? env : "C");
    // The sequential walk takes as long as find here: once, after the rounds.
    paired(state, search_contenders(roots, false), 3, false);
    state.counters["seq_ms"] = ms_of([&] { benchmark::DoNotOptimize(sequential_search(roots, kNothing)); });
    Memory m;
    measured([&](Reader& r) { library::detail::find_folders(roots, kNothing, 300, nullptr, r); }, m);
    memory_counters(state, m);
}
BENCHMARK(BM_Search_SlowShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
