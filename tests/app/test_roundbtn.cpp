// Rounded buttons: the images, which of them a button shows, the fixed
// corners at any size, and the flat fallback when the images cannot be made.
#include <pixman.h>

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>
#include <QTreeView>
#include <cstdlib>
#include <memory>
#include <vector>

#include "appearance.h"
#include "face.h"
#include "harness.h"
#include "imagelib.h"
#include "roundbtn.h"
#include "theme.h"

namespace {

using RoundButtonTest = AppTest;

int max_channel_diff(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

// The image's four 11 x 11 corners laid over the window background, and the
// same corners of a grabbed widget.
std::vector<QImage> corners(const QImage& img) {
    const int w = img.width(), h = img.height(), b = 11;
    return {img.copy(0, 0, b, b), img.copy(w - b, 0, b, b), img.copy(0, h - b, b, b),
            img.copy(w - b, h - b, b, b)};
}
std::vector<QImage> corners_over(const QPixmap& pix, const QColor& bg) {
    QImage img(pix.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(bg);
    QPainter p(&img);
    p.drawPixmap(0, 0, pix);
    p.end();
    return corners(img);
}

// The Lanczos-3 reduction as pixman evaluates the whole 2-D product kernel
// in a single pass: what the two passes of imagelib must reproduce.
QImage one_pass_lanczos(const QImage& image, int width, int height) {
    QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    dst.fill(Qt::transparent);
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width(), src.height(),
                                                 reinterpret_cast<uint32_t*>(src.bits()),
                                                 static_cast<int>(src.bytesPerLine()));
    pixman_image_t* d =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, reinterpret_cast<uint32_t*>(dst.bits()),
                                 static_cast<int>(dst.bytesPerLine()));
    const double sx = static_cast<double>(src.width()) / width,
                 sy = static_cast<double>(src.height()) / height;
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(s, &t);
    int n = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(std::max(sx, 1.0)), pixman_double_to_fixed(std::max(sy, 1.0)),
        PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
    pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    std::free(params);
    pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, width, height);
    pixman_image_unref(s);
    pixman_image_unref(d);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb px = dst.pixel(x, y);
            const int a = qAlpha(px);
            dst.setPixel(x, y,
                         qRgba(std::min(qRed(px), a), std::min(qGreen(px), a), std::min(qBlue(px), a), a));
        }
    return dst;
}

// A supersampled rounded button face like roundbtn draws, with a hard edge
// against transparency where the kernel rings most.
QImage rounded_face(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0x10, 0x10, 0x15), 7));
    p.setBrush(QColor(0xe6, 0x60, 0x20));
    p.drawRoundedRect(QRectF(3.6, 3.6, w - 7.2, h - 7.2), 36, 36);
    return img;
}

// A button image drawn at four times the size the direct way, in its own
// colours: the outline ring, then the inside over it.
QImage drawn_button(const QColor& fill, const QColor& outline) {
    QImage img(144, 144, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    const QRectF outer(3.6, 3.6, 136.8, 136.8);
    QPainterPath ring, hole;
    ring.addRoundedRect(outer, 36, 36);
    hole.addRoundedRect(outer.adjusted(7, 7, -7, -7), 29, 29);
    p.fillPath(ring.subtracted(hole), outline);
    p.fillPath(hole, fill);
    return img;
}

bool valid_premultiplied(const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            if (std::max({qRed(px), qGreen(px), qBlue(px)}) > qAlpha(px)) return false;
        }
    return true;
}

struct Slot {
    const char* name;
    const QPixmap theme::ButtonElement::*image;
};

}  // namespace

TEST(RoundButton, ImageIsAnAntiAliasedRoundedRectangle) {
    const QImage img = roundbtn::_rounded(theme::LIGHT.btn_bg, theme::LIGHT.btn_border);
    ASSERT_EQ(img.size(), QSize(36, 36));
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(35, 35)), 0);
    const QColor centre = img.pixelColor(18, 18);
    EXPECT_NEAR(centre.red(), theme::LIGHT.btn_bg.red(), 1);
    EXPECT_EQ(centre.alpha(), 255);
    int partial = 0;  // the curve's edge
    for (int i = 0; i < 11; ++i)
        if (int a = qAlpha(img.pixel(i, i)); a > 0 && a < 255) ++partial;
    EXPECT_GT(partial, 0);
}

