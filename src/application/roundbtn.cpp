#include "roundbtn.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "imagelib.h"
#include "theme.h"

namespace roundbtn {

namespace {
// Every image ever made, in order; nothing is released before the end.
std::vector<QImage>& keep() {
    static std::vector<QImage> images;
    return images;
}

theme::Style* our_style(QStyle* style) {
    auto* s = dynamic_cast<theme::Style*>(style);
    if (!s) throw std::runtime_error("not the application's style");
    return s;
}
}  // namespace

bool available() { return imagelib::available(); }

std::size_t kept_count() { return keep().size(); }

namespace {

// Every image has the same geometry; only its two colours differ. Drawn in
// pure red (inside) and pure green (outline), one picture holds the
// coverage of the inside in red, of the outline where the inside leaves it
// visible in green and of both in alpha (moved to blue), exactly as the
// painter mixes them. An image is that mix in its own colours; the Lanczos
// reduction is linear, so it can come first, once for all eight images.
QImage reduced_coverage() {
    const int side = BASE * SS;
    QImage big(side, side, QImage::Format_ARGB32_Premultiplied);
    if (big.isNull()) throw std::runtime_error("out of memory");
    big.fill(Qt::transparent);

    const double inset = OUTLINE_W * SS / 2.0;                           // 3.6, kept fractional
    const double radius = RADIUS * SS;                                   // 36
    const double width = std::max(1.0, std::nearbyint(OUTLINE_W * SS));  // 7
    // The box names its last covered pixel (139.4), so it ends at 140.4; the
    // outline lies inside it, the fill inside the outline.
    const QRectF outer(inset, inset, side - 2 * inset, side - 2 * inset);
    const QRectF inner = outer.adjusted(width, width, -width, -width);
    {
        QPainter p(&big);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        QPainterPath ring;
        ring.addRoundedRect(outer, radius, radius);
        QPainterPath hole;
        hole.addRoundedRect(inner, radius - width, radius - width);
        p.fillPath(ring.subtracted(hole), QColor(0, 255, 0));
        p.fillPath(hole, QColor(255, 0, 0));
    }
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<QRgb*>(big.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const QRgb px = row[x];
            // Coded, so that the kernel's lobes survive the reduction's 8-bit passes.
            row[x] = qRgba(imagelib::code_level(qRed(px)), imagelib::code_level(qGreen(px)),
                           imagelib::code_level(qAlpha(px)), 255);
        }
    }
    return imagelib::lanczos_resize_channels(big, BASE, BASE);
}

const QImage& coverage() {
    static const QImage reduced = reduced_coverage();  // a failure throws and is tried again next time
    return reduced;
}

}  // namespace

QImage _rounded(const QColor& fill, const QColor& outline) {
    if (!imagelib::available()) throw std::runtime_error("image library unavailable");
    const QImage& cov = coverage();
    QImage small(BASE, BASE, QImage::Format_ARGB32_Premultiplied);
    if (small.isNull()) throw std::runtime_error("out of memory");
    // The palette's colours are opaque: alpha is the coverage of both, and
    // each colour channel is fill x inside + outline x visible outline,
    // kept a valid premultiplied pixel.
    auto level = [](double v) { return static_cast<int>(std::lround(v)); };
    const int f[3] = {fill.red(), fill.green(), fill.blue()};
    const int o[3] = {outline.red(), outline.green(), outline.blue()};
    for (int y = 0; y < BASE; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(cov.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(small.scanLine(y));
        for (int x = 0; x < BASE; ++x) {
            // Coverages as levels 0..255, lobes included.
            const double inside = imagelib::level_of(qRed(in[x])), edge = imagelib::level_of(qGreen(in[x]));
            const int a = imagelib::level_within(qBlue(in[x]), 255);
            int c[3];
            for (int i = 0; i < 3; ++i) c[i] = std::clamp(level((f[i] * inside + o[i] * edge) / 255.0), 0, a);
            out[x] = qRgba(c[0], c[1], c[2], a);
        }
    }
    keep().push_back(small);
    return small;
}

std::string setup(QStyle* style, const std::string& name, const theme::Palette& p) {
    theme::Style* s = our_style(style);
    const std::string element = name + ".button";
    theme::ButtonElement e;
    e.normal = QPixmap::fromImage(_rounded(p.btn_bg, p.btn_border));
    e.active = QPixmap::fromImage(_rounded(p.btn_active, p.btn_border));
    e.pressed = QPixmap::fromImage(_rounded(p.btn_pressed, p.btn_border));
    e.disabled = QPixmap::fromImage(_rounded(p.btn_disabled_bg, p.btn_disabled_border));
    if (e.normal.isNull() || e.active.isNull() || e.pressed.isNull() || e.disabled.isNull())
        throw std::runtime_error("cannot hand the images to the toolkit");
    s->add_element(element, std::move(e));
    return element;
}

void apply_layout(QStyle* style, const std::string& element, const theme::Palette&) {
    // The text colours (fg, muted when disabled) are the application
    // palette's already; the style draws the element with its own padding.
    our_style(style)->use_element(element);
}

}  // namespace roundbtn
