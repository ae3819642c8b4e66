// Start-up: from process start to the window's first frame painted, with a
// home whose state holds 50 recent files in 10 folders and 20 watching
// folders of the Shows library, against an empty QMainWindow painted the
// same way. Each run is a fresh process: this executable starts itself with
// a child flag. `make bench` runs it offscreen and again under Xvfb.
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "app.h"
#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"
#include "library.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;

const char* kChildFlag = "--startup-child";

// In the child: build the window, show it, report the moment its first
// frame is painted.
int child_main(int argc, char** argv, const std::string& kind) {
    QApplication app(argc, argv);
    std::unique_ptr<QMainWindow> w;
    if (kind == "window") {
        w = std::make_unique<MediaPlayerApp>();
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

namespace bc = bench_compare;

// One fresh process of `kind`: seconds from its start to its first frame.
bc::Run child(const char* kind) {
    return [kind]() -> bc::Sample {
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
    ::setenv("HOME", home.c_str(), 1);
    bc::compare(state, op, child("window"),
                {{"empty QMainWindow", child("empty"), bc::ratio_at_most(x ? 1.3 : 2)}});
}
BENCHMARK(BM_Startup)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argc, argv, argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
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
