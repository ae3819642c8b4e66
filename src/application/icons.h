// The three 16 x 16 status icons, painted pixel by pixel.
#pragma once

#include <QImage>

namespace icons {

QImage make_watched_icon();
QImage make_unwatched_icon();
QImage make_watching_icon();

}  // namespace icons
