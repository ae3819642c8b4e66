// The light and dark palettes and how they reach every widget.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QString>
#include <map>
#include <string>
#include <vector>

class QApplication;
class QMainWindow;
class QWidget;

namespace theme {

struct Palette {
    const char* name;  // "light" or "dark"
    QColor bg, fg, field, tree_bg, tree_fg, sel_bg, sel_fg, btn_bg, btn_active, btn_pressed, btn_border,
        btn_disabled_bg, btn_disabled_border, heading_bg, muted, trough;
    // The keyboard focus of buttons, the search field and the panel's rows:
    // a blue of the selection's hue, dark enough to stand out on bg.
    QColor accent;
};

extern const Palette LIGHT;
extern const Palette DARK;

// DARK only for exactly "dark".
const Palette& palette(const QString& name);

// The fonts of the "Title" and "Section" label roles: the default family at
// 23 and 11 points, bold.
QFont title_font();
QFont section_font();

// The four state images of one rounded button element. Their corners are
// `border` pixels of the images, drawn on 11 logical pixels of the button.
struct ButtonElement {
    QPixmap normal, active, pressed, disabled;
    int border = 11;
};

// Qt's Fusion under our proxy: Fusion takes every colour we give it on every
// platform, and the proxy draws what Fusion would draw its own way (buttons,
// the vertical scroll bar, the entry, the notebook) in the palette's colours.
class Style : public QProxyStyle {
public:
    Style();

    // Flat buttons in p's colours; until the first call Fusion draws alone.
    void set_palette(const Palette* p);
    const Palette* current() const { return pal_; }

    // An element holds one set of images per device pixel ratio: adding one
    // at a ratio it already has replaces that set.
    void add_element(const std::string& name, ButtonElement element);
    bool has_element(const std::string& name) const { return elements_.count(name) != 0; }
    // The set made first; none for an unknown name.
    const ButtonElement* element(const std::string& name) const;
    // The set for a surface of that ratio: its own, else the one of the
    // least ratio above it, else the largest there is.
    const ButtonElement* element(const std::string& name, double dpr) const;
    bool has_element_at(const std::string& name, double dpr) const;
    // Rounded buttons from now on, drawn from that element; "" goes back to flat.
    void use_element(const std::string& name);
    const std::string& element_in_use() const { return in_use_; }

    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                       const QWidget* w = nullptr) const override;
    void drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p,
                     const QWidget* w = nullptr) const override;
    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                            const QWidget* w = nullptr) const override;
    QSize sizeFromContents(ContentsType ct, const QStyleOption* opt, const QSize& size,
                           const QWidget* w = nullptr) const override;
    int pixelMetric(PixelMetric pm, const QStyleOption* opt = nullptr,
                    const QWidget* w = nullptr) const override;
    // Text as Qt draws it, except that a symbol no installed font can show
    // is our own picture of it (labels, button texts, tabs, the status bar).
    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& pal, bool enabled,
                      const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;
    int styleHint(StyleHint sh, const QStyleOption* opt = nullptr, const QWidget* w = nullptr,
                  QStyleHintReturn* ret = nullptr) const override;

private:
    void draw_button_panel(const QStyleOption* opt, QPainter* p) const;
    // The keyboard focus of a rounded button, in the accent colour.
    void draw_focus_ring(const QRect& rect, QPainter* p) const;
    bool rounded() const { return pal_ && !in_use_.empty(); }

    const Palette* pal_ = nullptr;
    std::map<std::string, std::vector<ButtonElement>> elements_;
    std::string in_use_;
};

// The style every widget uses. Set on the whole application.
QStyle* create_style();

// One colour for a role in every group (active, inactive, disabled).
void set_all_groups(QPalette& pal, QPalette::ColorRole role, const QColor& c);

// The application palette of p: window and frames bg/fg, entry field,
// selection, button text (muted when disabled).
QPalette qpalette(const Palette& p);

// The colours and fonts one widget takes beyond the application palette
// (label roles, the tree's own background, the entry's padding). The style
// runs it on every widget it polishes, apply() on every existing one.
void style_widget(QWidget* widget, const Palette& p);

// Pushes the palette of `name` into the style and the root window (and every
// widget there is) and returns it. Buttons are flat afterwards.
const Palette& apply(QMainWindow* root, QStyle* style, const QString& name);

}  // namespace theme
