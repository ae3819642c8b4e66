// Placement arithmetic of the About window, apart so it can be tested alone.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Centred across the main window's inside and a third of the way down
// (floor division, so negative gaps round toward minus infinity), never
// above or left of the screen's origin.
QPoint about_position(const QRect& main_inside, const QSize& about);
