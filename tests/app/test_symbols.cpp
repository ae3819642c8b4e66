// Symbols without their fonts. These run twice: with the machine's fonts,
// and with FONTCONFIG_FILE naming the build's dejavu-only/fonts.conf, which
// holds no font but DejaVu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QRawFont>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "dialogs.h"
#include "symbols.h"
#include "theme.h"

namespace {

using symbols::Symbol;

bool dejavu_only() {
    return qEnvironmentVariable("FONTCONFIG_FILE").endsWith(QLatin1String("/dejavu-only/fonts.conf"));
}

const char* name(Symbol s) {
    static const char* names[] = {"info", "search", "clear", "moon", "sun", "cat"};
    return names[static_cast<int>(s)];
}

// Whether any installed family has a glyph for c, asked of each font file
// itself rather than through the text's fallback.
bool some_font_has(char32_t c) {
    for (const QString& family : QFontDatabase::families())
        if (QRawFont::fromFont(QFont(family)).supportsCharacter(static_cast<uint>(c))) return true;
    return false;
}

QImage blank(QSize size, qreal dpr = 1.0) {
    QImage img(size * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    return img;
}

double coverage(const QImage& img) {
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += qAlpha(img.pixel(x, y)) / 255.0;
    return sum / (img.width() * img.height());
}

// Mean alpha difference, 0 to 1, of two images of one size.
double difference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            sum += std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))) / 255.0;
    return sum / (a.width() * a.height());
}

// The image reduced by two on each axis, alpha averaged over each block.
QImage halved(const QImage& img) {
    QImage out(img.width() / 2, img.height() / 2, QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            const int a = qAlpha(img.pixel(2 * x, 2 * y)) + qAlpha(img.pixel(2 * x + 1, 2 * y)) +
                          qAlpha(img.pixel(2 * x, 2 * y + 1)) + qAlpha(img.pixel(2 * x + 1, 2 * y + 1));
            out.setPixel(x, y, qRgba(0, 0, 0, (a + 2) / 4));
        }
    return out;
}

}  // namespace

TEST(Symbols, ShownExactlyWhereSomeInstalledFontHasTheGlyph) {
    const QFont font = QApplication::font();
    int shown = 0;
    for (Symbol s : symbols::ALL) {
        SCOPED_TRACE(name(s));
        EXPECT_EQ(symbols::of(symbols::code_point(s)), s);
        const bool want = some_font_has(symbols::code_point(s));
        EXPECT_EQ(symbols::shows(s, font), want);
        EXPECT_EQ(symbols::renders(QStringLiteral("a ") + symbols::text(s) + QStringLiteral(" b"), font),
                  want);
        shown += want;
    }
    EXPECT_FALSE(symbols::of(U'a'));
    if (!dejavu_only() && shown < 6)
        GTEST_SKIP() << "this machine lacks fonts for " << 6 - shown << " symbols";
}

TEST(Symbols, WithOnlyDejaVuThreeAreMissing) {
    if (!dejavu_only()) GTEST_SKIP() << "runs under the DejaVu-only fontconfig";
    for (const QString& family : QFontDatabase::families()) {  // aliases such as Monospace included
        const QString real = QRawFont::fromFont(QFont(family)).familyName();
        ASSERT_TRUE(real.startsWith(QLatin1String("DejaVu")))
            << family.toStdString() << ": " << real.toStdString();
    }
    // DejaVu Sans has ✕, ☀ and a 🐱 of its own, but no ⓘ, 🔎 or 🌙.
    const struct {
        Symbol s;
        bool shown;
    } cases[] = {{Symbol::info, false}, {Symbol::search, false}, {Symbol::clear, true},
                 {Symbol::moon, false}, {Symbol::sun, true},     {Symbol::cat, true}};
    for (const auto& c : cases) EXPECT_EQ(symbols::shows(c.s, QApplication::font()), c.shown) << name(c.s);
}

