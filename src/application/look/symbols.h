// The symbols the interface shows as text (ⓘ 🔎 ✕ 🌙 ☀ 🐱) and pictures of
// our own for them: on a system where no installed font has a glyph for
// one, Qt would show an empty box. A widget keeps its text and accessible
// name either way; only the drawing changes.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <optional>

class QPainter;
class QRect;

namespace symbols {

enum class Symbol { info, search, clear, moon, sun, cat };
inline constexpr Symbol ALL[] = {Symbol::info, Symbol::search, Symbol::clear,
                                 Symbol::moon, Symbol::sun,    Symbol::cat};

// The character a symbol stands for, and the symbol a character is.
char32_t code_point(Symbol s);
QString text(Symbol s);
std::optional<Symbol> of(char32_t c);

// Whether every character of `text` set in `font` comes out as a real
// glyph, after Qt's fallback over the installed fonts: what the shaped text
// holds, not what the first font claims.
bool renders(const QString& text, const QFont& font);
// The same for one symbol, remembered per font.
bool shows(Symbol s, const QFont& font);

// Whether `text` holds a symbol that `font` cannot show.
bool any_missing(const QString& text, const QFont& font);

// Our picture of a symbol filling the square `box` (logical coordinates),
// drawn as vectors in one colour, so it is sharp at any device pixel ratio.
void paint(QPainter* p, Symbol s, const QRectF& box, const QColor& color);
// The picture on a transparent square of `size` logical pixels at dpr:
// size x dpr device pixels, rounded up, its devicePixelRatio set to dpr.
QPixmap picture(Symbol s, const QColor& color, qreal size, qreal dpr);
// An icon drawing the picture afresh at whatever size and device pixel
// ratio it is asked for; disabled, at half opacity.
QIcon icon(Symbol s, const QColor& color);

// One line of text drawn as QPainter::drawText(rect, flags, text) draws it,
// with the painter's font, except that each symbol the font cannot show is
// our picture, centred on the place Qt gives its empty box. The text keeps
// its measured size; a picture is the height of the letters and may reach a
// little past that place into the spaces beside it.
void draw_line(QPainter* p, const QRect& rect, int flags, const QString& text, const QColor& color);
// The same for text of several lines, broken at its line breaks and, with
// Qt::TextWordWrap, wrapped at the width of `rect` as QPainter::drawText
// wraps it (a message box's text).
void draw_text(QPainter* p, const QRect& rect, int flags, const QString& text, const QColor& color);

}  // namespace symbols
