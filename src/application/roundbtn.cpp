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

QImage _rounded(const QColor& fill, const QColor& outline) {
    const int side = _BASE * _SS;
    QImage big(side, side, QImage::Format_ARGB32_Premultiplied);
    if (big.isNull()) throw std::runtime_error("out of memory");
    big.fill(Qt::transparent);

    const double inset = _OUTLINE_W * _SS / 2.0;                           // 3.6, kept fractional
    const double radius = _RADIUS * _SS;                                   // 36
    const double width = std::max(1.0, std::nearbyint(_OUTLINE_W * _SS));  // 7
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
        p.fillPath(ring.subtracted(hole), outline);
        p.fillPath(hole, fill);
    }
    QImage small = imagelib::lanczos_resize(big, _BASE, _BASE);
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