TEST(RoundButton, TwoPassReductionMatchesTheOnePassKernel) {
    struct Case {
        QSize from, to;
    } cases[] = {
        {{144, 144}, {36, 36}},  // the button images
        {{256, 256}, {35, 35}},  // the logo at a title line height
        {{300, 200}, {52, 35}},  // unequal factors on the two axes
        {{40, 30}, {80, 45}},    // enlarged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.width() << "x" << c.from.height() << " to " << c.to.width()
                                        << "x" << c.to.height());
        const QImage src = rounded_face(c.from.width(), c.from.height());
        const QImage got = imagelib::lanczos_resize(src, c.to.width(), c.to.height());
        ASSERT_EQ(got.size(), c.to);
        ASSERT_EQ(got.format(), QImage::Format_ARGB32_Premultiplied);
        // Two levels: the coded 8-bit store between the passes.
        EXPECT_LE(max_channel_diff(got, one_pass_lanczos(src, c.to.width(), c.to.height())), 2);
        EXPECT_TRUE(valid_premultiplied(got));
    }

    // An axis that keeps its size is left alone: each row is reduced as if
    // it stood by itself, and no lobe turns into an opaque pixel.
    const QImage src = rounded_face(144, 60);
    const QImage got = imagelib::lanczos_resize(src, 36, 60);
    for (int y = 0; y < 60; ++y)
        EXPECT_EQ(
            max_channel_diff(got.copy(0, y, 36, 1), imagelib::lanczos_resize(src.copy(0, y, 144, 1), 36, 1)),
            0)
            << "row " << y;
    // Nothing to reduce: the picture comes back as it was.
    const QImage same = rounded_face(50, 40);
    EXPECT_EQ(max_channel_diff(imagelib::lanczos_resize(same, 50, 40), same), 0);
}

TEST(RoundButton, DirectReductionGivesPixmansBytes) {
    // The direct passes must repeat pixman's arithmetic exactly: its kernel
    // placement, rounding, clipping and padded edges, at every phase. The
    // real pictures at the sizes the window asks for, then random pixels
    // at scales and shapes of every kind (enlarged, one pixel, odd ratios).
    const QString dir = face::resource_dir();
    const QImage icon(dir + "/icon.png"), egg(dir + "/easteregg.png");
    ASSERT_FALSE(icon.isNull());
    ASSERT_FALSE(egg.isNull());
    struct Case {
        const char* what;
        QImage src;
        QSize to;
    };
    std::vector<Case> cases;
    for (const int line : {face::title_line_height(), 20, 35, 52, 74, 111}) {
        cases.push_back({"logo", icon, {line, line}});
        cases.push_back({"hidden picture", egg, {face::scaled_width(egg.size(), line), line}});
    }
    for (const double dpr : {1.0, 1.25, 1.5, 2.0, 3.0, 4.5})
        cases.push_back({"button",
                         drawn_button(QColor(0xe6, 0x60, 0x20), QColor(0x10, 0x10, 0x15)),
                         {roundbtn::side_pixels(dpr), roundbtn::side_pixels(dpr)}});
    cases.push_back({"button drawn larger", rounded_face(288, 288), {162, 162}});
    std::srand(7);
    auto noise = [](int w, int h) {
        QImage img(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.setPixel(
                    x, y, qRgba(std::rand() % 256, std::rand() % 256, std::rand() % 256, std::rand() % 256));
        return img;
    };
    const std::pair<QSize, QSize> shapes[] = {
        {{97, 61}, {13, 7}},    {{64, 64}, {63, 65}}, {{31, 17}, {94, 40}},  {{200, 3}, {1, 1}},
        {{5, 300}, {2, 41}},    {{1, 1}, {9, 4}},     {{333, 77}, {47, 77}}, {{50, 50}, {17, 50}},
        {{144, 144}, {36, 36}}, {{1000, 2}, {7, 1}},
    };
    for (const auto& [from, to] : shapes) cases.push_back({"noise", noise(from.width(), from.height()), to});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " " << c.src.width() << "x" << c.src.height() << " to "
                                        << c.to.width() << "x" << c.to.height());
        const int w = c.to.width(), h = c.to.height();
        const QImage got = imagelib::lanczos_resize(c.src, w, h);
        EXPECT_EQ(got, imagelib::lanczos_resize_pixman(c.src, w, h));
        const QImage raw = c.src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(imagelib::lanczos_resize_channels(raw, w, h),
                  imagelib::lanczos_resize_channels_pixman(raw, w, h));
    }
}

