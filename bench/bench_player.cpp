// Following the player: a positions save against writing, flushing and
// renaming the same bytes by hand; one bus change handled; the CPU the
// window spends while an episode plays (a stand-in MPRIS player on a bus of
// the benchmark's own); start-up with 10,000 stored positions against the
// same home without them, to the first frame and (without an aim) to the
// moment the positions are in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "app.h"
#include "bench_compare.h"
#include "bench_window.h"
#include "library_session.h"
#include "mpris_tracker.h"
#include "player_follower.h"
#include "positions.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;
namespace bc = bench_compare;

// Passed as the first argument when the benchmark runs itself again; main() then goes to
// child_main() instead of running benchmarks.
const char* kChildFlag = "--player-startup-child";
// The child waits for the stored positions as well as the first frame.
const char* kUntilPositionsFlag = "--until-positions";

// mkdtemp() overwrites the six X's in place, so `dir` holds the real name once it succeeds. The
// result is an empty string when no directory could be made.
std::string temp_dir(const char* what) {
    std::string dir =
        (fs::temp_directory_path() / (std::string("kinoloom-bench-") + what + "-XXXXXX")).string();
    return ::mkdtemp(dir.data()) ? dir : std::string();
}

// One figure against an aim of at most `most`, reported to the table and to Google Benchmark.
void report(benchmark::State& state, const std::string& op, double value, const char* unit, double most) {
    bc::Row r(op, value);
    r.unit = unit;
    r.aim = bc::at_most(most);
    bc::write_row(r);
    // Only seconds can stand as the iteration time. A figure in another unit, such as ticks,
    // reports a time of 0 and is carried by the counter below.
    for (auto _ : state) state.SetIterationTime(std::strcmp(unit, "s") == 0 ? value : 0);
    state.counters[unit] = value;
}

// ---- a positions save

bool write_by_hand(const std::string& dir, const std::string& text) {
    // The temporary file sits in the same directory as its target, because rename() replaces a
    // file atomically only within one file system.
    const std::string tmp = dir + "/positions.tmp", file = dir + "/positions.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write counts as a failure, and fsync() is then not tried.
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close() comes first in the condition so that the descriptor is released even after a failed
    // write; the rename is reached only when the write, the sync and the close all succeeded.
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), file.c_str()) != 0) return false;
    // Syncing the file does not make its new name durable; that takes an fsync() of the directory
    // holding it.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    return synced;
}

