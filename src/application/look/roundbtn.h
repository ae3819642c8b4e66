// Rounded push buttons: four anti-aliased images per theme, drawn 9-slice by
// the theme's style with fixed 11 px corners at any button size. The images
// are made at a screen's device pixel ratio, so Qt never enlarges them.
#pragma once

#include <QImage>
#include <cstddef>
#include <string>

class QColor;
class QStyle;
namespace theme {
struct Palette;
}

namespace roundbtn {

inline constexpr int BASE = 36;           // side of every finished image
inline constexpr int RADIUS = 9;          // corner radius of the finished image
inline constexpr int BORDER = 11;         // fixed border of the 9-slice drawing
inline constexpr double OUTLINE_W = 1.8;  // outline width of the finished image
inline constexpr int SS = 4;              // drawn at 4 x the size, then reduced

// Whether the image library can be used.
bool available();
// An image's side and its fixed border in pixels at a device pixel ratio:
// 36 and 11 times dpr. The border is rounded up, so that a corner drawn on
// 11 logical pixels is never enlarged.
int side_pixels(double dpr);
int border_pixels(double dpr);
// One image of 36 x 36 logical pixels at dpr: a rounded rectangle drawn at
// 144 x 144 and reduced with the Lanczos filter to side_pixels(dpr), its
// devicePixelRatio set to dpr. Kept for the whole run. Throws when the
// image library fails.
QImage _rounded(const QColor& fill, const QColor& outline, double dpr = 1.0);
// Makes the four images of one theme at dpr and registers them with the
// style under name + ".button"; throws std::runtime_error when an image
// cannot be made or the style is not ours.
std::string setup(QStyle* style, const std::string& name, const theme::Palette& p, double dpr = 1.0);
// Makes the element the outermost part of every push button (padding 12/5,
// text fg, disabled muted, a focus ring in the accent colour).
void apply_layout(QStyle* style, const std::string& element, const theme::Palette& p);

// How many images _rounded has made (and holds) in this run.
std::size_t kept_count();

}  // namespace roundbtn
