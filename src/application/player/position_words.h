// How a position reads: "Stopped at 0:42 of 3:00" as a tooltip, "stopped at
// 0:42 of 3:00" after a row's state for a screen reader.
#pragma once

#include <QString>

#include "positions.h"

QString stopped_tooltip(const positions::Position& p);
QString stopped_words(const positions::Position& p);