TEST(Symbols, PicturesInTheColourAtEveryRatio) {
    const QColor colours[] = {QColor(0x1a, 0x1a, 0x1a), QColor(0xe8, 0xe8, 0xe8)};
    for (const double dpr : {1.0, 1.5, 2.0}) {
        std::vector<QImage> seen;
        for (Symbol s : symbols::ALL) {
            SCOPED_TRACE(testing::Message() << name(s) << " at " << dpr);
            for (const QColor& c : colours) {
                const QPixmap pix = symbols::picture(s, c, 16, dpr);
                ASSERT_EQ(pix.size(), QSize(16, 16) * dpr);
                EXPECT_EQ(pix.devicePixelRatio(), dpr);
                const QImage img = pix.toImage().convertToFormat(QImage::Format_ARGB32);
                const double cov = coverage(img);
                EXPECT_GT(cov, 0.08);  // something to see, not a filled square
                EXPECT_LT(cov, 0.6);
                for (int y = 0; y < img.height(); ++y)
                    for (int x = 0; x < img.width(); ++x) {
                        const QColor px = img.pixelColor(x, y);
                        if (px.alpha() < 128) continue;  // edges carry rounding
                        EXPECT_NEAR(px.red(), c.red(), 3) << x << "," << y;
                        EXPECT_NEAR(px.blue(), c.blue(), 3) << x << "," << y;
                    }
                if (&c == &colours[0]) seen.push_back(img);
            }
        }
        // Six different pictures.
        for (std::size_t i = 0; i < seen.size(); ++i)
            for (std::size_t j = i + 1; j < seen.size(); ++j)
                EXPECT_GT(difference(seen[i], seen[j]), 0.05)
                    << name(symbols::ALL[i]) << " and " << name(symbols::ALL[j]) << " at " << dpr;
    }
    // At 2x the same shapes, drawn finer: halved, they are the 1x picture.
    for (Symbol s : symbols::ALL) {
        const QImage one = symbols::picture(s, Qt::black, 16, 1.0).toImage();
        const QImage two = symbols::picture(s, Qt::black, 16, 2.0).toImage();
        EXPECT_LT(difference(halved(two), one), 0.03) << name(s);
    }
    EXPECT_TRUE(symbols::picture(Symbol::cat, Qt::black, 0, 1.0).isNull());
}

TEST(Symbols, IconDrawsAtTheSizeAndRatioAsked) {
    const QColor c(0x2e, 0x9e, 0x44);
    for (Symbol s : symbols::ALL) {
        const QIcon icon = symbols::icon(s, c);
        for (const double dpr : {1.0, 2.0}) {
            const QPixmap pix = icon.pixmap(QSize(16, 16), dpr);
            ASSERT_EQ(pix.size(), QSize(16, 16) * dpr) << name(s);
            EXPECT_EQ(pix.devicePixelRatio(), dpr);
            const QImage want = symbols::picture(s, c, 16, dpr).toImage();
            EXPECT_LT(difference(pix.toImage(), want), 0.01) << name(s) << " at " << dpr;
        }
        const double on = coverage(icon.pixmap(QSize(16, 16), 1.0).toImage());
        const double off = coverage(icon.pixmap(QSize(16, 16), 1.0, QIcon::Disabled).toImage());
        EXPECT_NEAR(off, on / 2, on * 0.05) << name(s);
    }
}

