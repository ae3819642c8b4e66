/*
 * Draws push buttons, line edits, tabs and vertical scroll bars in the colours of one Palette and
 * leaves the rest to Qt's Fusion style. apply chooses the Palette, hands it to the Style, sets the
 * application, tooltip and main window palettes, then runs style_widget over the widgets that
 * exist; polish does the same for later ones. With no Palette set, the overrides pass through to
 * Fusion, except for text with symbols the font lacks. Rounded buttons need images from
 * add_element and a name from use_element, and because set_palette clears that name, it must be
 * chosen again after each apply.
 */
#include "theme.h"

#include <QtWidgets/qdrawutil.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolTip>
#include <QTreeView>

#include "symbols.h"

namespace theme {

// clang-format off
const Palette LIGHT{"light",
    QColor(0xf3, 0xf3, 0xf3), QColor(0x1a, 0x1a, 0x1a), QColor(0xff, 0xff, 0xff), QColor(0xff, 0xff, 0xff),
    QColor(0x1a, 0x1a, 0x1a), QColor(0xcf, 0xe3, 0xff), QColor(0x0b, 0x1d, 0x33), QColor(0xe6, 0xe6, 0xe6),
    QColor(0xd3, 0xd3, 0xd3), QColor(0xc2, 0xc2, 0xc2), QColor(0x8a, 0x8a, 0x8a), QColor(0xed, 0xed, 0xed),
    QColor(0xcf, 0xcf, 0xcf), QColor(0xe2, 0xe2, 0xe2), QColor(0x6b, 0x6b, 0x6b), QColor(0xdc, 0xdc, 0xdc),
    QColor(0x2f, 0x6f, 0xd6)};
// The colours are matched to the fields of Palette by position, so a field added there needs its
// value at the same place in both themes. Style keeps a pointer to one of these objects, which
// live for the whole run.
const Palette DARK{"dark",
    QColor(0x1f, 0x1f, 0x24), QColor(0xe8, 0xe8, 0xe8), QColor(0x2a, 0x2a, 0x31), QColor(0x26, 0x26, 0x2c),
    QColor(0xe8, 0xe8, 0xe8), QColor(0x37, 0x50, 0x6e), QColor(0xff, 0xff, 0xff), QColor(0x33, 0x33, 0x3b),
    QColor(0x43, 0x43, 0x4e), QColor(0x4d, 0x4d, 0x59), QColor(0x10, 0x10, 0x15), QColor(0x2a, 0x2a, 0x31),
    QColor(0x20, 0x20, 0x28), QColor(0x2a, 0x2a, 0x31), QColor(0x9a, 0xa0, 0xa6), QColor(0x2a, 0x2a, 0x31),
    QColor(0x6e, 0xa8, 0xff)};
// clang-format on

const Palette& palette(const QString& name) { return name == QLatin1String("dark") ? DARK : LIGHT; }

// The family is read from the application font at each call, so a changed application font reaches
// titles and sections when they are next styled.
QFont title_font() { return QFont(QApplication::font().family(), 23, QFont::Bold); }
QFont section_font() { return QFont(QApplication::font().family(), 11, QFont::Bold); }

namespace {

// In logical pixels; sizeFromContents puts it in place of Fusion's height for tree rows.
constexpr int TREE_ROW_HEIGHT = 22;
constexpr double roundbtn_radius = 9.0;  // the corner of the rounded button images

// A widget, when given, decides by its class. Without one the option's type has to do, and Qt uses
// that same type for check boxes and radio buttons.
bool is_push_button(const QStyleOption* opt, const QWidget* w) {
    if (w) return qobject_cast<const QPushButton*>(w) != nullptr;
    return qstyleoption_cast<const QStyleOptionButton*>(opt) != nullptr;
}

void draw_arrow(QPainter* p, const QRect& r, bool up, const QColor& c) {
    const QPointF mid = QRectF(r).center();
    // For a part 16 wide the half width is 4 and the half height 2, so the arrow is 8 x 4. The
    // minimum of 2 keeps it visible on narrow parts.
    const double hw = std::max(2.0, r.width() / 4.0), hh = hw / 2.0;
    QPolygonF tri;
    if (up)
        tri << QPointF(mid.x() - hw, mid.y() + hh) << QPointF(mid.x() + hw, mid.y() + hh)
            << QPointF(mid.x(), mid.y() - hh);
    else
        tri << QPointF(mid.x() - hw, mid.y() - hh) << QPointF(mid.x() + hw, mid.y() - hh)
            << QPointF(mid.x(), mid.y() + hh);
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(Qt::NoPen);
    p->setBrush(c);
    p->drawPolygon(tri);
    p->restore();
}

}  // namespace

void set_all_groups(QPalette& pal, QPalette::ColorRole role, const QColor& c) {
    for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) pal.setColor(g, role, c);
}

