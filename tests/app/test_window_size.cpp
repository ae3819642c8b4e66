// The window's first size: as asked where it fits, shrunk to the free area
// of the screen where it does not, never below the window's minimum.
#include <gtest/gtest.h>

#include <QScreen>

#include "harness.h"
#include "window_size.h"

namespace {

struct Fit {
    const char* screen;
    QSize available;
    QSize expected;
};

TEST(FirstWindowSize, ShrinksToTheFreeAreaButNotBelowTheMinimum) {
    const QSize wanted{900, 600};
    const QSize minimum{640, 400};
    const Fit cases[] = {
        {"roomy", {1920, 1040}, {900, 600}},
        {"exactly the size", {900, 600}, {900, 600}},
        {"too narrow", {800, 1000}, {800, 600}},
        {"too low", {1200, 560}, {900, 560}},
        {"too small both ways", {720, 450}, {720, 450}},
        {"1280x800 at scale 2, a panel taken off", {640, 372}, {640, 400}},
        {"smaller than the minimum", {600, 350}, {640, 400}},
        {"narrower than the minimum only", {500, 900}, {640, 600}},
    };
    for (const Fit& c : cases) {
        SCOPED_TRACE(c.screen);
        const QSize got = first_window_size(wanted, minimum, c.available);
        EXPECT_EQ(got.width(), c.expected.width());
        EXPECT_EQ(got.height(), c.expected.height());
    }
    EXPECT_EQ(first_window_size(wanted, minimum, static_cast<const QScreen*>(nullptr)), wanted);
}

class WindowSizeTest : public AppTest {};

// Run once more at scale factor 2, where the screen's free area is 640x400.
TEST_F(WindowSizeTest, TheWindowOpensWithinItsScreen) {
    MediaPlayerApp& a = make_app();
    ASSERT_NE(a.screen(), nullptr);
    const QSize available = a.screen()->availableGeometry().size();
    EXPECT_LE(a.width(), available.width());
    EXPECT_LE(a.height(), available.height());
    a.show();
    EXPECT_LE(a.width(), available.width());
    EXPECT_LE(a.height(), available.height());
}

}  // namespace
