// Start-up: from process start to the window shown (offscreen), with a home
// whose state holds 50 recent files in 10 folders and 20 watching folders of
// the Shows library, against an empty QMainWindow shown the same way. Each
// run is a fresh process: this executable starts itself with a child flag.
#include <QApplication>
#include <QMainWindow>
#include <QThread>
#include <QWindow>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "app.h"
#include "bench_trees.h"
#include "library.h"
#include "state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kChildFlag = "--startup-child";

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// In the child: build the window, show it, report the moment it is exposed.
int child_main(int argc, char** argv, const std::string& kind) {
    QApplication app(argc, argv);
    std::unique_ptr<QMainWindow> w;
    if (kind == "window") {
        w = std::make_unique<MediaPlayerApp>();
    } else {
        w = std::make_unique<QMainWindow>();
        w->resize(900, 600);
    }
    w->show();
    while (!(w->windowHandle() && w->windowHandle()->isExposed())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();
    std::printf("%.9f\n", now_seconds());
    std::fflush(stdout);
    return 0;
}

// A home whose state file names real folders of the Shows library.
std::string startup_home() {
    static const std::string home = []() -> std::string {
        const std::string t = bench_trees::tree("shows");
        if (t.empty()) return {};
        const std::string root = t + "/Shows";
        std::vector<std::string> shows;
        for (const auto& e : fs::directory_iterator(root))
            if (e.is_directory()) shows.push_back(e.path().string());
        std::sort(shows.begin(), shows.end());
        std::string dir = (fs::temp_directory_path() / "kinoloom-bench-startup-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return {};
        state::AppState st(dir + "/.bramblestow");
        st.roots = {root};
        for (int i = 0; i < 20 && i < static_cast<int>(shows.size()); ++i) st.watching.push_back(shows[i]);
        for (int s = 0; s < 10 && s < static_cast<int>(shows.size()); ++s) {
            std::vector<std::string> seasons;
            for (const auto& e : fs::directory_iterator(shows[s]))
                if (e.is_directory()) seasons.push_back(e.path().string());
            std::sort(seasons.begin(), seasons.end());
            if (seasons.empty()) continue;
            const auto listing = library::list_folder(seasons.front());
            for (int i = 0; i < 5 && i < static_cast<int>(listing.files.size()); ++i) {
                const std::string p = seasons.front() + "/" + listing.files[i];
                st.recent.push_back(p);
                st.watched.insert(state::norm(p));
            }
        }
        st.save();
        return dir;
    }();
    return home;
}

void run_child(benchmark::State& state, const char* kind) {
    const std::string home = startup_home();
    if (home.empty()) return state.SkipWithError("no tree");
    ::setenv("HOME", home.c_str(), 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string flag = kChildFlag, k = kind;
        char* args[] = {self.data(), flag.data(), k.data(), nullptr};
        pid_t pid = 0;
        const double start = now_seconds();
        const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            return state.SkipWithError("spawn");
        }
        char buf[64] = {};
        std::size_t got = 0;
        for (ssize_t n; got < sizeof buf - 1 && (n = ::read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double shown = std::atof(buf);
        if (got == 0 || shown <= start) return state.SkipWithError("child reported nothing");
        state.SetIterationTime(shown - start);
    }
}

void BM_StartupWindow(benchmark::State& state) { run_child(state, "window"); }
BENCHMARK(BM_StartupWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartupEmptyMainWindow(benchmark::State& state) { run_child(state, "empty"); }
BENCHMARK(BM_StartupEmptyMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argc, argv, argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string home = startup_home();
    if (!home.empty()) {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    return 0;
}