// Builds the complete Qt palette afresh from the theme, so nothing of a previous theme lingers in
// it.
QPalette qpalette(const Palette& p) {
    // Qt derives the whole palette from these two colours; roles not set below keep the derived
    // values.
    QPalette pal(p.btn_bg, p.bg);
    set_all_groups(pal, QPalette::Window, p.bg);
    set_all_groups(pal, QPalette::WindowText, p.fg);
    set_all_groups(pal, QPalette::Base, p.field);
    set_all_groups(pal, QPalette::AlternateBase, p.field);
    set_all_groups(pal, QPalette::Text, p.fg);
    set_all_groups(pal, QPalette::Button, p.btn_bg);
    set_all_groups(pal, QPalette::ButtonText, p.fg);
    set_all_groups(pal, QPalette::Highlight, p.sel_bg);
    set_all_groups(pal, QPalette::HighlightedText, p.sel_fg);
    set_all_groups(pal, QPalette::PlaceholderText, p.muted);
    // Tooltips in the theme's colours, not the toolkit's pale yellow.
    set_all_groups(pal, QPalette::ToolTipBase, p.btn_bg);
    set_all_groups(pal, QPalette::ToolTipText, p.fg);
    // Sunken frames (the status bar) shade with these.
    set_all_groups(pal, QPalette::Light, p.btn_bg);
    set_all_groups(pal, QPalette::Midlight, p.btn_bg);
    set_all_groups(pal, QPalette::Mid, p.btn_border);
    set_all_groups(pal, QPalette::Dark, p.btn_border);
    set_all_groups(pal, QPalette::Shadow, p.btn_border);
    // These must come last: set_all_groups also writes the Disabled group and would overwrite the
    // muted colours.
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, p.muted);
    pal.setColor(QPalette::Disabled, QPalette::Text, p.muted);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, p.muted);
    return pal;
}

// Called from polish and again from each apply, so it may meet the same widget many times; it sets
// absolute values and adds nothing up.
void style_widget(QWidget* w, const Palette& p) {
    if (qobject_cast<QMenu*>(w)) {
        // Pop-up menus are windows of their own: they take the theme's colours here.
        w->setPalette(qpalette(p));
        return;
    }
    // A widget without the property gives an empty string and keeps the palette it inherits. A
    // role set after polishing takes effect at the next polish or apply.
    const QString role = w->property("role").toString();
    if (!role.isEmpty()) {
        QPalette pal = qpalette(p);
        if (role == QLatin1String("Title")) {
            w->setFont(title_font());
        } else if (role == QLatin1String("Section")) {
            w->setFont(section_font());
        } else if (role == QLatin1String("Muted")) {
            set_all_groups(pal, QPalette::WindowText, p.muted);
        }
        w->setPalette(pal);
    }
    // The tree's own palette replaces one set for a role above. Text is set for all groups, so a
    // disabled tree shows tree_fg, not the muted colour.
    if (auto* tv = qobject_cast<QTreeView*>(w)) {
        QPalette pal = qpalette(p);
        set_all_groups(pal, QPalette::Base, p.tree_bg);
        set_all_groups(pal, QPalette::AlternateBase, p.tree_bg);
        set_all_groups(pal, QPalette::Text, p.tree_fg);
        set_all_groups(pal, QPalette::Highlight, p.sel_bg);
        set_all_groups(pal, QPalette::HighlightedText, p.sel_fg);
        tv->setPalette(pal);
        tv->setFrameShape(QFrame::NoFrame);
    }
    if (auto* le = qobject_cast<QLineEdit*>(w)) {
        // With the 1 px border and QLineEdit's own inner margin (2 across,
        // 1 down) this leaves 4 px around the text.
        le->setTextMargins(2, 3, 2, 3);
    }
}

