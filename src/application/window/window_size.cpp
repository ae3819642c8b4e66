/*
 * Clamps a window size between bounds passed in or read from a screen.
 */
#include "window_size.h"

#include <QScreen>

QSize first_window_size(QSize wanted, QSize minimum, QSize available) {
    // The minimum comes last so it wins: 900 wanted, 500 free, minimum 600 gives 600.
    return wanted.boundedTo(available).expandedTo(minimum);
}

QSize first_window_size(QSize wanted, QSize minimum, const QScreen* screen) {
    if (!screen) return wanted.expandedTo(minimum);
    return first_window_size(wanted, minimum, screen->availableGeometry().size());
}
