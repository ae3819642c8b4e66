// Placeholder until the themes land.
#include "theme.h"

#include <QStyleFactory>

namespace theme {
// Values are matched to Palette's fields by position, so a colour added or moved there must move
// in both tables: the sixth colour, #cfe3ff, is sel_bg.
const Palette LIGHT{"light", QColor("#f3f3f3"), QColor("#1a1a1a"), QColor("#ffffff"), QColor("#ffffff"), QColor("#1a1a1a"), QColor("#cfe3ff"), QColor("#0b1d33"), QColor("#e6e6e6"), QColor("#d3d3d3"), QColor("#c2c2c2"), QColor("#8a8a8a"), QColor("#ededed"), QColor("#cfcfcf"), QColor("#e2e2e2"), QColor("#6b6b6b"), QColor("#dcdcdc")};
// Buttons lighten from btn_bg through btn_active to btn_pressed here, while in LIGHT they darken.
const Palette DARK{"dark", QColor("#1f1f24"), QColor("#e8e8e8"), QColor("#2a2a31"), QColor("#26262c"), QColor("#e8e8e8"), QColor("#37506e"), QColor("#ffffff"), QColor("#33333b"), QColor("#43434e"), QColor("#4d4d59"), QColor("#101015"), QColor("#2a2a31"), QColor("#202028"), QColor("#2a2a31"), QColor("#9aa0a6"), QColor("#2a2a31")};
// The comparison is case-sensitive, so "Dark" or an empty name gives LIGHT.
const Palette& palette(const QString& name) { return name == QLatin1String("dark") ? DARK : LIGHT; }
// The factory makes a new style on each call.
QStyle* create_style() { return QStyleFactory::create(QStringLiteral("Fusion")); }
const Palette& apply(QMainWindow*, QStyle*, const QString& name) { return palette(name); }
}  // namespace theme
