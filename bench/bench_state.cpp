// The cost of the state store next to the bare disk work it cannot avoid:
// saving 10,000 watched files against writing the same bytes, fsync and
// rename by hand. Also the text alone, a load, and the two lookups the
// folder scans and icons make. And a long history, 500,000 watched files,
// saved against `cp` and `sync` of the same file run as processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state.h"

extern char** environ;

namespace {

constexpr int WATCHED = 10000;

std::string episode(int i) {
    const int show = i / 200, season = i / 20 % 10 + 1, ep = i % 20 + 1;
    return "/media/tv/Show " + std::to_string(show) + "/Season " + std::to_string(season) + "/Show " +
           std::to_string(show) + " - S" + std::to_string(season) + "E" + std::to_string(ep) + " - Title.mkv";
}

// A temporary state directory, filled like a long-used library.
struct Fixture {
    std::filesystem::path dir;
    state::AppState st;

    static std::filesystem::path make_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kinoloom-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }
    Fixture() : dir(make_dir()), st((dir / ".bramblestow").string()) {
        for (int i = 0; i < WATCHED; ++i) st.watched.insert(state::norm(episode(i)));
        for (int i = 0; i < 50; ++i) st.recent.push_back(episode(i));
        st.roots = {"/media/tv", "/media/more tv", "/home/user/Videos"};
        for (int i = 0; i < 20; ++i) st.watching.push_back("/media/tv/Show " + std::to_string(i));
        if (!st.save()) std::abort();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_SaveState(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.st.save());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(state::to_json(f.st, "\n").size()));
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond);

// A play: one new watched file, then the save that writes it.
void BM_MarkWatched(benchmark::State& state) {
    Fixture f;
    int i = WATCHED;
    for (auto _ : state) f.st.mark_watched(episode(i++));
}
BENCHMARK(BM_MarkWatched)->Unit(benchmark::kMillisecond);

// A file taken out of the middle: the whole text is escaped again.
void BM_ClearAndSave(benchmark::State& state) {
    Fixture f;
    const std::string key = state::norm(episode(5000));
    for (auto _ : state) {
        f.st.watched.insert(key);
        f.st.clear_watched(key);
    }
}
BENCHMARK(BM_ClearAndSave)->Unit(benchmark::kMillisecond);

// The floor: the same bytes written, flushed, renamed and the folder synced.
void BM_WriteSameBytes(benchmark::State& state) {
    Fixture f;
    const std::string text = state::to_json(f.st, "\n");
    const std::string dir = f.st.state_dir(), tmp = dir + "/state.tmp", file = dir + "/state.json";
    for (auto _ : state) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0)
            state.SkipWithError("write failed");
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_StateText(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(state::to_json(f.st, "\n"));
}
BENCHMARK(BM_StateText)->Unit(benchmark::kMicrosecond);

void BM_LoadState(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        state::AppState loaded(f.st.state_dir());
        benchmark::DoNotOptimize(loaded.watched.size());
    }
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond);

void BM_IsWatchedKey(benchmark::State& state) {
    Fixture f;
    const std::string hit = state::norm(episode(5000)), miss = state::norm(episode(WATCHED + 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.st.is_watched_key(hit));
        benchmark::DoNotOptimize(f.st.is_watched_key(miss));
    }
}
BENCHMARK(BM_IsWatchedKey);

void BM_IsWatching(benchmark::State& state) {
    Fixture f;
    const std::string folder = "/media/tv/Show 7/";
    for (auto _ : state) benchmark::DoNotOptimize(f.st.is_watching(folder));
}
BENCHMARK(BM_IsWatching);

// ---- a long history

constexpr int LONG_HISTORY = 500000;

// About 130 bytes a key, so 500,000 of them make a file of some 65 MB.
std::string long_episode(int i) {
    const int show = i / 960, season = i / 24 % 40 + 1, ep = i % 24 + 1;
    const std::string name = "A Rather Long Show Title Number " + std::to_string(show);
    return "/media/library/television/" + name + "/Season " + std::to_string(season) + "/" + name + " - S" +
           std::to_string(season) + "E" + std::to_string(ep) + " - An Episode Title.mkv";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program with its arguments as a whole process and waits for it.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct LongHistory {
    std::filesystem::path dir = Fixture::make_dir();
    state::AppState st{(dir / ".bramblestow").string()};
    int next = LONG_HISTORY;
    LongHistory() {
        for (int i = 0; i < LONG_HISTORY; ++i) st.watched.insert(state::norm(long_episode(i)));
        st.roots = {"/media/library/television"};
        if (!st.save()) std::abort();
    }
    ~LongHistory() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The reference: the same bytes copied and flushed by the system's tools.
    double cp_sync() {
        const std::string from = st.state_file(), to = (dir / "copy.json").string();
        const auto t0 = std::chrono::steady_clock::now();
        if (!run({"cp", from, to}) || !run({"sync", to})) std::abort();
        return seconds_since(t0);
    }
};

// One save of the long history, paired with cp + sync of the file it wrote,
// turn about; the medians and their ratio are the figures. `after_load`:
// the first save of a run, right after its store read the file (a second of
// work that some virtual machines answer by running the next write several
// times slower); else a save after one more file was marked (the next of a
// play's three saves).
void BM_SaveLongHistory(benchmark::State& state) {
    const bool after_load = state.range(0) != 0;
    LongHistory h;
    std::vector<double> ours, ref;
    bool warm = false;
    for (auto _ : state) {
        double t;
        if (after_load) {
            state::AppState loaded(h.st.state_dir());
            loaded.watched.insert(state::norm(long_episode(h.next++)));
            const auto t0 = std::chrono::steady_clock::now();
            if (!loaded.save()) std::abort();
            t = seconds_since(t0);
        } else {
            h.st.watched.insert(state::norm(long_episode(h.next++)));
            const auto t0 = std::chrono::steady_clock::now();
            if (!h.st.save()) std::abort();
            t = seconds_since(t0);
        }
        const double r = h.cp_sync();
        state.SetIterationTime(t);
        if (!warm) {  // the first pair warms the caches and is not counted
            warm = true;
            continue;
        }
        ours.push_back(t);
        ref.push_back(r);
    }
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["cp_sync_ms"] = median(ref) * 1e3;
    state.counters["ratio"] = median(ref) > 0 ? median(ours) / median(ref) : 0;
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(h.st.state_file())) / 1e6;
}
BENCHMARK(BM_SaveLongHistory)->ArgName("after_load")->Arg(0)->Arg(1)->Iterations(12)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
