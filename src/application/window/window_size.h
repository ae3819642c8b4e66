// The first size of a window: what it asks for where that fits, else shrunk
// to the screen's free area, so that no edge opens off the screen (at a
// large scale factor 900×600 can outgrow a small screen).
#pragma once

#include <QSize>

class QScreen;

// wanted, shrunk to fit available in each direction, never below minimum
// (which the window keeps anyway).
QSize first_window_size(QSize wanted, QSize minimum, QSize available);
// The same for the free area of screen; wanted as it is without a screen.
QSize first_window_size(QSize wanted, QSize minimum, const QScreen* screen);
