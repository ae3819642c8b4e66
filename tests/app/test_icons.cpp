// The status icons are fixed pixel by pixel; these compare them with the
// row tables they must match.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <set>
#include <utility>
#include <vector>

#include "icons.h"

namespace {

using Runs = std::vector<std::pair<int, int>>;  // inclusive column ranges
using Rows = std::vector<std::pair<int, Runs>>;

std::set<std::pair<int, int>> expected_pixels(const Rows& rows) {
    std::set<std::pair<int, int>> px;
    for (const auto& [y, runs] : rows)
        for (auto [a, b] : runs)
            for (int x = a; x <= b; ++x) px.insert({x, y});
    return px;
}

// Checks the mask and that every pixel is either clear or exactly the colour.
void expect_icon(const QImage& img, const Rows& rows, const char* color, std::size_t count) {
    ASSERT_EQ(img.size(), QSize(16, 16));
    const auto want = expected_pixels(rows);
    ASSERT_EQ(want.size(), count);  // the table itself
    const QRgb opaque = QColor::fromString(QLatin1String(color)).rgb();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const QRgb px = img.pixel(x, y);
            if (want.count({x, y}))
                EXPECT_EQ(px, opaque) << x << "," << y;
            else
                EXPECT_EQ(qAlpha(px), 0) << x << "," << y;
        }
}

const Rows CHECK = {
    {3, {{12, 14}}}, {4, {{11, 14}}},        {5, {{10, 14}}},        {6, {{9, 13}}},
    {7, {{8, 12}}},  {8, {{2, 4}, {8, 11}}}, {9, {{2, 5}, {7, 10}}}, {10, {{2, 10}}},
    {11, {{3, 9}}},  {12, {{4, 8}}},         {13, {{5, 7}}},
};

const Rows EYE = {
    {5, {{4, 12}}},
    {6, {{3, 4}, {8, 8}, {12, 13}}},
    {7, {{2, 3}, {7, 9}, {13, 14}}},
    {8, {{2, 2}, {6, 10}, {14, 14}}},
    {9, {{2, 3}, {7, 9}, {13, 14}}},
    {10, {{3, 4}, {8, 8}, {12, 13}}},
    {11, {{4, 12}}},
};

}  // namespace

TEST(Icons, WatchedIsTheCheckMarkOf61Pixels) {
    expect_icon(icons::make_watched_icon(), CHECK, icons::WATCHED_COLOR, 61);
}

TEST(Icons, BothEyesHaveThe49PixelMaskInTheirOwnColour) {
    expect_icon(icons::make_unwatched_icon(), EYE, icons::UNWATCHED_COLOR, 49);
    expect_icon(icons::make_watching_icon(), EYE, icons::WATCHING_COLOR, 49);
}

TEST(Icons, BrushClipsAtTheEdgeAndALineOfOnePointStampsOnce) {
    QImage img = icons::_blank();
    icons::_blob(img, 0, 15, "#ff0000", 2);  // 3 x 3 centred on a corner: 4 inside
    icons::_line(img, 8, 8, 8, 8, "#00ff00", 1);
    icons::_px(img, 16, 3, "#0000ff");  // outside: ignored
    int red = 0, green = 0, other = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const QRgb px = img.pixel(x, y);
            if (px == qRgb(255, 0, 0))
                ++red;
            else if (px == qRgb(0, 255, 0))
                ++green;
            else if (qAlpha(px) != 0)
                ++other;
        }
    EXPECT_EQ(red, 4);
    EXPECT_EQ(green, 1);
    EXPECT_EQ(other, 0);
}
