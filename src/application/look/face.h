// The window icon, the logo and the hidden picture: where their files live
// and the size arithmetic of their scaling.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

namespace face {

// <exe dir>/resources (the build tree), else <exe dir>/../share/kinoloom/resources
// (installed); when neither exists, the first, and the pictures are simply missing.
QString resource_dir();
// Tests point the lookup at a directory of their own; "" restores it.
void set_resource_dir_for_testing(const QString& dir);

// Height of a line of the title font, which the logo and the picture match.
int title_line_height();

// a / b rounded to the nearest whole number, an exact half to the even one,
// then raised to 1 if it is 0.
int rounded_at_least_one(double a, double b);
// ceil(size / factor) on both axes: what taking every factor-th pixel keeps.
QSize subsampled_size(QSize size, int factor);
// The copy of every factor-th pixel of every factor-th row, from the top left.
QImage subsample(const QImage& image, int factor);
// The width of the picture scaled to height h, proportions kept.
int scaled_width(QSize size, int h);

// The picture in a file. The window icon and the logo both come from
// icon.png at start-up: `keep_for_next` holds this decoding for the next
// read of the same, unchanged file, which takes it.
QImage read_image(const QString& path, bool keep_for_next = false);

// Names in dir matching "easteregg.*", in the order the listing returns them.
QStringList egg_candidates(const QString& dir);

}  // namespace face
