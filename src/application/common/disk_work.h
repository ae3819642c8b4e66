// Work that may block on the file system (a listing, a walk, a stat) runs on
// a thread of its own, never on the GUI thread: a share that stops answering
// must not freeze the window. The GUI thread waits for the work a short
// budget, so that work that is fast shows in the same frame as it always
// did; past it, the caller shows that the work goes on, and the result comes
// back later as a queued call on the GUI thread.
//
// Threads that hang in a read are never joined: they are detached, and what
// they share with the GUI thread is held by both, so the window closes, and
// the process ends, whatever they wait for.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "guarded.h"

namespace disk {

// How long the GUI thread waits, at most, in one pass of its event loop.
inline constexpr std::chrono::milliseconds BUDGET{50};
// A read that has taken this long is not responding.
inline constexpr std::chrono::seconds NOT_RESPONDING{5};

// Tells work it is no longer wanted: it may stop early, and its result is
// dropped.
class Cancel {
public:
    bool cancelled() const { return flag_.load(std::memory_order_relaxed); }
    void cancel() { flag_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

// Work started and not yet answered (the late ones until their result has
// been delivered, or dropped): tests wait for it to come to 0.
int busy();
// Tests: the budget of every pass (0: all work is late; the default BUDGET).
void set_budget_for_testing(std::chrono::milliseconds budget);

namespace detail {

void count(int delta);

// Runs fn on a pool thread. Threads are made as work comes and none is idle,
// and end after a while without work; they are detached.
void post(std::function<void()> fn);
// The time left of the budget of the GUI thread's current pass of its event
// loop (the first wait in a pass starts it; the next pass starts afresh).
std::chrono::steady_clock::duration budget_left();
// Runs fn on the GUI thread, later, through an object that lives as long as
// the process.
void deliver(std::function<void()> fn);

template <class R>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready_cv;
    std::optional<R> result;
    bool late = false;  // the GUI thread stopped waiting: the result is delivered
    bool done = false;  // answered, in time or late
    Cancel cancel;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    QPointer<QObject> receiver;
    std::function<void(R)> on_late;
};

// The late answer of work, on the GUI thread, unless it was cancelled or
// its receiver is gone.
template <class R>
void deliver_late(const std::shared_ptr<Shared<R>>& shared) {
    deliver([shared] {
        count(-1);
        if (shared->cancel.cancelled() || !shared->receiver || !shared->on_late) return;
        std::optional<R> out;
        {
            const std::lock_guard<std::mutex> l(shared->mutex);
            out = std::move(shared->result);
            shared->done = true;
        }
        if (out) guarded([&] { shared->on_late(std::move(*out)); });
    });
}

}  // namespace detail

// A piece of work under way; empty once it has answered or been cancelled.
// Dropping the handle does not cancel the work.
template <class R>
class Job {
public:
    Job() = default;
    bool pending() const {
        if (!shared_) return false;
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        return !shared_->done && !shared_->cancel.cancelled();
    }
    // How long it has been running.
    std::chrono::steady_clock::duration age() const {
        return shared_ ? std::chrono::steady_clock::now() - shared_->started
                       : std::chrono::steady_clock::duration{};
    }
    // The work's result will not be delivered; the work is told to stop.
    void cancel() {
        if (shared_) shared_->cancel.cancel();
        shared_.reset();
    }

    // For run(): the work this handle stands for.
    void attach(std::shared_ptr<detail::Shared<R>> shared) { shared_ = std::move(shared); }

private:
    std::shared_ptr<detail::Shared<R>> shared_;
};

// Starts work(cancel) on a pool thread, and waits for it what is left of the
// budget. Its result when it came in time; otherwise none, and late(result)
// runs later on the GUI thread, unless the job was cancelled or receiver is
// gone by then. work must not touch anything the GUI thread changes: give
// it copies.
template <class W, class L>
auto run(QObject* receiver, W&& work, L&& late, Job<std::invoke_result_t<W, const Cancel&>>* job = nullptr)
    -> std::optional<std::invoke_result_t<W, const Cancel&>> {
    using R = std::invoke_result_t<W, const Cancel&>;
    auto shared = std::make_shared<detail::Shared<R>>();
    detail::count(1);
    shared->receiver = receiver;
    shared->on_late = std::forward<L>(late);
    detail::post([shared, work = std::forward<W>(work)]() mutable {
        std::optional<R> r;
        try {
            r.emplace(work(shared->cancel));
        } catch (...) {
            r.emplace();  // a failure answers as an empty result would
        }
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(r);
        if (!shared->late) {
            shared->ready_cv.notify_all();
            return;
        }
        detail::deliver_late(shared);
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    // With no budget left nothing waits, not even for an answer that raced
    // in: a budget of 0 makes every answer late.
    const auto left = detail::budget_left();
    if (left > std::chrono::steady_clock::duration::zero())
        shared->ready_cv.wait_for(lock, left, [&] { return shared->result.has_value(); });
    if (shared->result && left > std::chrono::steady_clock::duration::zero()) {
        std::optional<R> out = std::move(shared->result);
        shared->result.reset();
        shared->done = true;
        lock.unlock();
        detail::count(-1);
        return out;
    }
    shared->late = true;
    // An answer that came with no budget left is delivered as a late one.
    const bool answered = shared->result.has_value();
    lock.unlock();
    if (job != nullptr) job->attach(shared);
    if (answered) detail::deliver_late(shared);
    return std::nullopt;
}

}  // namespace disk
