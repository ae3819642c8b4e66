/*
 * Replaces symbols that no installed font can show with small one-colour pictures, and hands out
 * the same pictures as pixmaps and icons. For text, any_missing tells a caller whether a picture
 * is needed, and draw_text cuts the text into lines for draw_line, which asks shows about each
 * symbol and fills the gaps. What renders finds by shaping a character is cached by shows per
 * font. Text, pixmaps and icons all end in paint, which scales a 100 x 100 drawing to the box
 * asked for. Strings are walked in UTF-16 units, so a symbol takes one position or two.
 */
#include "symbols.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTextLayout>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>
#include <vector>

namespace symbols {

char32_t code_point(Symbol s) {
    switch (s) {
        case Symbol::info:
            return U'\u24D8';  // ⓘ
        case Symbol::search:
            return U'\U0001F50E';  // 🔎
        case Symbol::clear:
            return U'\u2715';  // ✕
        case Symbol::moon:
            return U'\U0001F319';  // 🌙
        case Symbol::sun:
            return U'\u2600';  // ☀
        case Symbol::cat:
            return U'\U0001F431';  // 🐱
    }
    // Reached only by a value outside the enum; 0 is no symbol's code, so of(0) finds nothing.
    return 0;
}

// The result is one UTF-16 unit long for ⓘ, ✕ and ☀, but a surrogate pair of two for 🔎, 🌙 and 🐱.
QString text(Symbol s) {
    const char32_t c = code_point(s);
    return QString::fromUcs4(&c, 1);
}

// Searches ALL, so a symbol added to the enum but not to ALL would pass as ordinary text in
// any_missing and draw_line.
std::optional<Symbol> of(char32_t c) {
    for (Symbol s : ALL)
        if (code_point(s) == c) return s;
    return std::nullopt;
}

bool renders(const QString& text, const QFont& font) {
    // Glyph 0 is a font's "missing" glyph: the fallback found no font for
    // the character, and the box of the first font is drawn.
    QTextLayout layout(text, font);
    // The glyph runs exist only once a line has been laid out, hence the line that is created and
    // not used further.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Stays false for text that yields no glyphs at all, such as an empty string, so that counts
    // as not rendered.
    bool any = false;
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 g : run.glyphIndexes()) {
            if (g == 0) return false;
            any = true;
        }
    return any;
}

// Shaping is done once per font key and symbol; later calls, which come with each repaint, read
// the stored answer.
bool shows(Symbol s, const QFont& font) {
    static std::map<std::pair<QString, Symbol>, bool> known;
    const auto key = std::make_pair(font.key(), s);
    auto it = known.find(key);
    if (it == known.end()) it = known.emplace(key, renders(text(s), font)).first;
    return it->second;
}

bool any_missing(const QString& text, const QFont& font) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // 🔎 is stored as D83D DD0E and joined to 1F50E here. A surrogate without its partner keeps
        // its own value, which matches no symbol.
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t u = pair ? QChar::surrogateToUcs4(c, text.at(i + 1)) : c.unicode();
        if (pair) ++i;
        if (u < 0x2000) continue;  // every symbol lies above; most text ends here
        if (const auto s = of(u); s && !shows(*s, font)) return true;
    }
    return false;
}