void BM_SavePositions(benchmark::State& state) {
    const char* op = "Positions save, 500 positions";
    if (bc::replay(state, op)) return;
    const std::string dir = temp_dir("positions");
    positions::Store store(dir);
    // Twenty episodes to a show: i = 45 falls in "Show 2" with position 60,045.
    for (int i = 0; i < 500; ++i)
        store.set(
            "/media/tv/Show " + std::to_string(i / 20) + "/Season 1/Episode " + std::to_string(i) + ".mkv",
            {60'000 + i, 2'700'000});
    // Serialized once, outside the timing, so the reference pays for the file system work alone.
    const std::string text = positions::to_json(store.all());
    bc::compare(state, op, bc::timed([&] { benchmark::DoNotOptimize(store.save()); }),
                {{"write+fsync+rename, in process",
                  [&]() -> bc::Sample {
                      const double t0 = bc::now();
                      if (!write_by_hand(dir, text)) return {};
                      return {bc::now() - t0};
                  },
                  bc::ratio_at_most(1.2)}});
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SavePositions)->Apply(bc::once);

// ---- one bus change

// A new file and its status, as VLC announces them; the tracker alone, with no bus to ask.
void BM_BusChange(benchmark::State& state) {
    const char* op = "One bus change handled (a new file, playing)";
    if (bc::replay(state, op)) return;
    // No connection was ever registered under this name, so the tracker gets a disconnected one
    // and whatever it asks of the bus fails.
    MprisTracker tracker(QDBusConnection(QStringLiteral("no-bus")));
    const QString owner = QStringLiteral(":1.42");
    // The owner given here is the one passed to handle_properties() below, so the changes come
    // from a player the tracker already has.
    tracker.adopt_for_testing(QStringLiteral("org.mpris.MediaPlayer2.vlc"), owner, {});
    const auto change = [&](int i) {
        QVariantMap meta;
        meta.insert(
            QStringLiteral("mpris:trackid"),
            QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/videolan/vlc/playlist/%1").arg(i))));
        // Joined with + because QString::arg() would take escapes such as %20 for place markers.
        // The URL holds escaped spaces, an escaped # and a two-byte é.
        meta.insert(QStringLiteral("xesam:url"),
                    QString(QStringLiteral("file:///media/tv/The%20Show/Season%2001/E%20%23") +
                            QString::number(i) + QStringLiteral("%20%C3%A9.mkv")));
        // MPRIS gives lengths in microseconds: 2,700,000,000 is 45 minutes, which is too large for
        // a signed 32-bit integer, hence qlonglong.
        meta.insert(QStringLiteral("mpris:length"), qlonglong(2'700'000'000));
        QVariantMap changed;
        changed.insert(QStringLiteral("Metadata"), meta);
        // The status alternates with i, so each change differs from the one before in both its
        // file and its status.
        changed.insert(QStringLiteral("PlaybackStatus"),
                       i % 2 ? QStringLiteral("Playing") : QStringLiteral("Paused"));
        return QList<QVariant>{QStringLiteral("org.mpris.MediaPlayer2.Player"), changed, QStringList()};
    };
    // All changes are built before the clock starts, so that only their handling is timed.
    std::vector<QList<QVariant>> changes;
    for (int i = 0; i < 1000; ++i) changes.push_back(change(i));
    std::vector<double> each;
    for (int round = 0; round < 20; ++round) {
        const double t0 = bc::now();
        for (const auto& c : changes) tracker.handle_properties(owner, c);
        // Each round yields the mean cost of one change over 1,000 of them; the median of the 20
        // rounds is what gets reported.
        each.push_back((bc::now() - t0) / static_cast<double>(changes.size()));
        QCoreApplication::processEvents();  // the failed readings come back
    }
    std::sort(each.begin(), each.end());
    report(state, op, each[each.size() / 2], "s", 0.001);
}
BENCHMARK(BM_BusChange)->Apply(bc::once);

// ---- idle while playing

long cpu_ticks() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program name in parentheses, which may itself contain spaces or
    // parentheses, so the fields are counted from the last one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " leaves the third field as the first word, which is why the count below starts
    // at 3. Fields 14 and 15 are user and system time in clock ticks, for the whole process.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Runs a nested event loop rather than sleeping, so that the window, its timers and its bus
// traffic go on as usual during the wait.
void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_IdleWhilePlaying(benchmark::State& state) {
    const char* op = "CPU while an episode plays, 10 s";
    if (bc::replay(state, op)) return;
    const std::string root = temp_dir("idle");
    fs::create_directories(root + "/lib/Show/S1");
    std::ofstream(root + "/lib/Show/S1/E 01.mkv") << "";
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
               QString::fromStdString("--address=unix:path=" + root + "/bus")});
    // Gives the daemon about 2 s (200 waits of 10 ms) to create its socket.
    for (int i = 0; i < 200 && !fs::exists(root + "/bus"); ++i) wait_ms(10);
    if (!fs::exists(root + "/bus")) return bc::skip(state, op, "no dbus-daemon");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/bus").c_str(), 1);
    bench_window::fresh_home();
    // Built only after the bus address has been changed, since main() set it to a path that does
    // not exist.
    auto app = std::make_unique<MediaPlayerApp>();
    app->session().add_root(root + "/lib");
    bench_window::show(*app);
    QProcess player;
    player.start(QStringLiteral(KINOLOOM_MPRIS_STANDIN), {});
    // The track URL is the percent-encoded form of the "E 01.mkv" created above, with a length of
    // 45 minutes in microseconds. QProcess buffers the text, so it can be written before the
    // player has started.
    player.write(QByteArray("own org.mpris.MediaPlayer2.vlc\ntrack /t/1 file://") +
                 QByteArray::fromStdString(root) + "/lib/Show/S1/E%2001.mkv 2700000000\nstatus Playing\n");
    // The cast is unchecked: it relies on the follower's tracker being an MprisTracker here.
    auto* tracker = static_cast<MprisTracker*>(app->player_follower().tracker());
    for (int i = 0; i < 300 && !(tracker->players() == 1 && tracker->settled()); ++i) wait_ms(10);
    // Lets the work set off by the new player die down before the first CPU reading.
    wait_ms(500);
    if (tracker->players() != 1) return bc::skip(state, op, "the stand-in player was not followed");
    // The bus and the player are processes of their own, so their CPU time stays out of the
    // figure.
    const long before = cpu_ticks();
    wait_ms(10'000);
    const long ticks = cpu_ticks() - before;
    report(state, op, static_cast<double>(ticks), "ticks", 0);
    player.kill();
    player.waitForFinished();
    // The window goes before its bus is killed, so it never has to handle losing the connection.
    app.reset();
    bus.kill();
    bus.waitForFinished();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_IdleWhilePlaying)->Apply(bc::once);

// ---- start-up with 10,000 positions

// A home with 50 recent episodes of a small library; with `positions`,
// 10,000 stored positions, the 50 among them.
std::string startup_home(bool with_positions) {
    // Each variant is built once and shared by later calls, so both start-up benchmarks use the
    // same homes and main() can find them again to delete them.
    static std::map<bool, std::string> homes;
    if (const auto it = homes.find(with_positions); it != homes.end()) return it->second;
    const std::string dir = temp_dir("player-startup");
    const std::string lib = dir + "/lib";
    state::AppState st(dir + "/.bramblestow");
    positions::Store store(dir + "/.bramblestow");
    std::vector<std::string> recent;
    for (int s = 0; s < 10; ++s)
        for (int e = 0; e < 5; ++e) {
            const std::string folder = lib + "/Show " + std::to_string(s) + "/Season 1";
            fs::create_directories(folder);
            const std::string file = folder + "/Episode " + std::to_string(e) + ".mkv";
            std::ofstream(file) << "";
            recent.push_back(file);
            store.set(state::norm(file), {600'000, 2'700'000});
        }
    // Counts by the size of the store, not by i: the 50 recent episodes are already in, so 9,950
    // more are added. No files are created for these.
    for (int i = 0; store.all().size() < 10'000; ++i)
        store.set(lib + "/Other/Season " + std::to_string(i / 20) + "/Episode " + std::to_string(i) + ".mkv",
                  {120'000, 2'700'000});
    st.set_list_for_testing(state::AppState::List::roots, {lib});
    st.set_list_for_testing(state::AppState::List::recent, recent);
    st.save();
    // The store is filled in either case but saved only here, so the two homes differ in nothing
    // but the saved positions.
    if (with_positions) store.save();
    return homes[with_positions] = dir;
}

bc::Run child(const std::string& home, bool until_positions = false) {
    return [home, until_positions]() -> bc::Sample {
        ::setenv("HOME", home.c_str(), 1);
        // Taken before the process is launched, so loading the program counts too. The child
        // prints a reading of bc::now(), so the subtraction needs that clock to be common to both
        // processes.
        const double start = bc::now();
        const bc::Sample shown =
            until_positions ? bc::run_self({kChildFlag, kUntilPositionsFlag}) : bc::run_self({kChildFlag});
        // A child that failed prints no figure, and this becomes an empty sample rather than a
        // false time.
        if (shown.size() != 1 || shown[0] <= start) return {};
        return {shown[0] - start};
    };
}

int child_main(int argc, char** argv) {
    const bool until_positions = argc >= 3 && std::strcmp(argv[2], kUntilPositionsFlag) == 0;
    QApplication qapp(argc, argv);
    MediaPlayerApp w;
    // Connected before the show: they may come in while the first frame is painted.
    double positions_in = 0;
    QEventLoop waiting;
    QObject::connect(&w.session(), &LibrarySession::positions_changed, &waiting, [&] {
        // Only the first arrival is kept; later signals must not move the time.
        if (positions_in == 0) positions_in = bc::now();
        waiting.quit();
    });
    bench_window::PaintWait painted(&w);
    w.show();
    if (!painted.wait()) return 1;
    double done = bc::now();
    if (until_positions) {
        // If the positions came in during the painting, their signal is already past and waiting
        // for it would run into the 10 s limit.
        if (positions_in == 0) {
            QTimer::singleShot(10'000, &waiting, &QEventLoop::quit);
            waiting.exec();
        }
        if (positions_in == 0) return 1;
        // Both events must have happened, so the later one counts: a frame at 1.2 s with positions
        // at 1.0 s gives 1.2 s.
        done = std::max(done, positions_in);
    }
    std::printf("%.9f\n", done);
    std::fflush(stdout);
    return 0;
}

void BM_StartupPositions(benchmark::State& state) {
    const char* op = "Start-up, 10,000 stored positions, offscreen";
    if (bc::replay(state, op)) return;
    bc::compare(state, op, child(startup_home(true)),
                {{"no positions", child(startup_home(false)), bc::ratio_at_most(1.05)}});
}
BENCHMARK(BM_StartupPositions)->Apply(bc::once);

// The reading that the first frame does not wait for, shown without an aim.
void BM_StartupUntilPositions(benchmark::State& state) {
    const char* op = "Start-up until 10,000 stored positions are in, offscreen";
    if (bc::replay(state, op)) return;
    // The reference run stops at its first frame, as it has no stored positions to wait for.
    bc::compare(state, op, child(startup_home(true), true), {{"no positions", child(startup_home(false))}});
}
BENCHMARK(BM_StartupUntilPositions)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, as it would report the child's
    // flags as unrecognized.
    if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // No player of this desktop reaches the window; the idle benchmark starts a bus of its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    QApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (bool p : {true, false}) {
        std::error_code ec;
        // startup_home() returns the home made earlier. If the benchmarks that use it did not run,
        // it builds one here, which is removed at once.
        fs::remove_all(startup_home(p), ec);
    }
    return 0;
}
