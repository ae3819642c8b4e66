/*
 * Words a position through positions::clock_text; the tooltip is the same phrase with its first
 * letter made a capital.
 */
#include "position_words.h"

QString stopped_words(const positions::Position& p) {
    return QStringLiteral("stopped at ") + QString::fromStdString(positions::clock_text(p.at_ms)) +
           QStringLiteral(" of ") + QString::fromStdString(positions::clock_text(p.length_ms));
}

QString stopped_tooltip(const positions::Position& p) {
    QString text = stopped_words(p);
    text[0] = QLatin1Char('S');
    return text;
}
