#include "roundbtn.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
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

// A ratio that is no number or not above 0 draws as 1x.
double usable(double dpr) { return dpr > 0 && std::isfinite(dpr) ? dpr : 1.0; }

// Every image has the same geometry; only its two colours differ. Drawn in
// pure red (inside) and pure green (outline), one picture holds the
// coverage of the inside in red, of the outline where the inside leaves it
// visible in green and of both in alpha (moved to blue), exactly as the
// painter mixes them. An image is that mix in its own colours; the Lanczos
// reduction is linear, so it can come first, once for all eight images.
QImage reduced_coverage(int side_out) {
    // 144 x 144 down to 4x; a larger drawing only for screens beyond that.
    const int k = std::max(1, (side_out + BASE * SS - 1) / (BASE * SS));
    const int side = BASE * SS * k;
    QImage big(side, side, QImage::Format_ARGB32_Premultiplied);
    if (big.isNull()) throw std::runtime_error("out of memory");
    big.fill(Qt::transparent);

    const double inset = k * OUTLINE_W * SS / 2.0;                           // 3.6, kept fractional
    const double radius = k * RADIUS * SS;                                   // 36
    const double width = k * std::max(1.0, std::nearbyint(OUTLINE_W * SS));  // 7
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
    // Coded, so that the kernel's lobes survive the reduction's 8-bit passes.
    static const std::array<int, 256> code = [] {
        std::array<int, 256> t{};
        for (int v = 0; v < 256; ++v) t[v] = imagelib::code_level(v);
        return t;
    }();
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<QRgb*>(big.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const QRgb px = row[x];
            row[x] = qRgba(code[qRed(px)], code[qGreen(px)], code[qAlpha(px)], 255);
        }
    }
    return imagelib::lanczos_resize_channels(big, side_out, side_out);
}

// One reduction per side in pixels; a failure throws and is tried again next time.
const QImage& coverage(int side) {
    static std::map<int, QImage> reduced;
    auto it = reduced.find(side);
    if (it == reduced.end()) it = reduced.emplace(side, reduced_coverage(side)).first;
    return it->second;
}

}  // namespace

int side_pixels(double dpr) {
    return std::max(1, static_cast<int>(std::nearbyint(BASE * usable(dpr))));  // halves to even
}

int border_pixels(double dpr) {
    // The epsilon keeps 11 x 3 from becoming 34 through a binary fraction.
    return std::max(1, static_cast<int>(std::ceil(BORDER * usable(dpr) - 1e-9)));
}

QImage _rounded(const QColor& fill, const QColor& outline, double dpr) {
    if (!imagelib::available()) throw std::runtime_error("image library unavailable");
    const int side = side_pixels(dpr);
    const QImage& cov = coverage(side);
    QImage small(side, side, QImage::Format_ARGB32_Premultiplied);
    if (small.isNull()) throw std::runtime_error("out of memory");
    // The palette's colours are opaque: alpha is the coverage of both, and
    // each colour channel is fill x inside + outline x visible outline,
    // kept a valid premultiplied pixel.
    auto level = [](double v) { return static_cast<int>(std::lround(v)); };
    const int f[3] = {fill.red(), fill.green(), fill.blue()};
    const int o[3] = {outline.red(), outline.green(), outline.blue()};
    for (int y = 0; y < side; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(cov.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(small.scanLine(y));
        for (int x = 0; x < side; ++x) {
            // Coverages as levels 0..255, lobes included.
            const double inside = imagelib::level_of(qRed(in[x])), edge = imagelib::level_of(qGreen(in[x]));
            const int a = imagelib::level_within(qBlue(in[x]), 255);
            int c[3];
            for (int i = 0; i < 3; ++i) c[i] = std::clamp(level((f[i] * inside + o[i] * edge) / 255.0), 0, a);
            out[x] = qRgba(c[0], c[1], c[2], a);
        }
    }
    small.setDevicePixelRatio(usable(dpr));
    keep().push_back(small);
    return small;
}

std::string setup(QStyle* style, const std::string& name, const theme::Palette& p, double dpr) {
    theme::Style* s = our_style(style);
    std::string element = name + ".button";
    theme::ButtonElement e;
    e.normal = QPixmap::fromImage(_rounded(p.btn_bg, p.btn_border, dpr));
    e.active = QPixmap::fromImage(_rounded(p.btn_active, p.btn_border, dpr));
    e.pressed = QPixmap::fromImage(_rounded(p.btn_pressed, p.btn_border, dpr));
    e.disabled = QPixmap::fromImage(_rounded(p.btn_disabled_bg, p.btn_disabled_border, dpr));
    e.border = border_pixels(dpr);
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
