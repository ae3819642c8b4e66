// The logo and the hidden picture at a device pixel ratio: their pixels,
// and the logical size Qt shows them at.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "imagelib.h"
#include "pictures.h"

namespace {

QImage flat(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(QColor(200, 40, 40));
    return img;
}

struct Library {
    explicit Library(bool on) { imagelib::set_failing_for_testing(!on); }
    ~Library() { imagelib::set_failing_for_testing(false); }
};

}  // namespace

TEST(Pictures, ReducedToTheLineHeightInDevicePixels) {
    const QImage square = flat(256, 256), wide = flat(300, 200);
    struct Case {
        bool library;
        double dpr;
        QSize logo, egg;
    } cases[] = {
        // Lanczos: the logo stretched to a square, the picture in proportion;
        // 35 x 1.5 = 52.5 goes to 52.
        {true, 1.0, {35, 35}, {52, 35}},
        {true, 1.5, {52, 52}, {78, 52}},
        {true, 2.0, {70, 70}, {105, 70}},
        // Every factor-th pixel: 256 / 35 gives 7, 256 / 52 gives 5, 256 / 70
        // gives 4; 200 / 35 gives 6, 200 / 52 gives 4, 200 / 70 gives 3.
        {false, 1.0, {37, 37}, {50, 34}},
        {false, 1.5, {52, 52}, {75, 50}},
        {false, 2.0, {64, 64}, {100, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.library ? "Lanczos" : "subsampled") << " at " << c.dpr);
        Library lib(c.library);
        const QPixmap logo = pictures::logo(square, 35, c.dpr);
        const QPixmap egg = pictures::hidden_picture(wide, 35, c.dpr);
        EXPECT_EQ(logo.size(), c.logo);
        EXPECT_EQ(egg.size(), c.egg);
        EXPECT_EQ(logo.devicePixelRatio(), c.dpr);
        EXPECT_EQ(egg.devicePixelRatio(), c.dpr);
        // Shown about a line high, from pixels of its own: a flat picture
        // stays flat (within the reduction's coded 8-bit store).
        if (c.library) {
            EXPECT_NEAR(egg.deviceIndependentSize().height(), 35, 0.5);
        }
        const QColor mid = egg.toImage().pixelColor(egg.width() / 2, egg.height() / 2);
        EXPECT_NEAR(mid.red(), 200, 1);
        EXPECT_NEAR(mid.green(), 40, 1);
        EXPECT_EQ(mid.alpha(), 255);
    }
}

TEST(Pictures, AtOneTimesTheBytesOfTheReductionsBefore) {
    QImage src(90, 60, QImage::Format_ARGB32);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 90; ++x) src.setPixel(x, y, qRgba(x * 2, y * 4, 255 - x, 128 + y));
    EXPECT_EQ(pictures::logo(src, 20, 1.0).toImage(), imagelib::lanczos_resize(src, 20, 20));
    EXPECT_EQ(pictures::hidden_picture(src, 20, 1.0).toImage(), imagelib::lanczos_resize(src, 30, 20));
    EXPECT_TRUE(pictures::logo(QImage(), 20, 2.0).isNull());
    EXPECT_EQ(pictures::device_pixels(35, 0.0), 35);
    EXPECT_EQ(pictures::device_pixels(0, 2.0), 1);
}
