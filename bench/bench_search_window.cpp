// The folder search through the real window, over the three roots of the
// search tree, matching nothing so that it walks everything, warm and cold:
// the time from the search to its result in the status bar, and the longest
// the event loop went without turning meanwhile (the gaps of a 5 ms timer).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "bench_trees.h"
#include "bench_window.h"
#include "search_bar.h"

namespace {

namespace bc = bench_compare;

const char* kNothing = "zqxjv";

// A window over the tree's three roots, shown; none without the tree. Each
// benchmark has its own, gone before the QApplication of main() is.
std::unique_ptr<BenchApp> window() {
    const std::string t = bench_trees::tree("search");
    if (t.empty()) return nullptr;
    bench_window::fresh_home();
    auto app = std::make_unique<BenchApp>();
    app->session().store_for_testing().set_list_for_testing(state::AppState::List::roots,
                                                            {t + "/A", t + "/B", t + "/C"});
    app->tree().rebuild();
    bench_window::show(*app);
    return app;
}

struct Searched {
    double seconds = 0;  // to the result
    double stall = 0;    // the longest gap of the event loop, in seconds
};

Searched search_once(BenchApp& app, bool cold) {
    if (cold) bc::drop_caches();
    app._set_status(QStringLiteral("before"));
    app.search_bar()._set_search_text(QString::fromLatin1(kNothing));
    if (app.search_bar()._search_after()) app.search_bar()._search_after()->stop();
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    probe.start();
    app.search_bar()._do_search();
    // Waits as the window's own loop does (the probe wakes it every 5 ms).
    while (!app.status_label().text().contains(QStringLiteral("No folders match")))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Searched s;
    s.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    s.stall = static_cast<double>(std::max(longest, clock.elapsed() - last)) / 1e3;
    return s;
}

void measure(benchmark::State& state, bool cold, bool stall) {
    const std::string when = cold ? "cold" : "warm";
    const std::string op = stall ? "Longest stall of a search through the window (" + when + ")"
                                 : "Search through the window to its result (" + when + ")";
    if (bc::replay(state, op)) return;
    if (cold && !bc::drop_caches()) return bc::skip(state, op, "/proc/sys/vm/drop_caches cannot be written");
    const std::unique_ptr<BenchApp> app = window();
    if (!app) return bc::skip(state, op, "no tree");
    bc::alone(
        state, op,
        [&app, cold, stall]() -> bc::Sample {
            const Searched s = search_once(*app, cold);
            return {stall ? s.stall : s.seconds};
        },
        stall ? bc::at_most(0.05) : bc::Aim{});
}

void BM_SearchWindow_Warm(benchmark::State& state) { measure(state, false, false); }
void BM_SearchWindow_WarmStall(benchmark::State& state) { measure(state, false, true); }
void BM_SearchWindow_Cold(benchmark::State& state) { measure(state, true, false); }
void BM_SearchWindow_ColdStall(benchmark::State& state) { measure(state, true, true); }
BENCHMARK(BM_SearchWindow_Warm)->Apply(bc::once);
BENCHMARK(BM_SearchWindow_WarmStall)->Apply(bc::once);
BENCHMARK(BM_SearchWindow_Cold)->Apply(bc::once);
BENCHMARK(BM_SearchWindow_ColdStall)->Apply(bc::once);

}  // namespace

int main(int argc, char** argv) { return bench_window::run(argc, argv); }