namespace {

// Each picture is drawn on a square of 100 x 100, (0, 0) top left: large
// enough that QPainterPath's boolean operations, which flatten curves at a
// fixed tolerance, keep them round.
constexpr qreal U = 100;

// Widths are in units of the 100 x 100 square and shrink with it: 8.5 in a box 20 wide comes out
// as 1.7.
QPen stroke(const QColor& c, qreal width, Qt::PenCapStyle cap = Qt::RoundCap) {
    return QPen(c, width, Qt::SolidLine, cap, Qt::RoundJoin);
}

// The ring's outer edge lies at 42 + 8.5 / 2 = 46.25 from the centre, inside the 50 available. The
// dot and bar are filled without a pen, which would thicken them.
void draw_info(QPainter& p, const QColor& c) {
    p.setPen(stroke(c, 8.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(50, 29), 6.5, 6.5);
    p.drawRoundedRect(QRectF(44.5, 41, 11, 35), 3, 3);
}

void draw_search(QPainter& p, const QColor& c) {
    // The glass leans to the right, its handle down to the left.
    const QPointF lens(60, 40);
    const qreal r = 26;
    p.setBrush(Qt::NoBrush);
    p.setPen(stroke(c, 15));
    // The handle starts 30 from the lens centre, at about (38.8, 61.2). Its round cap of 7.5
    // reaches in to 22.5, still within the ring's band of 21.5 to 30.5, so it does not show inside
    // the glass.
    const qreal d = (r + 4) / std::numbers::sqrt2;
    p.drawLine(QPointF(lens.x() - d, lens.y() + d), QPointF(13, 87));
    p.setPen(stroke(c, 9));
    p.drawEllipse(lens, r, r);
}

// Flat caps cut the ends of the cross square, where the default of stroke would round them.
void draw_clear(QPainter& p, const QColor& c) {
    p.setPen(stroke(c, 12, Qt::FlatCap));
    p.drawLine(QPointF(20, 20), QPointF(80, 80));
    p.drawLine(QPointF(80, 20), QPointF(20, 80));
}

// The centres are about 25.6 apart, more than the 4 between the radii, so the bite breaks through
// the disc's edge and leaves a crescent about 29.6 thick. Subtracting it, not painting over it,
// lets any background show through.
void draw_moon(QPainter& p, const QColor& c) {
    QPainterPath disc, bite;
    disc.addEllipse(QPointF(47, 53), 40, 40);
    bite.addEllipse(QPointF(67, 37), 36, 36);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(disc.subtracted(bite));
}

void draw_sun(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(50, 50), 20, 20);
    p.setPen(stroke(c, 8));
    // Eight rays, 45 degrees apart. With round caps of 4 they span 27 to 48 from the centre: 7
    // clear of the disc and 2 short of the square's edge.
    for (int i = 0; i < 8; ++i) {
        const qreal a = i * std::numbers::pi / 4;
        const QPointF dir(std::cos(a), std::sin(a));
        p.drawLine(QPointF(50, 50) + 31 * dir, QPointF(50, 50) + 44 * dir);
    }
}

void draw_cat(QPainter& p, const QColor& c) {
    // A solid head with pointed ears; eyes and nose are cut out, and the
    // whiskers reach out from the cheeks.
    QPainterPath head;
    head.addEllipse(QPointF(50, 58), 30, 27);
    QPainterPath ears;
    ears.moveTo(22, 50);
    ears.lineTo(25, 14);
    ears.lineTo(46, 34);
    ears.closeSubpath();
    ears.moveTo(78, 50);
    ears.lineTo(75, 14);
    ears.lineTo(54, 34);
    ears.closeSubpath();
    QPainterPath face;
    face.addEllipse(QPointF(39, 53), 4.5, 7);
    face.addEllipse(QPointF(61, 53), 4.5, 7);
    face.moveTo(46, 65);
    face.lineTo(54, 65);
    face.lineTo(50, 70);
    face.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The ears overlap the head, and a path's default odd-even fill would turn the overlap into
    // holes; united merges them first, then the face is cut out.
    p.drawPath(head.united(ears).subtracted(face));
    p.setPen(stroke(c, 4.5));
    // Mirrors the whiskers about x = 50: from 23 to 4 on the left, from 77 to 96 on the right.
    for (const qreal side : {-1.0, 1.0}) {
        const qreal x0 = 50 + side * 27, x1 = 50 + side * 46;
        p.drawLine(QPointF(x0, 62), QPointF(x1, 57));
        p.drawLine(QPointF(x0, 68), QPointF(x1, 71));
    }
}

// Holds a symbol and a colour but no pixels, so each request is drawn at its own size.
class SymbolEngine : public QIconEngine {
public:
    SymbolEngine(Symbol s, QColor c) : s_(s), c_(c) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // The picture takes the largest centred square: in a 30 x 20 rectangle the side is 20 and
        // the box starts 5 from the left.
        const qreal side = std::min(rect.width(), rect.height());
        const QRectF box(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
                         side);
        p->save();
        if (mode == QIcon::Disabled) p->setOpacity(0.5);
        // The qualified name is needed because this class's own paint hides the function of the
        // namespace. The opacity set above carries into it.
        symbols::paint(p, s_, box, c_);
        p->restore();
    }
    // Qt asks for the device pixels it needs and marks the ratio itself.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QImage img(size, QImage::Format_ARGB32_Premultiplied);
        if (img.isNull()) return {};
        // A new QImage holds undefined pixels until it is filled.
        img.fill(Qt::transparent);
        {
            // The painter lives in a block of its own so that it has finished with the image
            // before the image is moved away.
            QPainter p(&img);
            paint(&p, img.rect(), mode, state);
        }
        return QPixmap::fromImage(std::move(img));
    }
    QIconEngine* clone() const override { return new SymbolEngine(s_, c_); }
    QString key() const override { return QStringLiteral("kinoloom.symbol"); }

