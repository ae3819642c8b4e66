// The real main window for benchmarks, a throw-away home for the state file, and a main() that brings up Qt.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QThread>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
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
