// The real main window for benchmarks, a throw-away home for the state file, and a main() that brings up Qt.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
#include "appearance.h"
#include "bench_compare.h"
#include "library_session.h"
#include "library_view.h"
#include "recent_panel.h"
#include "state.h"

using BenchApp = MediaPlayerApp;

namespace bench_window {

// A fresh, empty home whose state file only this run sees.
inline std::string fresh_home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kinoloom-bench-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return {};
    ::setenv("HOME", tmpl.c_str(), 1);
    state::set_home_for_testing(tmpl);
    return tmpl;
}

// Shows the window and lets Qt lay it out and expose it.
inline bool show(QWidget& w) {
    w.show();
    for (int i = 0; i < 200; ++i) {
        QCoreApplication::processEvents();
        if (w.windowHandle() && w.windowHandle()->isExposed()) return true;
        QThread::msleep(1);
    }
    return false;
}

// Waits until `target` or a widget inside it has been painted; with the
// widget painting done inside one event, the frame is flushed when that
// event returns. False after 10 s without a paint.
class PaintWait : public QObject {
public:
    explicit PaintWait(QWidget* target) : target_(target) { qApp->installEventFilter(this); }
    ~PaintWait() override { qApp->removeEventFilter(this); }
    bool wait() {
        QElapsedTimer t;
        t.start();
        while (!painted_ && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return painted_;
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w == target_ || target_->isAncestorOf(w)) painted_ = true;
        }
        return false;
    }

private:
    QWidget* target_;
    bool painted_ = false;
};

using bench_compare::resident_bytes;

inline int run(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_window