private:
    Symbol s_;
    QColor c_;
};

// The text as shown: a single & marks a mnemonic and is not drawn, && is one &.
QString without_mnemonics(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            // "Save && E&xit" becomes "Save & Exit"; a lone & at the very end is dropped.
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += text.at(i);
    }
    return out;
}

}  // namespace

void paint(QPainter* p, Symbol s, const QRectF& box, const QColor& color) {
    if (!p || box.isEmpty()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->translate(box.topLeft());
    // The two axes are scaled apart, so a box that is not square would stretch the picture.
    p->scale(box.width() / U, box.height() / U);
    switch (s) {
        case Symbol::info:
            draw_info(*p, color);
            break;
        case Symbol::search:
            draw_search(*p, color);
            break;
        case Symbol::clear:
            draw_clear(*p, color);
            break;
        case Symbol::moon:
            draw_moon(*p, color);
            break;
        case Symbol::sun:
            draw_sun(*p, color);
            break;
        case Symbol::cat:
            draw_cat(*p, color);
            break;
    }
    p->restore();
}

QPixmap picture(Symbol s, const QColor& color, qreal size, qreal dpr) {
    // Written as a negated comparison so that NaN is caught too; a bad ratio becomes 1, while a
    // bad size gives a null pixmap.
    if (!(dpr > 0) || !std::isfinite(dpr)) dpr = 1.0;
    if (!(size > 0) || !std::isfinite(size)) return {};
    // 13 at ratio 1.25 is 16.25 and gives 17 pixels. The small subtraction keeps a product such as
    // 24 plus a rounding error from becoming 25.
    const int side = static_cast<int>(std::ceil(size * dpr - 1e-9));
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    if (img.isNull()) return {};
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(dpr);
    {
        QPainter p(&img);
        paint(&p, s, QRectF(0, 0, side / dpr, side / dpr), color);
    }
    return QPixmap::fromImage(std::move(img));
}

// The QIcon takes ownership of the engine.
QIcon icon(Symbol s, const QColor& color) { return QIcon(new SymbolEngine(s, color)); }

// Finds the symbols the font lacks, draws the text through a clip with a hole at each of them,
// then paints the pictures into the holes.
void draw_line(QPainter* p, const QRect& rect, int flags, const QString& text, const QColor& color) {
    if (!p) return;
    struct Missing {
        qsizetype at, len;
        Symbol s;
    };
    constexpr int mnemonic = Qt::TextShowMnemonic | Qt::TextHideMnemonic;
    // Positions must count in the text as drawn: a & left in would shift each symbol after it.
    const QString shown = (flags & mnemonic) ? without_mnemonics(text) : text;
    std::vector<Missing> missing;
    for (qsizetype i = 0; i < shown.size();) {
        const bool pair =
            shown.at(i).isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate();
        const char32_t c =
            pair ? QChar::surrogateToUcs4(shown.at(i), shown.at(i + 1)) : shown.at(i).unicode();
        const qsizetype len = pair ? 2 : 1;
        if (const auto s = of(c); s && !shows(*s, p->font())) missing.push_back({i, len, *s});
        i += len;
    }

    p->save();
    p->setPen(color);
    if (missing.empty()) {
        // Nothing is missing, so the original text and flags go to Qt, mnemonic underline
        // included.
        p->drawText(rect, flags, text);
        p->restore();
        return;
    }
    // Qt places the line; the layout of the same text tells where each
    // character falls on it. The empty boxes are clipped away.
    const int plain = flags & ~mnemonic;
    // The & marks are already resolved in shown, so the mnemonic flags are off from here on;
    // otherwise a literal & would be read as a mark again.
    const QRectF bounds = p->boundingRect(QRectF(rect), plain, shown);
    QTextLayout layout(shown, p->font(), p->device());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) {
        p->restore();
        return;
    }
    const QFontMetricsF fm(p->font(), p->device());
    const qreal baseline = bounds.top() + line.ascent();
    const qreal side = fm.ascent() * 0.95;
    // Leaves room around the text so that the clip cuts holes but not glyphs that overhang their
    // line.
    const int margin = static_cast<int>(std::ceil(fm.height())) + 1;
    QRegion visible(rect.united(bounds.toAlignedRect()).adjusted(-margin, -margin, margin, margin));
    std::vector<std::pair<QRectF, Symbol>> pictures;
    for (const Missing& s : missing) {
        const qreal x0 = bounds.left() + line.cursorToX(static_cast<int>(s.at));
        const qreal x1 = bounds.left() + line.cursorToX(static_cast<int>(s.at + s.len));
        visible -= QRectF(x0, bounds.top(), x1 - x0, bounds.height()).toAlignedRect();
        const QPointF centre((x0 + x1) / 2, baseline - fm.capHeight() / 2);
        QRectF box(centre.x() - side / 2, centre.y() - side / 2, side, side);
        // A picture at either end of the text stays inside the rectangle.
        if (box.width() <= rect.width()) {
            if (box.left() < rect.left()) box.moveLeft(rect.left());
            // Uses x + width because QRect::right() is one less: for x 10 and width 50 it gives
            // 59, not 60.
            if (box.right() > rect.x() + rect.width()) box.moveRight(rect.x() + rect.width());
        }
        pictures.emplace_back(box, s.s);
    }
    p->setClipRegion(visible, Qt::IntersectClip);
    p->drawText(rect, plain, shown);
    // Drops the clip with the holes, which would hide the very pictures drawn next.
    p->restore();
    p->save();
    if (!(flags & Qt::TextDontClip)) p->setClipRect(rect, Qt::IntersectClip);  // as drawText clips
    for (const auto& [box, s] : pictures) paint(p, s, box, color);
    p->restore();
}

