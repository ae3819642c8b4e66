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
// not kept), as premultiplied ARGB. Throws std::runtime_error when the image
// library is unavailable or refuses the job.
QImage lanczos_resize(const QImage& image, int width, int height);

}  // namespace imagelib