// The proxy takes ownership of the Fusion style it wraps.
Style::Style() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

// Keeps the pointer, so the Palette must outlive its use here; null hands the drawing back to
// Fusion. The image set in use is dropped because its pictures carry the colours of the theme it
// was made for.
void Style::set_palette(const Palette* p) {
    pal_ = p;
    in_use_.clear();
}

// One name can hold several sets, one for each device pixel ratio. Adding a ratio again replaces
// its set, so repeated setup does not make the list grow.
void Style::add_element(const std::string& name, ButtonElement element) {
    std::vector<ButtonElement>& sets = elements_[name];
    for (ButtonElement& e : sets)
        if (e.normal.devicePixelRatio() == element.normal.devicePixelRatio()) {
            e = std::move(element);
            return;
        }
    sets.push_back(std::move(element));
}

// Gives the set added first, or null. The pointer leads into a vector, so a later add_element for
// the same name may invalidate it.
const ButtonElement* Style::element(const std::string& name) const {
    auto it = elements_.find(name);
    return it == elements_.end() || it->second.empty() ? nullptr : &it->second.front();
}

// Picks the exact ratio, else the nearest larger one, else the largest there is, as reducing an
// image looks better than enlarging it. With sets at 1, 1.5 and 2, a ratio of 1.25 gets 1.5 and 3
// gets 2.
const ButtonElement* Style::element(const std::string& name, double dpr) const {
    auto it = elements_.find(name);
    if (it == elements_.end()) return nullptr;
    const ButtonElement* above = nullptr;
    const ButtonElement* largest = nullptr;
    for (const ButtonElement& e : it->second) {
        const double r = e.normal.devicePixelRatio();
        if (r == dpr) return &e;
        if (r > dpr && (!above || r < above->normal.devicePixelRatio())) above = &e;
        if (!largest || r > largest->normal.devicePixelRatio()) largest = &e;
    }
    return above ? above : largest;
}

// element falls back to another ratio, so its result is compared again here: with a set at 2
// alone, the answer for 1.5 is false.
bool Style::has_element_at(const std::string& name, double dpr) const {
    const ButtonElement* e = element(name, dpr);
    return e && e->normal.devicePixelRatio() == dpr;
}

// An empty name, or one has_element turns down, leaves in_use_ empty, the same state as after
// set_palette.
void Style::use_element(const std::string& name) {
    in_use_ = (name.empty() || has_element(name)) ? name : std::string();
}

// Qt calls this as it prepares a widget for display, which is how widgets made after apply get
// their fonts, margins and palettes.
void Style::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    if (pal_) style_widget(widget, *pal_);
}

// Reads pal_ without a check: drawPrimitive calls it only when a palette is set.
void Style::draw_button_panel(const QStyleOption* opt, QPainter* p) const {
    const QStyle::State s = opt->state;
    const bool enabled = s & State_Enabled;
    if (rounded()) {
        // First matching state wins: disabled, pressed, active, then normal.
        // The images made for the surface's density: a smaller set would be enlarged.
        const QPaintDevice* device = p->device();
        // A painter without a device counts as ratio 1. The lookup is made at each drawing, so a
        // window moved to another screen gets the set for that screen.
        const ButtonElement* found = element(in_use_, device ? device->devicePixelRatio() : 1.0);
        if (!found) return;
        const ButtonElement& e = *found;
        const QPixmap& img = !enabled                          ? e.disabled
                             : (s & (State_Sunken | State_On)) ? e.pressed
                             : (s & State_MouseOver)           ? e.active
                                                               : e.normal;
        // Source margins count the image's own pixels, target ones the button's.
        const QMargins border(11, 11, 11, 11);
        // At ratio 1.5 the image's border is 17 pixels, 16.5 rounded up, and lands on 11 logical
        // pixels, which are 16.5 device pixels: slightly reduced, not enlarged.
        const QMargins source(e.border, e.border, e.border, e.border);
        qDrawBorderPixmap(p, opt->rect, border, img, img.rect(), source,
                          QTileRules(Qt::RepeatTile, Qt::RepeatTile));
        // Drawn after the image so that the ring lies on top of it.
        if (enabled && (s & State_HasFocus)) draw_focus_ring(opt->rect, p);
        return;
    }
    // Flat: the hover colour wins over the pressed one.
    const QColor face = (enabled && (s & State_MouseOver))             ? pal_->btn_active
                        : (enabled && (s & (State_Sunken | State_On))) ? pal_->btn_pressed
                                                                       : pal_->btn_bg;
    p->save();
    p->setRenderHint(QPainter::Antialiasing, false);
    p->fillRect(opt->rect, face);
    p->setPen(pal_->btn_border);
    p->setBrush(Qt::NoBrush);
    // A one-pixel pen makes drawRect cover one pixel more than the rectangle each way, so 80 x 30
    // is passed as 79 x 29 to stay inside.
    p->drawRect(opt->rect.adjusted(0, 0, -1, -1));
    p->restore();
}

