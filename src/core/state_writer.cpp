/*
 * Callers queue jobs under one mutex and a single thread takes them off the front, running each
 * with the mutex released so that posting goes on meanwhile. Flushing waits until the queue is
 * empty and no job is running.
 */
#include "state_writer.h"

#include <utility>

namespace state {

StateWriter::StateWriter() : thread_([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StateWriter::post(std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void StateWriter::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The running job has already left the queue, so an empty queue alone does not mean that it is
    // done.
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

bool StateWriter::flush_for(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return jobs_.empty() && !running_; });
}

void StateWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        // Checked on the queue, not on ending_, so jobs still waiting at destruction are run
        // first.
        if (jobs_.empty()) return;  // ending, with nothing left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            job();
        } catch (...) {  // a job's failure is its own
        }
        job = nullptr;  // what it held goes before it counts as done
        lock.lock();
        running_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

}  // namespace state
