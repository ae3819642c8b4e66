// Start-up: from process start to the window's first frame painted, with a
// home whose state holds 50 recent files in 10 folders and 20 watching
// folders of the Shows library, against an empty QMainWindow painted the
// same way. Then a big history: 10,000 watching folders of the search
// library against the same library with an empty history, on either tab.
// Each run is a fresh process: this executable starts itself with a child
// flag. `make bench` runs it offscreen and again under Xvfb.
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "app.h"
#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "library.h"
#include "recent_panel.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;

const char* kChildFlag = "--startup-child";
constexpr std::size_t WATCHING = 10000;

// In the child: build the window, show it, report the moment its first
// frame is painted. "shows" opens on the Shows & Seasons tab.
int child_main(int argc, char** argv, const std::string& kind) {
    QApplication app(argc, argv);
    std::unique_ptr<QMainWindow> w;
    if (kind == "window" || kind == "shows") {
        auto window = std::make_unique<MediaPlayerApp>();
        if (kind == "shows") window->recent_panel().recent_nb()->setCurrentIndex(1);
        w = std::move(window);
    } else {
        w = std::make_unique<QMainWindow>();
        w->resize(900, 600);
    }
    bench_window::PaintWait painted(w.get());
    w->show();
    if (!painted.wait()) return 1;
    std::printf("%.9f\n", bench_compare::now());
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
        std::vector<std::string> watching, recent;
        for (int i = 0; i < 20 && i < static_cast<int>(shows.size()); ++i) watching.push_back(shows[i]);
        for (int s = 0; s < 10 && s < static_cast<int>(shows.size()); ++s) {
            std::vector<std::string> seasons;
            for (const auto& e : fs::directory_iterator(shows[s]))
                if (e.is_directory()) seasons.push_back(e.path().string());
            std::sort(seasons.begin(), seasons.end());
            if (seasons.empty()) continue;
            const auto listing = library::list_folder(seasons.front());
            for (int i = 0; i < 5 && i < static_cast<int>(listing.files.size()); ++i) {
                const std::string p = seasons.front() + "/" + listing.files[i];
                recent.push_back(p);
                st.set_watched_key(state::norm(p), true);
            }
        }
        st.set_list_for_testing(state::AppState::List::roots, {root});
        st.set_list_for_testing(state::AppState::List::watching, std::move(watching));
        st.set_list_for_testing(state::AppState::List::recent, std::move(recent));
        st.save();
        return dir;
    }();
    return home;
}

// A home whose state names the search library's three roots and, when
// `watching`, its first 10,000 show and season folders in sorted order.
std::string watching_home(bool watching) {
    static std::map<bool, std::string> homes;
    if (const auto it = homes.find(watching); it != homes.end()) return it->second;
    std::string& home = homes[watching];
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return home;
    std::string dir = (fs::temp_directory_path() / "kinoloom-bench-watching-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return home;
    state::AppState st(dir + "/.bramblestow");
    std::vector<std::string> roots, folders;
    for (const char* r : {"A", "B", "C"}) roots.push_back(t + "/" + r);
    for (const std::string& root : roots) {
        const auto shows = library::list_folder(root);
        for (const std::string& show : shows.folders) {
            if (!watching || folders.size() >= WATCHING) break;
            folders.push_back(root + "/" + show);
            for (const std::string& season : library::list_folder(root + "/" + show).folders)
                if (folders.size() < WATCHING) folders.push_back(root + "/" + show + "/" + season);
        }
    }
    st.set_list_for_testing(state::AppState::List::roots, std::move(roots));
    st.set_list_for_testing(state::AppState::List::watching, std::move(folders));
    st.save();
    return home = dir;
}

namespace bc = bench_compare;

// One fresh process of `kind`: seconds from its start to its first frame,
// with HOME at `home` (the current one when empty).
bc::Run child(const char* kind, std::string home = {}) {
    return [kind, home]() -> bc::Sample {
        if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
        const double start = bc::now();
        const bc::Sample shown = bc::run_self({kChildFlag, kind});
        if (shown.size() != 1 || shown[0] <= start) return {};
        return {shown[0] - start};
    };
}

void BM_Startup(benchmark::State& state) {
    // A real X server is slower to show anything, so its aim is tighter.
    const bool x = qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("xcb");
    const std::string op = x ? "Start-up to first frame, Xvfb" : "Start-up to first frame, offscreen";
    if (bc::replay(state, op)) return;
    const std::string home = startup_home();
    if (home.empty()) return bc::skip(state, op, "no tree");
    bc::compare(state, op, child("window", home),
                {{"empty QMainWindow", child("empty", home), bc::ratio_at_most(x ? 1.3 : 2)}});
}
BENCHMARK(BM_Startup)->Apply(bc::once);

// Arg 0: the window opens on Episodes; arg 1: on Shows & Seasons, whose
// rows are then made before the first frame.
void BM_StartupWatching(benchmark::State& state) {
    const bool x = qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("xcb");
    const bool shows = state.range(0) != 0;
    const std::string op = std::string("Start-up, 10,000 watching folders") +
                           (shows ? ", on Shows & Seasons" : "") + (x ? ", Xvfb" : ", offscreen");
    if (bc::replay(state, op)) return;
    const std::string full = watching_home(true);
    const std::string empty = watching_home(false);
    if (full.empty() || empty.empty()) return bc::skip(state, op, "no tree");
    const char* kind = shows ? "shows" : "window";
    bc::compare(state, op, child(kind, full),
                {{"empty history", child(kind, empty), bc::ratio_at_most(1.3)}});
}
BENCHMARK(BM_StartupWatching)->Arg(0)->Arg(1)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argc, argv, argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& home : {startup_home(), watching_home(true), watching_home(false)}) {
        std::error_code ec;
        if (!home.empty()) fs::remove_all(home, ec);
    }
    return 0;
}