void Style::draw_focus_ring(const QRect& rect, QPainter* p) const {
    // Vectors, not an image: sharp at every scale. Two logical pixels wide,
    // one pixel in from the edge, over the image's own outline; the straight
    // sides then cover whole device pixels at any whole-number scale.
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(QPen(pal_->accent, 2.0));
    p->setBrush(Qt::NoBrush);
    const double radius = roundbtn_radius - 1.1;  // concentric with the outline's outer edge
    // The path runs 2 inside the edge and the pen reaches 1 to either side, so the ring covers 1
    // to 3.
    p->drawRoundedRect(QRectF(rect).adjusted(2, 2, -2, -2), radius, radius);
    p->restore();
}

// A case that draws returns; one that breaks out falls through to Fusion at the end.
void Style::drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const {
    if (pal_) {
        switch (pe) {
            case PE_PanelButtonCommand:
                if (is_push_button(opt, w)) return draw_button_panel(opt, p);
                break;
            case PE_FrameFocusRect:
            case PE_FrameDefaultButton:
                // Covers every QAbstractButton, not just push buttons, so check boxes and radio
                // buttons lose Fusion's focus rectangle too.
                if (qobject_cast<const QAbstractButton*>(w)) return;  // buttons draw their own (drawControl)
                break;
            case PE_PanelLineEdit:
            case PE_FrameLineEdit:
                // A line edit without a frame has line width 0 and stays with Fusion.
                if (const auto* f = qstyleoption_cast<const QStyleOptionFrame*>(opt);
                    f && f->lineWidth > 0 && qobject_cast<const QLineEdit*>(w)) {
                    p->save();
                    p->setRenderHint(QPainter::Antialiasing, false);
                    // The panel is filled, the bare frame is not, as that would paint over
                    // whatever already stands inside it.
                    if (pe == PE_PanelLineEdit) p->fillRect(opt->rect, pal_->field);
                    // Focused, the frame is the accent's and two pixels wide.
                    const bool focus = opt->state & State_HasFocus;
                    p->setPen(focus ? pal_->accent : pal_->btn_border);
                    p->setBrush(Qt::NoBrush);
                    p->drawRect(opt->rect.adjusted(0, 0, -1, -1));
                    // A second rectangle one pixel further in gives the two-pixel frame.
                    if (focus) p->drawRect(opt->rect.adjusted(1, 1, -2, -2));
                    p->restore();
                    return;
                }
                break;
            case PE_FrameTabWidget:
                // The pane is a plain fill without a frame, in the same colour as the selected
                // tab, so the two run together.
                p->fillRect(opt->rect, pal_->bg);
                return;
            case PE_FrameTabBarBase:
                return;
            default:
                break;
        }
    }
    QProxyStyle::drawPrimitive(pe, opt, p, w);
}

