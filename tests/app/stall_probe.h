// How long the event loop went without turning: a 5 ms timer whose gaps are
// measured. A window that waits on the disk shows as one long gap.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdint>

namespace testing_support {

class StallProbe {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        timer_.start();
    }
    // The longest gap between two turns so far, in milliseconds, the one
    // going on now included.
    qint64 longest_ms() const { return std::max(longest_, clock_.elapsed() - last_); }

private:
    void tick() {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

}  // namespace testing_support
