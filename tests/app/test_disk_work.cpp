// Work handed off the GUI thread: answered in time it shows at once; late,
// it comes back as a call on the GUI thread, unless it was cancelled or its
// receiver is gone; a hung piece of work holds up neither the others nor the
// event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "disk_work.h"
#include "stall_probe.h"

namespace {

using namespace std::chrono_literals;

class DiskWorkTest : public ::testing::Test {
protected:
    void TearDown() override {
        disk::set_budget_for_testing(disk::BUDGET);
        release_ = true;
        QTRY_COMPARE_WITH_TIMEOUT(disk::busy(), 0, 5000);
    }
    std::atomic<bool> release_{false};
};

TEST_F(DiskWorkTest, FastWorkAnswersAtOnceAndLateWorkComesBackOnTheGuiThread) {
    QObject receiver;
    int late_calls = 0;
    const auto fast = disk::run(
        &receiver, [](const disk::Cancel&) { return 7; }, [&](int) { ++late_calls; });
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, 7);

    disk::set_budget_for_testing(0ms);
    std::thread::id answered_on;
    int got = 0;
    disk::Job<int> job;
    const auto slow = disk::run(
        &receiver,
        [](const disk::Cancel&) {
            std::this_thread::sleep_for(20ms);
            return 8;
        },
        [&](int v) {
            got = v;
            answered_on = std::this_thread::get_id();
        },
        &job);
    EXPECT_FALSE(slow.has_value());
    QTRY_COMPARE_WITH_TIMEOUT(got, 8, 5000);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_FALSE(job.pending());
    EXPECT_EQ(late_calls, 0);
}

TEST_F(DiskWorkTest, CancelledWorkAndWorkWhoseReceiverIsGoneAreDropped) {
    disk::set_budget_for_testing(0ms);
    int calls = 0;
    disk::Job<int> job;
    QObject receiver;
    disk::run(
        &receiver,
        [this](const disk::Cancel& c) {
            while (!release_ && !c.cancelled()) std::this_thread::sleep_for(1ms);
            return 1;
        },
        [&](int) { ++calls; }, &job);
    EXPECT_TRUE(job.pending());
    job.cancel();
    EXPECT_FALSE(job.pending());

    auto gone = std::make_unique<QObject>();
    disk::run(
        gone.get(),
        [this](const disk::Cancel&) {
            while (!release_) std::this_thread::sleep_for(1ms);
            return 2;
        },
        [&](int) { ++calls; });
    gone.reset();
    release_ = true;
    QTRY_COMPARE_WITH_TIMEOUT(disk::busy(), 0, 5000);
    EXPECT_EQ(calls, 0);
}

TEST_F(DiskWorkTest, HungWorkHoldsUpNeitherTheLoopNorOtherWork) {
    QObject receiver;
    testing_support::StallProbe probe;
    disk::Job<int> hung;
    // Waits the budget once, then goes on.
    disk::run(
        &receiver,
        [this](const disk::Cancel&) {
            while (!release_) std::this_thread::sleep_for(1ms);
            return 0;
        },
        [](int) {}, &hung);
    EXPECT_TRUE(hung.pending());
    QTest::qWait(20);
    int sum = 0;
    for (int i = 0; i < 20; ++i) {
        const auto r = disk::run(
            &receiver, [i](const disk::Cancel&) { return i; }, [&](int v) { sum += v; });
        if (r) sum += *r;
        QTest::qWait(1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(sum, 190, 5000);
    EXPECT_TRUE(hung.pending());
    EXPECT_LT(hung.age(), 60s);
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);
    // The probe itself: a thread that blocks is a stall, however loaded the machine.
    std::this_thread::sleep_for(150ms);
    EXPECT_GE(probe.longest_ms(), 150);
}

}  // namespace