void Style::drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p, const QWidget* w) const {
    if (pal_) {
        switch (ce) {
            case CE_PushButton:
                if (!rounded() && (opt->state & State_HasFocus) && is_push_button(opt, w)) {
                    // Fusion draws the button first; its own focus rectangle comes back through
                    // drawPrimitive and is swallowed there, so the dotted ring below is the one
                    // that shows.
                    QProxyStyle::drawControl(ce, opt, p, w);
                    // The flat look keeps its dotted focus ring, in the window colour;
                    // the rounded one draws its own with the image (draw_focus_ring).
                    const QRect r = proxy()->subElementRect(SE_PushButtonFocusRect, opt, w);
                    p->save();
                    p->setRenderHint(QPainter::Antialiasing, false);
                    p->setPen(QPen(pal_->bg, 1, Qt::DotLine));
                    p->setBrush(Qt::NoBrush);
                    p->drawRect(r.adjusted(0, 0, -1, -1));
                    p->restore();
                    return;
                }
                break;
            case CE_PushButtonBevel:
                // Goes through the proxy, so the panel ends in draw_button_panel and Fusion's
                // bevel is skipped.
                if (is_push_button(opt, w)) return proxy()->drawPrimitive(PE_PanelButtonCommand, opt, p, w);
                break;
            case CE_TabBarTabShape:
                p->fillRect(opt->rect, (opt->state & State_Selected) ? pal_->bg : pal_->heading_bg);
                return;
            case CE_TabBarTabLabel:
                if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(opt)) {
                    // The option is const, so the label colour is changed in a copy: full text
                    // colour for the selected tab, muted for the others.
                    QStyleOptionTab copy(*tab);
                    set_all_groups(copy.palette, QPalette::WindowText,
                                   (opt->state & State_Selected) ? pal_->fg : pal_->muted);
                    return QProxyStyle::drawControl(ce, &copy, p, w);
                }
                break;
            default:
                break;
        }
    }
    QProxyStyle::drawControl(ce, opt, p, w);
}

void Style::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& pal, bool enabled,
                         const QString& text, QPalette::ColorRole textRole) const {
    // Ordinary text takes this path to Qt; our own drawing steps in when a symbol has no glyph in
    // the painter's font.
    if (!painter || !symbols::any_missing(text, painter->font()))
        return QProxyStyle::drawItemText(painter, rect, flags, pal, enabled, text, textRole);
    // NoRole means the caller has already set the pen, so its colour is used.
    const QColor color = textRole == QPalette::NoRole ? painter->pen().color() : pal.color(textRole);
    symbols::draw_text(painter, rect, flags, text, color);
}

void Style::drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                               const QWidget* w) const {
    const auto* sb = qstyleoption_cast<const QStyleOptionSlider*>(opt);
    // Horizontal scroll bars, other complex controls and an unset palette are left to Fusion.
    if (!pal_ || cc != CC_ScrollBar || !sb || sb->orientation != Qt::Vertical)
        return QProxyStyle::drawComplexControl(cc, opt, p, w);

    p->save();
    p->setRenderHint(QPainter::Antialiasing, false);
    p->fillRect(opt->rect, pal_->trough);
    const bool enabled = opt->state & State_Enabled;
    // Fills and frames one part and returns its rectangle, so that the arrows can be placed on it.
    // The hover colour needs the bar enabled, the mouse over it and this part active.
    auto part = [&](SubControl sc) {
        const QRect r = proxy()->subControlRect(cc, sb, sc, w);
        if (r.isEmpty()) return r;
        const bool hot = enabled && (sb->activeSubControls & sc) && (opt->state & State_MouseOver);
        p->fillRect(r, hot ? pal_->btn_active : pal_->btn_bg);
        p->setPen(pal_->bg);
        p->setBrush(Qt::NoBrush);
        p->drawRect(r.adjusted(0, 0, -1, -1));
        return r;
    };
    // With nothing to scroll, the slider is left out and the bare trough shows.
    if (sb->maximum > sb->minimum) part(SC_ScrollBarSlider);
    const QRect up = part(SC_ScrollBarSubLine);
    const QRect down = part(SC_ScrollBarAddLine);
    if (!up.isEmpty()) draw_arrow(p, up, true, pal_->fg);
    if (!down.isEmpty()) draw_arrow(p, down, false, pal_->fg);
    p->restore();
}

