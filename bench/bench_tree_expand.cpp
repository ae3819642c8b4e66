// Expanding the 45,000-entry Flat folder in the window (20,000 folders,
// 20,000 videos, 5,000 other files) until its rows are in the tree, against
// `ls` on the same folder.
#include <QTreeView>

#include <filesystem>

#include "bench_trees.h"
#include "bench_window.h"

namespace {

// The tree back to the one unlisted root, as a fresh start would show it.
void reset_to_root(BenchApp& app, const std::string& dir) {
    app.tree().clear_rows();
    app.tree()._insert_root(dir);
}

// A shown window on a fresh home, for the Flat folder; the home goes at the end.
struct Scene {
    const std::string dir = bench_trees::flat_folder();
    const std::string home = bench_window::fresh_home();
    BenchApp app;
    const std::string key = state::norm(dir);
    const char* error = dir.empty() ? "no tree" : !bench_window::show(app) ? "window not shown" : nullptr;
    ~Scene() {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

void BM_ExpandFlat(benchmark::State& state) {
    Scene s;
    if (s.error) return state.SkipWithError(s.error);
    BenchApp& app = s.app;
    const std::string& dir = s.dir;
    const std::string& key = s.key;
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_to_root(app, dir);
        state.ResumeTiming();
        // What a click on the expand indicator does: the expand notification lists the folder.
        app.tree().expand(app.tree().tree_model().index_of(key));
        rows =
            static_cast<std::size_t>(app.tree().tree_model().rowCount(app.tree().tree_model().index_of(key)));
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExpandFlat)->Unit(benchmark::kMillisecond);

// The same, then the view laid out and painted once.
void BM_ExpandFlatAndPaint(benchmark::State& state) {
    Scene s;
    if (s.error) return state.SkipWithError(s.error);
    BenchApp& app = s.app;
    const std::string& dir = s.dir;
    const std::string& key = s.key;
    for (auto _ : state) {
        state.PauseTiming();
        reset_to_root(app, dir);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        app.tree().expand(app.tree().tree_model().index_of(key));
        app.tree().viewport()->repaint();
    }
}
BENCHMARK(BM_ExpandFlatAndPaint)->Unit(benchmark::kMillisecond);

void BM_LsFlat(benchmark::State& state) {
    const std::string dir = bench_trees::flat_folder();
    if (dir.empty()) return state.SkipWithError("no tree");
    bench_trees::run_command(state, "ls " + bench_trees::quoted(dir) + " > /dev/null");
}
BENCHMARK(BM_LsFlat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
