// Walks whose listings a pool of threads reads ahead, against the same walks
// reading one listing after another, with `find` and `bfs` as yardsticks:
// - the folder search that matches nothing over the search tree (about
//   17,000 folders, 330,000 files, links and a loop), warm and cold;
// - a scan of every folder of the Shows root counting its videos (the walk
//   of the folder status), cold;
// - the search on the slow-share fixture, 2 ms a directory read, where FUSE
//   is usable (root C of the search tree by default, with its links and
//   loop; KINOLOOM_SHARE_ROOTS=ABC for all of it).
// Cold: the page cache is dropped before every run, where that is allowed.
// Each scene discards a warm-up round, then runs ours and the references in
// turn (A B, then B A), and reports medians and the ratios; the memory the
// reader held at most during a walk, and what was left after it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_set>

#include "../tests/helpers/slowfs_mount.h"
#include "bench_trees.h"
#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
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

struct Watch {
    Reader& r;
    Memory& m;
    std::size_t base;
    bool on;  // only in the run that measures memory: the samples cost time
    std::size_t n = 0;
    void sample() {
        if (!on) return;
        m.peak_held = std::max(m.peak_held, r.stats().held_bytes);
        if (++n % 64 == 0) m.peak_heap = std::max(m.peak_heap, heap_in_use() - std::min(base, heap_in_use()));
    }
};

// The folder search of find_folders, over whole listings taken from the
// reader: each folder's subfolders sorted by lower-cased name, tested, then
// entered (links never), each hinted before the first is entered.
class AheadSearch {
public:
    AheadSearch(std::string_view query, std::size_t limit) : query_(query), limit_(limit) {}

    std::vector<std::string> run(const std::vector<std::string>& roots, Reader::Options o, Memory* m) {
        const std::size_t base = heap_in_use();
        {
            Reader r(o);
            Memory scratch;
            Watch w{r, m != nullptr ? *m : scratch, base, m != nullptr};
            watch_ = &w;
            for (const std::string& root : roots) r.hint(root);
            for (const std::string& root : roots) {
                if (!library::is_existing_dir(root)) continue;
                const Reader::Folder f = r.list(root);
                std::string path = root;
                if (!visit(r, f, path, true)) break;
            }
            if (m != nullptr) {
                const Reader::Stats s = r.stats();
                m->threads = s.threads;
                m->handed = s.handed;
                m->walk_reads = s.walk_reads;
                m->waits = s.waits;
            }
        }
        if (m != nullptr) m->heap_left = heap_in_use() - std::min(base, heap_in_use());
        return std::move(results_);
    }

private:
    struct Sub {
        std::size_t i;
        std::string low;
        bool link;
    };

    bool visit(Reader& r, const Reader::Folder& f, std::string& path, bool root) {
        watch_->sample();
        const Listing& l = f.listing;
        if (l.error != 0) return true;
        std::vector<Sub> subs;
        for (std::size_t i = 0; i < l.size(); ++i) {
            Type t = l.type(i);
            if (t == Type::reg || t == Type::other) continue;
            bool link = false;
            if (t == Type::unknown && (!l.resolve(i, t, &link) || t != Type::dir)) continue;
            Sub s{i, {}, link};
            library::detail::append_lower(s.low, l.name(i));
            subs.push_back(std::move(s));
        }
        std::stable_sort(subs.begin(), subs.end(), [](const Sub& a, const Sub& b) { return a.low < b.low; });
        for (const Sub& s : subs) {
            if (s.low.find(query_) == std::string::npos) continue;
            const std::string full = paths::join(path, l.name(s.i), paths::native);
            if (seen_.insert(state::norm(full)).second) results_.push_back(full);
            if (results_.size() >= limit_) return false;
        }
        for (const Sub& s : subs)
            if (!s.link) r.hint(f, s.i, true);
        const std::size_t base = path.size();
        const std::string saved = root ? path : std::string();
        for (const Sub& s : subs) {
            if (s.link) continue;
            const Reader::Folder sub = r.list(f, s.i, true);
            if (root)
                path = paths::join(path, l.name(s.i), paths::native);
            else
                (path += '/') += l.name(s.i);
            const bool go_on = visit(r, sub, path, false);
            if (root)
                path = saved;
            else
                path.resize(base);
            if (!go_on) return false;
        }
        return true;
    }

