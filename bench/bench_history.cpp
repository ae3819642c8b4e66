// The shared history: joining a share whose journals hold 100,000 entries
// from two other computers (time, and memory against the journals' size, in
// a fresh process), one change's append to this computer's journal against
// writing and fsyncing the same bytes by hand, and the CPU an idle share
// covered by a watch costs in 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/times.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "history_journal.h"
#include "history_share.h"
#include "library_session.h"
#include "state.h"

namespace {

namespace bc = bench_compare;
namespace fs = std::filesystem;

constexpr int ENTRIES = 100000;
constexpr const char* kJoinChild = "--join-child";

fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kinoloom-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

std::string episode(int i) {
    const int show = i / 200, season = i / 20 % 10 + 1, ep = i % 20 + 1;
    return "TV/Show " + std::to_string(show) + "/Season " + std::to_string(season) + "/Show " +
           std::to_string(show) + " - S" + std::to_string(season) + "E" + std::to_string(ep) + " - Title.mkv";
}

// A home with a library root named TV, and a shared folder holding two
// other computers' journals of ENTRIES lines in all: mostly marks, some
// clears, plays and watching folders, as years of use leave them.
struct Share {
    fs::path dir = make_dir();
    std::string home = (dir / "home").string(), folder = (dir / "share").string();
    std::uint64_t bytes = 0;

    Share() {
        fs::create_directories(home);
        fs::create_directories(folder);
        fs::create_directories(dir / "library" / "TV");
        std::string a, b;
        const std::uint64_t t0 = 1'700'000'000'000ULL;
        for (int i = 0; i < ENTRIES; ++i) {
            std::string& out = i % 2 == 0 ? a : b;
            const char* id = i % 2 == 0 ? "0123456789abcdef" : "fedcba9876543210";
            history::Op op = history::Op::watched;
            std::string path = episode(i / 2 * 7 % (ENTRIES / 2) + i % 2);
            if (i % 10 == 3) op = history::Op::unwatched;
            if (i % 10 == 5) op = history::Op::play;
            if (i % 50 == 7) {
                op = history::Op::watching;
                path = path.substr(0, path.rfind('/'));
            }
            out += history::format_line({{t0 + static_cast<std::uint64_t>(i) * 1000, 0, id}, op, path});
        }
        std::ofstream(folder + "/kinoloom-history-0123456789abcdef-desk.log", std::ios::binary) << a;
        std::ofstream(folder + "/kinoloom-history-fedcba9876543210-laptop.log", std::ios::binary) << b;
        bytes = a.size() + b.size();
    }
    ~Share() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // This computer's session in its home, with its root.
    std::unique_ptr<LibrarySession> session() const {
        state::set_home_for_testing(home);
        auto s = std::make_unique<LibrarySession>();
        s->load();
        s->start();
        if (s->store().roots().empty()) s->add_root((dir / "library" / "TV").string());
        return s;
    }
};

Share& share() {
    static Share s;
    return s;
}

// The child: one join in a fresh process, from a home that never shared;
// prints its time, the growth of resident memory and the journals' size.
int join_child(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Share s;
    std::unique_ptr<LibrarySession> session = s.session();
    const double before = bc::resident_bytes();
    const double t0 = bc::now();
    if (session->history().share(s.folder)) return 1;
    const double seconds = bc::now() - t0;
    const double grown = bc::resident_bytes() - before;
    if (session->store().watched().empty()) return 1;
    std::printf("%.9f %.0f %.0f\n", seconds, grown, static_cast<double>(s.bytes));
    return 0;
}

void BM_JoinShare_100k(benchmark::State& state) {
    const char* op = "Join a share of 100,000 entries, fresh process";
    if (bc::replay(state, op)) return;
    const bc::Outcome& out = bc::alone(
        state, op, [] { return bc::run_self({kJoinChild}); }, bc::at_most(1.0));
    std::vector<double> ratio;
    for (const bc::Sample& s : out.ours)
        if (s.size() == 3 && s[2] > 0) ratio.push_back(s[1] / s[2]);
    if (ratio.empty()) return;
    bc::Row mem("Memory after joining, 100,000 entries", bc::median(ratio));
    mem.unit = "x journals";
    mem.aim = bc::at_most(2.0);
    bc::write_row(mem);
    state.counters["memory_per_journal_byte"] = mem.ours;
}
BENCHMARK(BM_JoinShare_100k)->Apply(bc::once);

// One mark's line appended and flushed to both journals (the shared one and
// this computer's own), against the same bytes written and fsynced by hand
// to a file beside each; and the GUI thread's part alone, which only hands
// the line to the writers.
void BM_JournalAppend(benchmark::State& state) {
    const char* op = "Append one change to both journals";
    const char* gui = "Append one change: the GUI thread's part";
    if (bc::replay(state, op) && bc::replay(state, gui)) return;
    Share& s = share();
    std::unique_ptr<LibrarySession> session = s.session();
    if (session->history().folder().empty() && session->history().share(s.folder)) {
        bc::skip(state, op, "the share could not be joined");
        return;
    }
    const std::string file = (s.dir / "library" / "TV" / "Show 1" / "Season 1" / "E01.mkv").string();
    const std::string line = history::format_line(
        {{1'800'000'000'000ULL, 0, session->history().computer_id()}, history::Op::watched, episode(1)});
    const auto by_hand = [](const std::string& path) {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    };
    const int fd = by_hand(s.folder + "/by-hand.log");
    const int local_fd = by_hand(session->store().state_dir() + "/by-hand.log");
    const auto write_sync = [&](int f) {
        if (::write(f, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        ::fsync(f);
    };
    const bc::Run reference = bc::timed([&] {
        write_sync(fd);
        write_sync(local_fd);
    });
    bc::compare(state, op, bc::timed([&] {
                    session->history().record({{history::Op::watched, file}});
                    session->history().wait_for_writes();
                }),
                {{"write + fsync of both", reference, bc::ratio_at_most(1.2)}});
    bc::compare(state, gui, bc::timed([&] {
                    session->history().record({{history::Op::watched, file}});
                }),
                {{"write + fsync of both", reference, bc::ratio_at_most(0.2)}});
    session->history().wait_for_writes();
    ::close(fd);
    ::close(local_fd);
}
BENCHMARK(BM_JournalAppend)->Apply(bc::once);

// 10 s of an idle event loop with the shared folder covered by a watch.
void BM_IdleShare(benchmark::State& state) {
    const char* op = "Idle share, CPU ticks in 10 s";
    if (bc::replay(state, op)) return;
    Share& s = share();
    std::unique_ptr<LibrarySession> session = s.session();
    if (session->history().folder().empty()) session->history().share(s.folder);
    if (session->history().polling()) {
        bc::skip(state, op, "no watch covers the shared folder here");
        return;
    }
    // What joining started settles first: the measure is of the idle share alone.
    session->wait_for_saves();
    QTimer::singleShot(1000, Qt::PreciseTimer, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    tms before{}, after{};
    ::times(&before);
    const double t0 = bc::now();
    QTimer::singleShot(10000, Qt::PreciseTimer, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    const double seconds = bc::now() - t0;
    ::times(&after);
    const double ticks =
        static_cast<double>((after.tms_utime - before.tms_utime) + (after.tms_stime - before.tms_stime));
    bc::Row row(op, ticks);
    row.unit = "ticks";
    row.aim = bc::at_most(0);
    bc::write_row(row);
    for (auto _ : state) state.SetIterationTime(seconds);
    state.counters["cpu_ticks"] = ticks;
}
BENCHMARK(BM_IdleShare)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kJoinChild) == 0) return join_child(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
