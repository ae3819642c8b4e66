// The image library behind the rounded buttons, the logo and the hidden
// picture: Lanczos reduction through pixman. Qt's own smooth scaling is only
// bilinear, which leaves the rounded corners and the outline jagged.
#pragma once

#include <QImage>

namespace imagelib {

// Whether the image library can be used. Always true in a normal build; the
// switch below lets tests walk the paths taken without it.
bool available();
void set_failing_for_testing(bool failing);

// The image resized to width x height with a Lanczos-3 filter (aspect ratio
// not kept), as premultiplied ARGB, within a level or two of filtering in
// full precision. Throws std::runtime_error when the image library is
// unavailable or refuses the job.
QImage lanczos_resize(const QImage& image, int width, int height);

// The same reduction with every channel filtered on its own and the result
// left as it comes (for data kept in the channels, not colours); the input
// is read as premultiplied ARGB32 words. Values outside 0..255 are cut off
// after each of its two passes, so data that rings is stored coded.
QImage lanczos_resize_channels(const QImage& image, int width, int height);

// Both reductions through pixman's own compositing, pass by pass. The
// functions above give the same bytes from the same arithmetic, many times
// cheaper: pixman fetches and edge-tests every tap of every pixel.
QImage lanczos_resize_pixman(const QImage& image, int width, int height);
QImage lanczos_resize_channels_pixman(const QImage& image, int width, int height);

// A level 0..255 coded into 32..224, which leaves the kernel's lobes
// (about a sixth of full scale either way) room to ring in 8 bits.
inline constexpr int CODE_OFFSET = 32;
inline constexpr int CODE_GAIN = 192;
inline int code_level(int v) { return CODE_OFFSET + (v * CODE_GAIN + 127) / 255; }
// The level of a coded value, as a fraction (below 0 or above 255 where it rang).
inline double level_of(int coded) { return (coded - CODE_OFFSET) * 255.0 / CODE_GAIN; }
// The same rounded to the nearest level and kept within 0..most.
inline int level_within(int coded, int most) {
    const int scaled = (coded - CODE_OFFSET) * 255;
    if (scaled <= 0) return 0;
    const int v = (scaled + CODE_GAIN / 2) / CODE_GAIN;
    return v < most ? v : most;
}

}  // namespace imagelib