QSize Style::sizeFromContents(ContentsType ct, const QStyleOption* opt, const QSize& size,
                              const QWidget* w) const {
    if (pal_) {
        switch (ct) {
            case CT_PushButton:
                // Contents of 60 x 16 become 84 x 26 when rounded (2 x 12 and 2 x 5) and 82 x 26
                // when flat (2 x 11 and 2 x 5, frame included).
                if (is_push_button(opt, w)) {
                    // Padding 12/5 around the text when rounded; 10/4 inside a 1 px frame when flat.
                    return rounded() ? size + QSize(24, 10) : size + QSize(22, 10);
                }
                break;
            case CT_ItemViewItem:
                if (qobject_cast<const QTreeView*>(w)) {
                    // Fusion still works out the width; its height is then replaced.
                    QSize s = QProxyStyle::sizeFromContents(ct, opt, size, w);
                    s.setHeight(TREE_ROW_HEIGHT);
                    return s;
                }
                break;
            case CT_LineEdit:
                // One pixel of frame on each side, in step with the frame width of 1 that
                // pixelMetric reports for line edits.
                if (qobject_cast<const QLineEdit*>(w)) return size + QSize(2, 2);
                break;
            case CT_TabBarTab:
                return size;  // the spaces of pixelMetric are the padding
            default:
                break;
        }
    }
    return QProxyStyle::sizeFromContents(ct, opt, size, w);
}

int Style::pixelMetric(PixelMetric pm, const QStyleOption* opt, const QWidget* w) const {
    if (pal_) {
        switch (pm) {
            case PM_DefaultFrameWidth:
                // The rounded images contain their own outline, so no frame width is reserved for
                // them.
                if (is_push_button(opt, w)) return rounded() ? 0 : 1;
                if (qobject_cast<const QLineEdit*>(w)) return 1;
                break;
            case PM_ButtonDefaultIndicator:
            case PM_ButtonShiftHorizontal:
            case PM_ButtonShiftVertical:
            case PM_TabBarTabShiftHorizontal:
            case PM_TabBarTabShiftVertical:
            case PM_TabBarTabOverlap:
            case PM_TabBarBaseOverlap:
            case PM_TabBarBaseHeight:
                // Zero shifts keep a button's label still while pressed, and zero overlaps set the
                // tabs side by side.
                return 0;
            case PM_ButtonMargin:
                // Both sides together, as in sizeFromContents: 2 x 12 when rounded, 2 x 10 when
                // flat.
                return rounded() ? 24 : 20;
            case PM_TabBarTabHSpace:
                // Also a total for both sides: 12 left and right, and 5 above and below from the
                // next value. The size that reaches sizeFromContents already includes them.
                return 24;
            case PM_TabBarTabVSpace:
                return 10;
            default:
                break;
        }
    }
    return QProxyStyle::pixelMetric(pm, opt, w);
}

int Style::styleHint(StyleHint sh, const QStyleOption* opt, const QWidget* w, QStyleHintReturn* ret) const {
    // Disabled text is then drawn plainly in the muted colour, without an etched shadow or a
    // dither pattern.
    if (pal_ && (sh == SH_EtchDisabledText || sh == SH_DitherDisabledText)) return 0;
    return QProxyStyle::styleHint(sh, opt, w, ret);
}

QStyle* create_style() { return new Style(); }

// An unknown name gives the light theme, and a style of another class still gets the palettes. The
// result refers to a constant, so the caller may keep it.
const Palette& apply(QMainWindow* root, QStyle* style, const QString& name) {
    const Palette& p = palette(name);
    // Comes first so that whatever the palette changes below cause to be redrawn or polished
    // already finds the new colours.
    if (auto* s = dynamic_cast<Style*>(style)) s->set_palette(&p);
    const QPalette pal = qpalette(p);
    QApplication::setPalette(pal);    // reaches other windows later, through the event loop
    QToolTip::setPalette(pal);        // tooltips keep a palette of their own
    if (root) root->setPalette(pal);  // reaches the main window's widgets at once
    // Runs last, so roles, trees, menus and line edits get their own settings on top of the
    // general palette.
    for (QWidget* w : QApplication::allWidgets()) style_widget(w, p);
    return p;
}

}  // namespace theme
