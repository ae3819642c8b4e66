// The cost of the state store next to the bare disk work it cannot avoid:
// saving 10,000 and 500,000 watched files against writing the same bytes,
// fsync and rename by hand, and the big ones also against `cp` + `sync`.
// Also a play's mark and save, a clear, loads at three sizes (their cost per
// entry must not grow with the size) and the memory a big one takes in a
// fresh process, the text alone, and the two lookups the folder scans and
// icons make.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "state.h"

namespace {

namespace bc = bench_compare;

constexpr int WATCHED = 10000;
constexpr int BIG = 500000;
constexpr const char* kLoadChild = "--load-child";

std::string episode(int i) {
    const int show = i / 200, season = i / 20 % 10 + 1, ep = i % 20 + 1;
    return "/media/tv/Show " + std::to_string(show) + "/Season " + std::to_string(season) + "/Show " +
           std::to_string(show) + " - S" + std::to_string(season) + "E" + std::to_string(ep) + " - Title.mkv";
}

// Paths as long as a real library's: 500,000 of them make a file of about 65 MB.
std::string long_episode(int i) {
    const std::string show = "The Long Running Show Number " + std::to_string(i / 200) + " (2009)";
    const int season = i / 20 % 10 + 1, ep = i % 20 + 1;
    return "/home/someone/Videos/Television/" + show + "/Season " + std::to_string(season) + "/" + show +
           " - S" + std::to_string(season) + "E" + std::to_string(ep) + " - An Episode Title.mkv";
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
    explicit Fixture(int watched = WATCHED, std::string (*name)(int) = episode)
        : dir(make_dir()), st((dir / ".bramblestow").string()) {
        for (int i = 0; i < watched; ++i) st.set_watched_key(state::norm(name(i)), true);
        std::vector<std::string> recent, watching;
        for (int i = 0; i < 50; ++i) recent.push_back(name(i));
        for (int i = 0; i < 20; ++i) watching.push_back("/media/tv/Show " + std::to_string(i));
        st.set_list_for_testing(state::AppState::List::recent, std::move(recent));
        st.set_list_for_testing(state::AppState::List::roots,
                                {"/media/tv", "/media/more tv", "/home/user/Videos"});
        st.set_list_for_testing(state::AppState::List::watching, std::move(watching));
        if (!st.save()) std::abort();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The floor of a save: the same bytes written, flushed, renamed and the folder synced.
bool write_by_hand(const std::string& dir, const std::string& text) {
    const std::string tmp = dir + "/state.tmp", file = dir + "/state.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), file.c_str()) != 0) return false;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return synced;
}

bc::Run by_hand(const Fixture& f) {
    return [dir = f.st.state_dir(), text = state::to_json(f.st, "\n")]() -> bc::Sample {
        const double t0 = bc::now();
        if (!write_by_hand(dir, text)) return {};
        return {bc::now() - t0};
    };
}

void BM_SaveState(benchmark::State& state) {
    const char* op = "Save, 10,000 watched";
    if (bc::replay(state, op)) return;
    Fixture f;
    bc::compare(state, op, bc::timed([&] { benchmark::DoNotOptimize(f.st.save()); }),
                {{"write+fsync+rename, in process", by_hand(f), bc::ratio_at_most(1.2)}});
}
BENCHMARK(BM_SaveState)->Apply(bc::once);

// A history of 500,000 files, made once.
Fixture& big() {
    static Fixture f(BIG, long_episode);
    return f;
}

// `cp` + `sync` copies the same file and flushes the copy.
bc::Reference cp_sync(const Fixture& f) {
    const std::string file = f.st.state_file(), copy = f.st.state_dir() + "/copy.json";
    return {"cp + sync", bc::processes({{"cp", file, copy}, {"sync", copy}}), bc::ratio_at_most(1.5)};
}

// The first save of a run: nothing written before to reuse.
void BM_FirstSaveAfterLoad_500k(benchmark::State& state) {
    const char* op = "First save after a load, 500,000 watched";
    if (bc::replay(state, op)) return;
    Fixture& f = big();
    bc::compare(state, op,
                [&]() -> bc::Sample {
                    state::AppState loaded(f.st.state_dir());
                    const double t0 = bc::now();
                    if (!loaded.save()) return {};
                    return {bc::now() - t0};
                },
                {cp_sync(f), {"write+fsync+rename, in process", by_hand(f), bc::ratio_at_most(1.2)}});
}
BENCHMARK(BM_FirstSaveAfterLoad_500k)->Apply(bc::once);

// A play appends one file: the text written before is reused.
void BM_SaveAfterPlay_500k(benchmark::State& state) {
    const char* op = "Save after a play, 500,000 watched";
    if (bc::replay(state, op)) return;
    Fixture& f = big();
    int i = BIG;
    bc::compare(state, op, bc::timed([&] { f.st.mark_watched(long_episode(i++)); }),
                {cp_sync(f), {"write+fsync+rename, in process", by_hand(f), bc::ratio_at_most(1.2)}});
    std::error_code ec;
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(f.st.state_file(), ec)) / 1e6;
}
BENCHMARK(BM_SaveAfterPlay_500k)->Apply(bc::once);

// A file taken out of the middle of a history loaded at start-up, as the
// application has it: the text is built again around the gap.
void BM_SaveAfterClear_500k(benchmark::State& state) {
    const char* op = "Save after a clear, 500,000 watched";
    if (bc::replay(state, op)) return;
    Fixture& f = big();
    state::AppState loaded(f.st.state_dir());
    const std::string key = state::norm(long_episode(BIG / 2));
    bc::compare(state, op,
                [&]() -> bc::Sample {
                    loaded.set_watched_key(key, true);
                    const double t0 = bc::now();
                    loaded.clear_watched(key);
                    return {bc::now() - t0};
                },
                {cp_sync(f), {"write+fsync+rename, in process", by_hand(f), bc::ratio_at_most(1.2)}});
}
BENCHMARK(BM_SaveAfterClear_500k)->Apply(bc::once);

void BM_LoadState_500k(benchmark::State& state) {
    const char* op = "Load, 500,000 watched";
    if (bc::replay(state, op)) return;
    Fixture& f = big();
    std::size_t n = 0;
    bc::compare(state, op, bc::timed([&] {
                    state::AppState loaded(f.st.state_dir());
                    n = loaded.watched().size();
                }),
                {{"cat", bc::process({"cat", f.st.state_file()}), bc::at_most(0.150)}});
    state.counters["watched"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadState_500k)->Apply(bc::once);

// Loads of 10,000, 100,000 and 500,000 long paths: the cost per 1,000
// entries at each, and the big one's against the small one's.
Fixture& long_fixture(int n) {
    if (n == BIG) return big();
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[n];
    if (!f) f = std::make_unique<Fixture>(n, long_episode);
    return *f;
}

// Milliseconds per 1,000 entries, with a row for the whole load.
double load_per_thousand(int n, const std::string& op) {
    Fixture& f = long_fixture(n);
    const bc::Outcome out = bc::detail::measure(op, bc::timed([&] {
                                                    state::AppState loaded(f.st.state_dir());
                                                    benchmark::DoNotOptimize(loaded.watched().size());
                                                }),
                                                {}, {});
    return out.median * 1000.0 / n * 1000.0;
}

void BM_LoadScaling(benchmark::State& state) {
    static std::vector<double> per;  // measured once however often this is called
    if (per.empty()) {
        const int sizes[] = {10000, 100000, BIG};
        const char* names[] = {"Load, 10,000 long paths", "Load, 100,000 long paths",
                               "Load, 500,000 long paths"};
        for (int i = 0; i < 3; ++i) {
            per.push_back(load_per_thousand(sizes[i], names[i]));
            bc::Row r(std::string(names[i]) + ", per 1,000", per.back());
            r.unit = "ms/1k";
            bc::write_row(r);
        }
        // Linear: beyond the caches (from 100,000 on) the cost per entry
        // stays; against 10,000, whose table fits in them, shown without aim.
        const auto linear = [&](const char* ref, double per_ref, bc::Aim aim) {
            bc::Row lin("Load per entry at 500,000", per[2], ref);
            lin.unit = "ms/1k";
            lin.ref = per_ref;
            lin.ratio = per[2] / per_ref;
            lin.aim = aim;
            bc::write_row(lin);
        };
        linear("per entry at 100,000", per[1], bc::ratio_at_most(1.5));
        linear("per entry at 10,000", per[0], {});
    }
    for (auto _ : state) state.SetIterationTime(per[2] * BIG / 1e6);
    state.counters["ms_per_1k_10k"] = per[0];
    state.counters["ms_per_1k_100k"] = per[1];
    state.counters["ms_per_1k_500k"] = per[2];
}
BENCHMARK(BM_LoadScaling)->Apply(bc::once);

using bench_compare::resident_bytes;

// The child: one load in a fresh process; prints its time, the growth of
// resident memory it left and the file's size.
int load_child(const char* dir) {
    const double before = resident_bytes();
    const double t0 = bc::now();
    state::AppState loaded(dir);
    const double seconds = bc::now() - t0;
    const double grown = resident_bytes() - before;
    std::error_code ec;
    const auto size = std::filesystem::file_size(loaded.state_file(), ec);
    if (ec || loaded.watched().empty()) return 1;
    std::printf("%.9f %.0f %.0f\n", seconds, grown, static_cast<double>(size));
    return 0;
}

void BM_LoadFreshProcess_500k(benchmark::State& state) {
    const char* op = "Load, 500,000 watched, fresh process";
    if (bc::replay(state, op)) return;
    const std::string dir = big().st.state_dir();
    const bc::Outcome& out = bc::alone(state, op, [&] { return bc::run_self({kLoadChild, dir}); });
    std::vector<double> ratio;
    for (const bc::Sample& s : out.ours)
        if (s.size() == 3 && s[2] > 0) ratio.push_back(s[1] / s[2]);
    if (ratio.empty()) return;
    bc::Row mem("Memory after a load, 500,000 watched", bc::median(ratio));
    mem.unit = "x file";
    mem.aim = bc::at_most(2.0);
    bc::write_row(mem);
    state.counters["memory_per_file_byte"] = mem.ours;
}
BENCHMARK(BM_LoadFreshProcess_500k)->Apply(bc::once);

// A play: one new watched file, then the save that writes it.
void BM_MarkWatched(benchmark::State& state) {
    const char* op = "Mark one watched and save, 10,000 watched";
    if (bc::replay(state, op)) return;
    Fixture f;
    int i = WATCHED;
    bc::alone(state, op, bc::timed([&] { f.st.mark_watched(episode(i++)); }));
}
BENCHMARK(BM_MarkWatched)->Apply(bc::once);

// A file taken out of the middle: the whole text is escaped again.
void BM_ClearAndSave(benchmark::State& state) {
    const char* op = "Clear one from the middle and save, 10,000 watched";
    if (bc::replay(state, op)) return;
    Fixture f;
    const std::string key = state::norm(episode(5000));
    bc::alone(state, op, bc::timed([&] {
                  f.st.set_watched_key(key, true);
                  f.st.clear_watched(key);
              }));
}
BENCHMARK(BM_ClearAndSave)->Apply(bc::once);

void BM_LoadState(benchmark::State& state) {
    const char* op = "Load, 10,000 watched";
    if (bc::replay(state, op)) return;
    Fixture f;
    bc::alone(state, op, bc::timed([&] {
                  state::AppState loaded(f.st.state_dir());
                  benchmark::DoNotOptimize(loaded.watched().size());
              }));
}
BENCHMARK(BM_LoadState)->Apply(bc::once);

void BM_StateText(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(state::to_json(f.st, "\n"));
}
BENCHMARK(BM_StateText)->Unit(benchmark::kMicrosecond);

void BM_IsWatchedKey(benchmark::State& state) {
    Fixture f;
    const std::string hit = state::norm(episode(5000)), miss = state::norm(episode(WATCHED + 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.st.is_watched_key(hit));
        benchmark::DoNotOptimize(f.st.is_watched_key(miss));
    }
}
BENCHMARK(BM_IsWatchedKey);

// With 20 folders being watched, and with 10,000: the cost must not grow.
void BM_IsWatching(benchmark::State& state) {
    Fixture f;
    std::vector<std::string> watching = f.st.watching();
    for (int i = 20; i < state.range(0); ++i) watching.push_back("/media/more tv/Show " + std::to_string(i));
    f.st.set_list_for_testing(state::AppState::List::watching, std::move(watching));
    const std::string folder = "/media/tv/Show 7/";
    for (auto _ : state) benchmark::DoNotOptimize(f.st.is_watching(folder));
}
BENCHMARK(BM_IsWatching)->Arg(20)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kLoadChild) == 0) return load_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
