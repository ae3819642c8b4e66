// One thread for the state file's disk work: the jobs run one at a time, in
// the order they were posted, so that whoever posts never waits on the disk
// and the file goes through the same states as if each were done at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace state {

class StateWriter {
public:
    StateWriter();
    // Runs every job posted, then ends the thread.
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // A job that throws only loses itself.
    void post(std::function<void()> job);
    // Returns once every job posted before has run. Not from a job.
    void flush();
    // The same, giving up after `bound`; whether they all ran.
    bool flush_for(std::chrono::milliseconds bound);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;  // a job came, or the end
    std::condition_variable idle_;  // nothing left to run
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;  // a job taken off the queue has not returned yet
    bool ending_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace state