TEST(Symbols, LineIsQtsTextWithOurPictureWhereTheBoxWas) {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    const QColor ink(0x1a, 0x1a, 0x1a);
    const struct {
        const char* text;
        int flags;
        Qt::Alignment along;
    } cases[] = {
        {"the ⓘ info window", Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft},
        {"🌙  &Dark", Qt::AlignCenter | Qt::TextHideMnemonic, Qt::AlignHCenter},
        {"🔎", Qt::AlignCenter, Qt::AlignHCenter},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        SCOPED_TRACE(c.text);
        const QRect rect(4, 3, 200, 24);
        auto draw = [&](bool ours) {
            QImage img = blank({210, 30});
            QPainter p(&img);
            p.setFont(font);
            p.setPen(ink);
            if (ours)
                symbols::draw_line(&p, rect, c.flags, text, ink);
            else
                p.drawText(rect, c.flags, text);
            return img;
        };
        const QImage qt = draw(false), got = draw(true);

        // Where the symbol is, measured apart from the layout: the advance of
        // the text before it and its own.
        QString shown = text;
        shown.remove(QLatin1Char('&'));
        const QFontMetricsF fm(font);
        qsizetype sym = -1;
        for (qsizetype i = 0; i < shown.size() && sym < 0; ++i)
            if (symbols::of(shown.mid(i, 2).toUcs4().front())) sym = i;  // a pair is one code point
        ASSERT_GE(sym, 0);
        const QString symbol = shown.mid(sym, shown.at(sym).isHighSurrogate() ? 2 : 1);
        const double start = c.along == Qt::AlignLeft
                                 ? rect.left()
                                 : rect.left() + (rect.width() - fm.horizontalAdvance(shown)) / 2;
        const double x0 = start + fm.horizontalAdvance(shown.left(sym)),
                     x1 = x0 + fm.horizontalAdvance(symbol);
        const bool missing = !symbols::shows(*symbols::of(symbol.toUcs4().front()), font);
        if (!missing) {
            EXPECT_EQ(got, qt);  // nothing of ours to draw: Qt's text exactly
            continue;
        }
        // Outside the symbol's place and the little the picture may reach
        // beyond it, every pixel is Qt's; inside, the differences centre on it.
        const double reach = (fm.ascent() - (x1 - x0)) / 2 + 1;
        double sum = 0, weight = 0;
        int added = 0;
        for (int y = 0; y < qt.height(); ++y)
            for (int x = 0; x < qt.width(); ++x) {
                const int d = std::abs(qAlpha(got.pixel(x, y)) - qAlpha(qt.pixel(x, y)));
                if (x + 1 < x0 - reach || x > x1 + reach) {
                    EXPECT_EQ(d, 0) << x << "," << y;
                    continue;
                }
                sum += d * (x + 0.5);
                weight += d;
                if (qAlpha(got.pixel(x, y)) > 128 && qAlpha(qt.pixel(x, y)) == 0) ++added;
            }
        ASSERT_GT(weight, 0);
        EXPECT_NEAR(sum / weight, (x0 + x1) / 2, 1.5);
        EXPECT_GT(added, 10);  // the picture, not only the box taken away
    }
}

TEST(Symbols, APictureAtTheStartOfALineIsWhole) {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    if (symbols::shows(Symbol::info, font)) GTEST_SKIP() << "a font here shows the symbol";
    // Clipped to the rectangle or not, the same ink: nothing was cut off.
    auto ink = [&](int flags) {
        QImage img = blank({120, 30});
        QPainter p(&img);
        p.setFont(font);
        symbols::draw_line(&p, QRect(10, 3, 100, 24), flags, QString::fromUtf8("ⓘ info"), Qt::black);
        p.end();
        return coverage(img);
    };
    EXPECT_DOUBLE_EQ(ink(Qt::AlignLeft | Qt::AlignVCenter),
                     ink(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip));
}

// Text of several lines: where no symbol is missing, Qt's own drawing.
TEST(Symbols, TextOfSeveralLinesIsQtsWhereNothingIsMissing) {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    const QString text = QStringLiteral("Cannot find VLC.\n\nInstall it, or set where it is and try again.");
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    const QRect rect(3, 2, 150, 120);
    auto draw = [&](bool ours) {
        QImage img = blank({160, 130});
        QPainter p(&img);
        p.setFont(font);
        p.setPen(Qt::black);
        if (ours)
            symbols::draw_text(&p, rect, flags, text, Qt::black);
        else
            p.drawText(rect, flags, text);
        return img;
    };
    EXPECT_EQ(draw(true), draw(false));
}

// A message box whose text holds a symbol no font has is drawn by the style,
// with our picture of it; otherwise its text stays selectable.
TEST(Symbols, AMessageBoxShowsOurPictureOfAMissingSymbol) {
    const QString text = QStringLiteral("VLC was not found.\n\nUse the ⓘ info window to set its location.");
    const auto box = QtDialogs::message_box(nullptr, QStringLiteral("Cannot play"), text, false);
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    const bool missing = !symbols::shows(Symbol::info, label->font());
    EXPECT_EQ(label->textInteractionFlags() == Qt::NoTextInteraction, missing);
    if (!missing) GTEST_SKIP() << "a font here shows the symbol";
    const std::unique_ptr<QStyle> style(
        theme::create_style());  // the application's, which draws the pictures
    label->setStyle(style.get());
    box->ensurePolished();
    label->resize(label->sizeHint());
    const QImage ours = label->grab().toImage();
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the text engine's box
    EXPECT_NE(ours, label->grab().toImage());
    label->setStyle(nullptr);
}
