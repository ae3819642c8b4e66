// The theme's accent: the colour of what shows progress (the line under an
// Episodes title), clear against each theme's background.
#pragma once

#include <QColor>
#include <cstring>

#include "theme.h"

namespace theme {

inline QColor accent(const Palette& p) {
    return std::strcmp(p.name, "dark") == 0 ? QColor(0x5b, 0x9d, 0xf5) : QColor(0x1f, 0x6f, 0xd6);
}

}  // namespace theme
