#include "disk_work.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <deque>
#include <thread>

namespace disk::detail {

namespace {

// Detached threads taking work in order. A thread hung in a read holds only
// itself: the next piece of work gets a new thread.
class Pool {
public:
    void post(std::function<void()> fn) {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        if (idle_ > 0) {
            cv_.notify_one();
            return;
        }
        // Only so many at once: past that, work waits for a thread to come free.
        if (threads_ >= MAX_THREADS) return;
        ++threads_;
        std::thread([this] { serve(); }).detach();
    }

private:
    static constexpr int MAX_THREADS = 64;
    static constexpr auto IDLE_END = std::chrono::seconds(10);

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                const bool woke = cv_.wait_for(lock, IDLE_END, [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;  // what it held goes before the thread waits again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    int threads_ = 0;
    int idle_ = 0;
};

// Never destroyed: a detached thread may still use it while the process ends.
Pool& pool() {
    static Pool* p = new Pool;  // NOLINT(cppcoreguidelines-owning-memory): outlives every thread
    return *p;
}

// The GUI thread's budget: set by the first wait of a pass of the event
// loop, cleared when the loop comes round again.
std::optional<std::chrono::steady_clock::time_point> deadline;
std::chrono::milliseconds budget = BUDGET;
std::atomic<int> in_flight{0};

// The object results come back through, on the GUI thread, for the life of
// the process (and so safe to post to from any thread at any time).
QObject* mailbox() {
    static QObject* box = [] {
        auto* o = new QObject;  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
        if (QCoreApplication* app = QCoreApplication::instance()) o->moveToThread(app->thread());
        return o;
    }();
    return box;
}

}  // namespace

void post(std::function<void()> fn) { pool().post(std::move(fn)); }

void count(int delta) { in_flight.fetch_add(delta, std::memory_order_relaxed); }

std::chrono::steady_clock::duration budget_left() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) return budget;
    mailbox();  // made on the GUI thread, before any worker posts to it
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) {
        deadline = now + budget;
        QTimer::singleShot(0, app, [] { deadline.reset(); });
    }
    return *deadline > now ? *deadline - now : std::chrono::steady_clock::duration::zero();
}

void deliver(std::function<void()> fn) {
    QMetaObject::invokeMethod(mailbox(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace disk::detail

namespace disk {

int busy() { return detail::in_flight.load(std::memory_order_relaxed); }

void set_budget_for_testing(std::chrono::milliseconds b) {
    detail::budget = b;
    detail::deadline.reset();
}

}  // namespace disk