void draw_text(QPainter* p, const QRect& rect, int flags, const QString& text, const QColor& color) {
    if (!p) return;
    if (!(flags & Qt::TextWordWrap) && !text.contains(QLatin1Char('\n')))
        return draw_line(p, rect, flags, text, color);
    // Laid out as QPainter lays out wrapped text: one layout, the breaks
    // turned into line separators, each line a leading below the last.
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, p->font(), p->device());
    QTextOption option;
    option.setWrapMode((flags & Qt::TextWordWrap) ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    const QFontMetricsF fm(p->font(), p->device());
    // Starts one leading below zero so that the first line sits at 0. With leading 3 and two lines
    // of 15, the lines start at 0 and 18 and the height ends at 33.
    qreal height = -fm.leading();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(rect.width());
        height += fm.leading();
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    qreal top = rect.top();
    // For a rectangle from 10 with height 100 and text 33 high, the text starts at 77 for bottom,
    // 43.5 for centre and 10 otherwise.
    if (flags & Qt::AlignBottom)
        top = rect.bottom() + 1 - height;
    else if (flags & Qt::AlignVCenter)
        top = rect.top() + (rect.height() - height) / 2;
    // Each line by itself, placed where the layout put it: draw_line gives
    // it our pictures.
    const int along = flags & (Qt::AlignHorizontal_Mask | Qt::TextShowMnemonic | Qt::TextHideMnemonic);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        QString part = shown.mid(line.textStart(), line.textLength());
        // Trailing spaces and the separator would shift a centred or right-aligned line, and the
        // separator would break it again in draw_line.
        while (!part.isEmpty() && (part.back() == QChar::LineSeparator || part.back().isSpace()))
            part.chop(1);
        const QRectF band(rect.left(), top + line.y(), rect.width(), line.height());
        // The vertical place is already worked out, hence AlignTop; without clipping, a line may
        // reach past its band.
        draw_line(p, band.toAlignedRect(), along | Qt::AlignTop | Qt::TextDontClip, part, color);
    }
}

}  // namespace symbols