TEST(RoundButton, EveryImageIsItsOwnDrawingReduced) {
    // The images share one reduced geometry per size, coloured afterwards;
    // each must still be what drawing it in its colours and reducing it
    // gives, at every device pixel ratio.
    for (const double dpr : {1.0, 1.5, 2.0}) {
        const int side = roundbtn::side_pixels(dpr);
        for (const theme::Palette* p : {&theme::LIGHT, &theme::DARK}) {
            const std::pair<QColor, QColor> kinds[] = {{p->btn_bg, p->btn_border},
                                                       {p->btn_active, p->btn_border},
                                                       {p->btn_pressed, p->btn_border},
                                                       {p->btn_disabled_bg, p->btn_disabled_border}};
            for (const auto& [fill, outline] : kinds) {
                SCOPED_TRACE(testing::Message()
                             << "dpr " << dpr << " " << p->name << " " << fill.name().toStdString());
                const QImage got = roundbtn::_rounded(fill, outline, dpr);
                ASSERT_EQ(got.size(), QSize(side, side));
                EXPECT_EQ(got.devicePixelRatio(), dpr);
                const QImage want = one_pass_lanczos(drawn_button(fill, outline), side, side);
                // Two levels, as for any two-pass reduction (its coded 8-bit
                // store); the 36 x 36 images keep within the one they always had.
                EXPECT_LE(max_channel_diff(got, want), dpr == 1.0 ? 1 : 2);
                EXPECT_TRUE(valid_premultiplied(got));
                // The flat inside keeps its colour exactly.
                EXPECT_EQ(got.pixelColor(side / 2, side / 2), fill);
            }
        }
    }
}

TEST(RoundButton, SidesAndCornersFollowTheDevicePixelRatio) {
    struct Case {
        double dpr;
        int side, border;
    } cases[] = {
        {1.0, 36, 11}, {1.25, 45, 14}, {1.5, 54, 17},  // 16.5 rounds up: a corner is never enlarged
        {2.0, 72, 22}, {3.0, 108, 33}, {0.0, 36, 11},  // no ratio draws as 1x
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roundbtn::side_pixels(c.dpr), c.side) << c.dpr;
        EXPECT_EQ(roundbtn::border_pixels(c.dpr), c.border) << c.dpr;
    }
    // Beyond 4x the drawing grows instead of being enlarged: still a clear
    // corner and a flat inside.
    const QImage big = roundbtn::_rounded(theme::LIGHT.btn_bg, theme::LIGHT.btn_border, 5.0);
    ASSERT_EQ(big.size(), QSize(180, 180));
    EXPECT_EQ(qAlpha(big.pixel(0, 0)), 0);
    EXPECT_EQ(big.pixelColor(90, 90), theme::LIGHT.btn_bg);
}

TEST(RoundButton, FirstMatchingStateChoosesTheImage) {
    std::unique_ptr<theme::Style> style(static_cast<theme::Style*>(theme::create_style()));
    style->set_palette(&theme::DARK);
    const std::string name = roundbtn::setup(style.get(), "rbtn_dark", theme::DARK);
    EXPECT_EQ(name, "rbtn_dark.button");
    roundbtn::apply_layout(style.get(), name, theme::DARK);
    const theme::ButtonElement* e = style->element(name);
    ASSERT_NE(e, nullptr);

    using S = QStyle::StateFlag;
    struct Case {
        QStyle::State state;
        const QPixmap* want;
    } cases[] = {
        {S::State_Enabled, &e->normal},
        {S::State_Enabled | S::State_MouseOver, &e->active},
        {S::State_Enabled | S::State_Sunken | S::State_MouseOver, &e->pressed},
        {S::State_Sunken | S::State_MouseOver, &e->disabled},
        {S::State_None, &e->disabled},
    };
    for (const Case& c : cases) {
        QImage img(36, 36, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QStyleOptionButton opt;
        opt.rect = img.rect();
        opt.state = c.state;
        QPainter p(&img);
        style->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p, nullptr);
        p.end();
        EXPECT_EQ(max_channel_diff(img, c.want->toImage().convertToFormat(img.format())), 0)
            << "state " << c.state;
    }
}