    std::string_view query_;
    std::size_t limit_;
    Watch* watch_ = nullptr;
    std::unordered_set<std::string> seen_;
    std::vector<std::string> results_;
};

// Every folder below a root once (links followed, each real folder entered
// once), counting the videos: the walk of the folder status.
std::size_t count_videos(const std::string& root, Reader::Options o, Memory* m) {
    const std::size_t base = heap_in_use();
    std::size_t videos = 0;
    {
        Reader r(o);
        Memory scratch;
        Watch w{r, m != nullptr ? *m : scratch, base, m != nullptr};
        std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
        std::function<void(const Reader::Folder&)> visit = [&](const Reader::Folder& f) {
            w.sample();
            const Listing& l = f.listing;
            if (l.error != 0 || (l.has_id && !entered.insert({l.id.dev, l.id.ino}).second)) return;
            std::vector<std::size_t> dirs;
            for (std::size_t i = 0; i < l.size(); ++i) {
                Type t;
                if (!l.resolve(i, t)) continue;
                if (t == Type::reg && library::is_video(l.name(i))) ++videos;
                if (t == Type::dir) dirs.push_back(i);
            }
            for (std::size_t i : dirs) r.hint(f, i);
            for (std::size_t i : dirs) visit(r.list(f, i));
        };
        visit(r.list(root));
        if (m != nullptr) {
            const Reader::Stats s = r.stats();
            m->threads = s.threads;
            m->walk_reads = s.walk_reads;
            m->waits = s.waits;
        }
    }
    if (m != nullptr) m->heap_left = heap_in_use() - std::min(base, heap_in_use());
    return videos;
}

Reader::Options sequential() {
    Reader::Options o;
    o.threads = 0;
    return o;
}

bool drop_caches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
}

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
        {"ahead", [roots] { benchmark::DoNotOptimize(AheadSearch(kNothing, 300).run(roots, {}, nullptr)); }}};
    if (with_sequential)
        cs.push_back({"seq", [roots] { benchmark::DoNotOptimize(library::find_folders(roots, kNothing)); }});
    cs.push_back(command("find", "find" + find_args));
    if (bench_trees::have("bfs")) cs.push_back(command("bfs", "bfs" + find_args));
    return cs;
}

std::vector<std::string> search_roots(const std::string& base, const std::string& which) {
    std::vector<std::string> r;
    for (char c : which) r.push_back(base + "/" + c);
    return r;
}

// The walk measured is the product's: the same results, to the stop at 300.
bool same_results(const std::vector<std::string>& roots) {
    for (const char* q : {kNothing, "season 0", "a"})
        if (AheadSearch(q, 300).run(roots, {}, nullptr) != library::find_folders(roots, q)) return false;
    return true;
}

void search_scene(benchmark::State& state, bool cold, int rounds) {
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return state.SkipWithError("no tree");
    const std::vector<std::string> roots = search_roots(t, "ABC");
    if (!same_results(roots)) return state.SkipWithError("the walk over the reader found other folders");
    paired(state, search_contenders(roots, true), rounds, cold);
    Memory m;
    AheadSearch(kNothing, 300).run(roots, {}, &m);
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
    const std::vector<Contender> cs = {
        {"ahead", [root] { benchmark::DoNotOptimize(count_videos(root, {}, nullptr)); }},
        {"seq", [root] { benchmark::DoNotOptimize(count_videos(root, sequential(), nullptr)); }},
        command("find", "find " + shell_quoted(root) + " -type f -iname '*.mkv' > /dev/null"),
    };
    paired(state, cs, 5, true);
    Memory m;
    state.counters["videos"] = static_cast<double>(count_videos(root, {}, &m));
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
    state.counters["seq_ms"] =
        ms_of([&] { benchmark::DoNotOptimize(library::find_folders(roots, kNothing)); });
    Memory m;
    AheadSearch(kNothing, 300).run(roots, {}, &m);
    memory_counters(state, m);
}
BENCHMARK(BM_Search_SlowShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
