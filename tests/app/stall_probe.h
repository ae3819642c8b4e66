// How long the event loop went without turning: a 5 ms timer whose gaps are
// measured. A window that waits on the disk shows as one long gap.
//
// Time the thread spent ready to run but not running (other processes had
// the processors: a loaded test machine) is no stall of ours, and is taken
// out of each gap where the system tells it (/proc/thread-self/schedstat).
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <fstream>

namespace testing_support {

// The longest stall a window test allows. The sanitizers' runtime makes the
// window's own work several times slower (starting a player above all: a
// fork of a process with all its shadow memory), so they get more; a window
// that waits on a hung share stalls for seconds either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr qint64 STALL_LIMIT_MS = 400;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr qint64 STALL_LIMIT_MS = 400;
#else
inline constexpr qint64 STALL_LIMIT_MS = 100;
#endif
#else
inline constexpr qint64 STALL_LIMIT_MS = 100;
#endif

class StallProbe {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        waited_at_last_ = waited_ms();
        timer_.start();
    }
    // The longest gap between two turns so far, in milliseconds, the one
    // going on now included.
    qint64 longest_ms() const { return std::max(longest_, gap_now()); }

private:
    // How long this thread has waited for a processor, in all.
    static qint64 waited_ms() {
        std::ifstream in("/proc/thread-self/schedstat");
        long long running = 0, waiting = 0;
        if (!(in >> running >> waiting)) return 0;
        return static_cast<qint64>(waiting / 1000000);
    }
    qint64 gap_now() const {
        return std::max<qint64>(0, clock_.elapsed() - last_ - (waited_ms() - waited_at_last_));
    }
    void tick() {
        longest_ = std::max(longest_, gap_now());
        last_ = clock_.elapsed();
        waited_at_last_ = waited_ms();
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 waited_at_last_ = 0;
    qint64 longest_ = 0;
};

}  // namespace testing_support
