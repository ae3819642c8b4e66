// The cost of the state store next to the bare disk work it cannot avoid:
// saving 10,000 watched files against writing the same bytes, fsync and
// rename by hand. Also the text alone, a load, and the two lookups the
// folder scans and icons make.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "state.h"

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

}  // namespace

BENCHMARK_MAIN();
