// Placeholder until the drawn icons land.
#include "icons.h"

namespace icons {
static QImage blank() { QImage i(16, 16, QImage::Format_ARGB32); i.fill(Qt::transparent); return i; }
QImage make_watched_icon() { return blank(); }
QImage make_unwatched_icon() { return blank(); }
QImage make_watching_icon() { return blank(); }
}  // namespace icons