TEST(RoundButton, OnA2xScreenCornersAreTheImagesOwnPixels) {
    // Drawn on a surface of twice the density, the 72 x 72 image's 22 x 22
    // corners land pixel for pixel, at any button size: nothing is enlarged.
    std::unique_ptr<theme::Style> style(static_cast<theme::Style*>(theme::create_style()));
    style->set_palette(&theme::LIGHT);
    const std::string name = roundbtn::setup(style.get(), "rbtn_light", theme::LIGHT, 2.0);
    roundbtn::apply_layout(style.get(), name, theme::LIGHT);
    const theme::ButtonElement* e = style->element(name);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->normal.size(), QSize(72, 72));
    const QImage src = e->normal.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (QSize size : {QSize(36, 36), QSize(160, 60), QSize(48, 28)}) {
        QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(2.0);
        img.fill(Qt::transparent);
        QStyleOptionButton opt;
        opt.rect = QRect(QPoint(), size);
        opt.state = QStyle::State_Enabled;
        QPainter p(&img);
        style->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p, nullptr);
        p.end();
        const int w = img.width(), h = img.height(), b = 22;
        const QPoint at[] = {{0, 0}, {w - b, 0}, {0, h - b}, {w - b, h - b}};
        const QPoint from[] = {{0, 0}, {72 - b, 0}, {0, 72 - b}, {72 - b, 72 - b}};
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(
                max_channel_diff(img.copy(QRect(at[c], QSize(b, b))), src.copy(QRect(from[c], QSize(b, b)))),
                0)
                << "corner " << c << " at " << size.width() << "x" << size.height();
        EXPECT_EQ(img.pixelColor(w / 2, h / 2), theme::LIGHT.btn_bg);
    }
}

TEST_F(RoundButtonTest, CornersStayTheImagesAtAnySizeInBothThemes) {
    const std::size_t before = roundbtn::kept_count();
    MediaPlayerApp& a = make_app();
    EXPECT_EQ(roundbtn::kept_count(), before + 8);
    ASSERT_EQ(a.look().round_elems().size(), 2u);
    auto* style = dynamic_cast<theme::Style*>(a.style());
    ASSERT_NE(style, nullptr);

    for (int round = 0; round < 2; ++round) {
        const theme::Palette& p = *a.look().colors();
        SCOPED_TRACE(p.name);
        const theme::ButtonElement* e = style->element(a.look().round_elems().at(p.name));
        ASSERT_NE(e, nullptr);
        const Slot kinds[] = {{"normal", &theme::ButtonElement::normal},
                              {"disabled", &theme::ButtonElement::disabled}};
        for (QSize size : {QSize(160, 60), QSize(48, 28)}) {
            for (const Slot& slot : kinds) {
                QPushButton b(QStringLiteral("Play"));
                b.setAttribute(Qt::WA_DontShowOnScreen);
                b.resize(size);
                if (slot.image == &theme::ButtonElement::disabled) {
                    b.setEnabled(false);
                    b.setAttribute(Qt::WA_UnderMouse, true);  // disabled wins over the pointer
                }
                const auto got = corners(b.grab().toImage());
                const auto want = corners_over((*e).*slot.image, p.bg);
                for (int c = 0; c < 4; ++c)
                    EXPECT_LE(max_channel_diff(got[c], want[c]), 1)
                        << slot.name << " corner " << c << " at " << size.width() << "x" << size.height();
            }
        }
        // Padding 12 across and 5 down.
        QPushButton close(QStringLiteral("Close"));
        const QSize text = close.fontMetrics().size(Qt::TextShowMnemonic, close.text());
        EXPECT_EQ(close.sizeHint(), text + QSize(24, 10));

        a._toggle_theme();
    }
    EXPECT_EQ(roundbtn::kept_count(), before + 8);  // a switch makes nothing new
}

TEST_F(RoundButtonTest, WithoutTheImageLibraryBothThemesAreFlat) {
    imagelib::set_failing_for_testing(true);
    const std::size_t before = roundbtn::kept_count();
    MediaPlayerApp& a = make_app();
    imagelib::set_failing_for_testing(false);
    EXPECT_TRUE(a.look().round_elems().empty());
    EXPECT_EQ(roundbtn::kept_count(), before);
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    a.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&a));
    // Whether the window colour shows inside the frame: only the focus ring
    // has it (text blends fg into btn_bg, which never passes through bg).
    auto ring = [](const QImage& img, const QColor& bg) {
        for (int y = 1; y < img.height() - 1; ++y)
            for (int x = 1; x < img.width() - 1; ++x)
                if (img.pixel(x, y) == bg.rgb()) return true;
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        const theme::Palette& p = *a.look().colors();
        SCOPED_TRACE(p.name);
        a.tree().setFocus();
        const QImage img = add_btn()->grab().toImage();
        EXPECT_EQ(img.pixel(0, 0), p.btn_border.rgb());  // a square one-pixel frame
        EXPECT_EQ(img.pixel(img.width() - 1, img.height() - 1), p.btn_border.rgb());
        EXPECT_EQ(img.pixel(2, img.height() / 2), p.btn_bg.rgb());
        EXPECT_FALSE(ring(img, p.bg));
        add_btn()->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(add_btn()->hasFocus());
        EXPECT_TRUE(ring(add_btn()->grab().toImage(), p.bg));
        a._toggle_theme();
    }
}
