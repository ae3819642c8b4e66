// Expanding the 45,000-entry Flat folder in the window (20,000 folders,
// 20,000 videos, 5,000 other files) until its rows are in the tree: the first
// expand of a fresh process until its rows are painted, against `ls -f` and
// `ls` on the same folder, with the memory the rows take; the expand
// repeated in one window, to profile; the longest stall of the event loop
// during the expand, and during a relisting of the folder.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bench_compare.h"
#include "bench_trees.h"
#include "bench_window.h"

namespace {

// Turns the event loop until the folder's rows are in (a listing that
// came late, or whose rows wait for the next turn).
void rows_in(const QAbstractItemModel& m, const QModelIndex& at) {
    while (m.rowCount(at) <= 1)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The tree back to the one unlisted root, as a fresh start would show it.
void reset_to_root(BenchApp& app, const std::string& dir) {
    app.tree().tree_model().clear_rows();
    app.tree().tree_model().insert_root(dir);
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
        rows_in(app.tree().tree_model(), app.tree().tree_model().index_of(key));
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
        rows_in(app.tree().tree_model(), app.tree().tree_model().index_of(key));
        app.tree().viewport()->repaint();
    }
}
BENCHMARK(BM_ExpandFlatAndPaint)->Unit(benchmark::kMillisecond);

// The expand as the event loop sees it: from the click until the rows are
// in and laid out, with a 5 ms timer whose longest gap is the longest the
// window went without answering (stall_ms, the worst of the iterations).
void BM_ExpandFlatStall(benchmark::State& state) {
    Scene s;
    if (s.error) return state.SkipWithError(s.error);
    BenchApp& app = s.app;
    LibraryModel& m = app.tree().tree_model();
    qint64 worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_to_root(app, s.dir);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(5);
        bool in = false;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
            // Rows in, then one more turn for the layout and paint they cause.
            if (in) loop.quit();
            in = m.rowCount(m.index_of(s.key)) > 1;
        });
        clock.start();
        tick.start();
        QTimer::singleShot(0, &app, [&] { app.tree().expand(m.index_of(s.key)); });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        worst = std::max(worst, longest);
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
}
BENCHMARK(BM_ExpandFlatStall)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file added to the listed 45,000-entry folder (a copy of it) and the
// folder listed again, as its watch would have it, until the new row is in:
// the longest stall of the event loop (stall_ms) and the time.
void BM_RelistFlatStall(benchmark::State& state) {
    const std::string flat = bench_trees::flat_folder();
    if (flat.empty()) return state.SkipWithError("no tree");
    std::string dir = (std::filesystem::temp_directory_path() / "kinoloom-bench-relist-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return state.SkipWithError("no temporary folder");
    std::error_code ec;
    std::filesystem::copy(flat, dir + "/Flat", std::filesystem::copy_options::recursive, ec);
    const std::string copy = dir + "/Flat";
    {
        const std::string home = bench_window::fresh_home();
        BenchApp app;
        if (ec || !bench_window::show(app)) {
            state.SkipWithError("no copy of the tree, or no window");
        } else {
            LibraryModel& m = app.tree().tree_model();
            m.insert_root(copy);
            const std::string key = state::norm(copy);
            app.tree().expand(m.index_of(key));
            rows_in(m, m.index_of(key));
            qint64 worst = 0;
            int n = 0;
            for (auto _ : state) {
                state.PauseTiming();
                std::fclose(std::fopen((copy + "/zz" + std::to_string(n++) + ".mkv").c_str(), "w"));
                const int want = m.rowCount(m.index_of(key)) + 1;
                state.ResumeTiming();
                QElapsedTimer clock;
                qint64 last = 0, longest = 0;
                QEventLoop loop;
                QTimer tick;
                tick.setTimerType(Qt::PreciseTimer);
                tick.setInterval(5);
                bool in = false;
                QObject::connect(&tick, &QTimer::timeout, [&] {
                    const qint64 now = clock.elapsed();
                    longest = std::max(longest, now - last);
                    last = now;
                    if (in) loop.quit();
                    in = m.rowCount(m.index_of(key)) == want;
                });
                clock.start();
                tick.start();
                QTimer::singleShot(0, &app, [&] { m.relist(key); });
                QTimer::singleShot(20000, &loop, &QEventLoop::quit);
                loop.exec();
                worst = std::max(worst, longest);
            }
            state.counters["stall_ms"] = static_cast<double>(worst);
        }
        std::filesystem::remove_all(home, ec);
    }
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RelistFlatStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

namespace bc = bench_compare;

const char* kChildFlag = "--expand-child";

// In a fresh process whose home names the Flat folder as the one library
// folder: the window shown and painted, then its root row expanded until
// the rows are painted. Prints the seconds, the bytes of resident memory
// each row added, and the rows.
int expand_child(int argc, char** argv) {
    QApplication qapp(argc, argv);
    MediaPlayerApp app;
    {
        bench_window::PaintWait painted(&app);
        app.show();
        if (!painted.wait()) return 1;
    }
    auto* tree = app.findChild<QTreeView*>(QStringLiteral("tree"));
    if (!tree || tree->model()->rowCount() != 1) return 1;
    const QModelIndex root = tree->model()->index(0, 0);
    QCoreApplication::processEvents();
    const double before = bench_window::resident_bytes();
    // The first paint with the rows in: a listing that comes later paints
    // its placeholder first.
    struct RowsPainted : QObject {
        QWidget* target;
        const QAbstractItemModel* model;
        QModelIndex at;
        bool painted = false;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint && o->isWidgetType() && model->rowCount(at) > 1 &&
                (o == target || target->isAncestorOf(static_cast<QWidget*>(o))))
                painted = true;
            return false;
        }
    } painted;
    painted.target = tree->viewport();
    painted.model = tree->model();
    painted.at = root;
    qapp.installEventFilter(&painted);
    const double t0 = bench_compare::now();
    tree->expand(root);
    QElapsedTimer waited;
    waited.start();
    while (!painted.painted && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    qapp.removeEventFilter(&painted);
    if (!painted.painted) return 1;
    const double seconds = bench_compare::now() - t0;
    const int rows = tree->model()->rowCount(root);
    const double grown = bench_window::resident_bytes() - before;
    if (rows < 2) return 1;
    std::printf("%.9f %.1f %d\n", seconds, grown / rows, rows);
    return 0;
}

// A home of its own whose state names the Flat folder; removed at exit.
std::string flat_home() {
    static const struct Home {
        std::string dir;
        Home() {
            const std::string flat = bench_trees::flat_folder();
            std::string t =
                (std::filesystem::temp_directory_path() / "kinoloom-bench-expand-XXXXXX").string();
            if (flat.empty() || !::mkdtemp(t.data())) return;
            state::AppState st(t + "/.bramblestow");
            st.set_list_for_testing(state::AppState::List::roots, {flat});
            st.save();
            dir = t;
        }
        ~Home() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } home;
    return home.dir;
}

void BM_ExpandFlat_FreshProcess(benchmark::State& state) {
    const char* op = "Expand the 45,000-entry folder, fresh process";
    if (bc::replay(state, op)) return;
    const std::string home = flat_home();
    if (home.empty()) return bc::skip(state, op, "no tree");
    ::setenv("HOME", home.c_str(), 1);
    const std::string dir = bench_trees::flat_folder();
    const bc::Outcome& out = bc::compare(state, op, [] { return bc::run_self({kChildFlag}); },
                                         {{"ls -f", bc::process({"ls", "-f", dir}), bc::ratio_at_most(1.5)},
                                          {"ls", bc::process({"ls", dir})}});
    std::vector<double> per_row;
    for (const bc::Sample& s : out.ours)
        if (s.size() == 3) per_row.push_back(s[1]);
    if (per_row.empty()) return;
    bc::Row mem("Memory per row after that expand", bc::median(per_row));
    mem.unit = "B/row";
    mem.aim = bc::at_most(250);
    bc::write_row(mem);
    state.counters["bytes_per_row"] = mem.ours;
    state.counters["rows"] = out.ours.front()[2];
}
BENCHMARK(BM_ExpandFlat_FreshProcess)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) return expand_child(argc, argv);
    return bench_window::run(argc, argv);
}
