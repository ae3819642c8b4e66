// Waits until the window has read and handled every change on the disk: no
// event waits, no relisting is due.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include "app.h"
#include "library_view.h"

inline void settle(MediaPlayerApp& app) {
    // Events are queued while the disk is changed, so one is waiting already;
    // each turn blocks until the notifier or the coalescing timer wakes it.
    for (int i = 0; i < 10000 && !app.tree().tree_model().watch_settled(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
