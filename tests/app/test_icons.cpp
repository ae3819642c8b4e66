// The status icons are fixed pixel by pixel; these compare them with the
// row tables they must match.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <numbers>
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

namespace {

// A point of the 32 x 32 grid's pixel centres in units of the 16 x 16
// grid, where the centre of small pixel (x, y) is (x + 0.5, y + 0.5).
struct Pt {
    double x, y;
};
Pt centre_of(int x, int y) { return {(x + 0.5) / 2, (y + 0.5) / 2}; }

// The smallest Chebyshev distance from p to the polyline, by dense sampling.
double chebyshev_to(const Pt& p, const std::vector<Pt>& line) {
    double best = 1e9;
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        for (int k = 0; k <= 1000; ++k) {
            const double t = k / 1000.0;
            const double x = line[i].x + t * (line[i + 1].x - line[i].x);
            const double y = line[i].y + t * (line[i + 1].y - line[i].y);
            best = std::min(best, std::max(std::abs(p.x - x), std::abs(p.y - y)));
        }
    return best;
}

// Whether the transparent region around the centre pixel reaches the edge:
// true when the outline has a gap.
bool leaks(const QImage& img, int x0, int y0) {
    std::vector<std::pair<int, int>> todo{{x0, y0}};
    std::set<std::pair<int, int>> seen;
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return true;
        if (qAlpha(img.pixel(x, y)) != 0 || !seen.insert({x, y}).second) continue;
        todo.insert(todo.end(), {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}});
    }
    return false;
}

// Whether a pixel is opaque; outside the image none is.
bool opaque(const QImage& img, int x, int y) { return img.valid(x, y) && qAlpha(img.pixel(x, y)) != 0; }

void expect_one_colour(const QImage& img, const char* color) {
    ASSERT_EQ(img.size(), QSize(32, 32));
    const QRgb want = QColor::fromString(QLatin1String(color)).rgb();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QRgb px = img.pixel(x, y);
            if (qAlpha(px) != 0) {
                EXPECT_EQ(px, want) << x << "," << y;  // no partial alpha
            }
        }
}

}  // namespace

TEST(Icons, DoubleCheckMarkFollowsTheSameStrokesAtTwiceTheResolution) {
    const QImage img = icons::make_watched_icon(2);
    expect_one_colour(img, icons::WATCHED_COLOR);
    // The strokes join the centres of small pixels (3, 9), (6, 12), (13, 4).
    // The 3 x 3 brush reaches 1.25 small pixels from its centre to the
    // centres of the pixels it covers, and the line's points stray at most
    // a quarter from the ideal one: every pixel the brush covers lies within
    // 1.5, and every pixel within 0.75 is surely covered.
    const std::vector<Pt> strokes{{3.5, 9.5}, {6.5, 12.5}, {13.5, 4.5}};
    // The brush doubles: each 3 x 3 stamp of the first, diagonal stroke and
    // the one at the last end become solid 6 x 6 squares.
    for (auto [sx, sy] : {std::pair{3, 9}, {4, 10}, {5, 11}, {6, 12}, {13, 4}})
        for (int y = 2 * sy - 2; y < 2 * sy + 4; ++y)
            for (int x = 2 * sx - 2; x < 2 * sx + 4; ++x) EXPECT_TRUE(opaque(img, x, y)) << x << "," << y;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const double d = chebyshev_to(centre_of(x, y), strokes);
            if (opaque(img, x, y)) {
                EXPECT_LE(d, 1.5) << x << "," << y;
            } else {
                EXPECT_GT(d, 0.75) << x << "," << y;
            }
        }
}

TEST(Icons, DoubleEyeIsAClosedEllipseAroundARoundPupil) {
    const QImage grey = icons::make_unwatched_icon(2), yellow = icons::make_watching_icon(2);
    expect_one_colour(grey, icons::UNWATCHED_COLOR);
    expect_one_colour(yellow, icons::WATCHING_COLOR);

    // The pupil: the disc of radius 2 small pixels about the centre of small
    // pixel (8, 8), at (17, 17) on this grid; its rows 13 to 20 by hand.
    const Rows pupil = {{13, {{15, 18}}}, {14, {{14, 19}}}, {15, {{13, 20}}}, {16, {{13, 20}}},
                        {17, {{13, 20}}}, {18, {{13, 20}}}, {19, {{14, 19}}}, {20, {{15, 18}}}};
    const auto disc = expected_pixels(pupil);
    ASSERT_EQ(disc.size(), 52u);  // the 13 small pixels' area
    int outline = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const bool on = opaque(grey, x, y);
            EXPECT_EQ(on, opaque(yellow, x, y)) << x << "," << y;  // one mask
            // Symmetric about the centre lines, x = 17 and y = 17.
            EXPECT_EQ(on, opaque(grey, 33 - x, y)) << x << "," << y;
            EXPECT_EQ(on, opaque(grey, x, 33 - y)) << x << "," << y;
            if (!on) continue;
            if (std::abs(x - 16.5) < 4 && std::abs(y - 16.5) < 4) {
                EXPECT_TRUE(disc.count({x, y})) << x << "," << y;
                continue;
            }
            // Outline: each sample is a small pixel whose corner is rounded to
            // this grid, so its pixels' centres lie within half a small pixel
            // of the ellipse on each axis.
            ++outline;
            const Pt c = centre_of(x, y);
            double best = 1e9;
            for (int k = 0; k < 3600; ++k) {
                const double a = k * std::numbers::pi / 1800;
                best = std::min(best, std::max(std::abs(c.x - (8.5 + 6.0 * std::cos(a))),
                                               std::abs(c.y - (8.5 + 3.2 * std::sin(a)))));
            }
            EXPECT_LE(best, 0.5 + 1e-3) << x << "," << y;
        }
    for (auto [x, y] : disc) EXPECT_TRUE(opaque(grey, x, y)) << x << "," << y;
    EXPECT_GT(outline, 36 * 2);  // at least a line of two pixels where the small one had one
    // The ring is closed: from the gap between pupil and outline nothing
    // leaks to the edge.
    ASSERT_FALSE(opaque(grey, 10, 16));
    EXPECT_FALSE(leaks(grey, 10, 16));
}

TEST(Icons, SharedIconGivesEachScreenItsOwnRendition) {
    const QImage one = icons::make_watching_icon(), two = icons::make_watching_icon(2);
    const QIcon icon = icons::shared_icon(one, two);
    const QImage at1 = icon.pixmap(QSize(16, 16), 1.0).toImage();
    const QImage at2 = icon.pixmap(QSize(16, 16), 2.0).toImage();
    EXPECT_EQ(at1.convertToFormat(QImage::Format_ARGB32), one);
    EXPECT_EQ(at2.devicePixelRatio(), 2.0);
    EXPECT_EQ(at2.convertToFormat(QImage::Format_ARGB32), two);
}
