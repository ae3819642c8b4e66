/*
 * Sizes, draws and wires small controls: a button measured in characters, a label that turns left
 * presses and double-clicks into callbacks, and helpers that build labels, columns and header rows
 * or wrap text. The label's callbacks are plain function members that may be empty; a click
 * without one falls through to QLabel. Eliding happens only while painting, so the stored text
 * stays whole.
 */
#include "widgets.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

CharWidthButton::CharWidthButton(const QString& text, int chars, QWidget* parent)
    : QPushButton(text, parent), chars_(chars) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The style is asked to pad an empty button of chars_ average characters: with 10 characters of 7
// pixels it gets 70 and adds its own margins. The height comes from the ordinary hint, which does
// see the text.
QSize CharWidthButton::sizeHint() const {
    QStyleOptionButton opt;
    initStyleOption(&opt);
    opt.text.clear();  // the style's minimum for a text button would win otherwise
    opt.icon = QIcon();
    const QSize content(fontMetrics().averageCharWidth() * chars_, fontMetrics().height());
    const QSize full = style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, this);
    return {full.width(), QPushButton::sizeHint().height()};
}

ClickableLabel::ClickableLabel(QWidget* parent, const QString& text) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_press) {
        const auto handler = on_press;  // our own copy: the call may dispose of this label
        event->accept();
        handler();
        return;
    }
    QLabel::mousePressEvent(event);
}

void ClickableLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_double_click) {
        const auto handler = on_double_click;
        event->accept();
        handler();
        return;
    }
    // QWidget's own passes it on to mousePressEvent.
    QLabel::mouseDoubleClickEvent(event);
}

void ClickableLabel::set_elided(bool on) {
    elided_ = on;
    update();
}

// Only text wider than the space inside the margins is drawn by hand: a 200-pixel name in a
// 120-pixel label is cut, a 100-pixel one is left to QLabel.
void ClickableLabel::paintEvent(QPaintEvent* event) {
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    if (!elided_ || text().isEmpty() || fontMetrics().horizontalAdvance(text()) <= r.width())
        return QLabel::paintEvent(event);
    QPainter p(this);
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

QLabel* role_label(const QString& text, const char* role, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    if (role) l->setProperty("role", QString::fromLatin1(role));
    return l;
}

// findChildren searches the whole subtree, so grandchildren are cut off too. Only connections that
// end at owner go; those to other receivers stay.
void disconnect_children(QObject* owner) {
    for (QObject* child : owner->findChildren<QObject*>())
        QObject::disconnect(child, nullptr, owner, nullptr);
}

QVBoxLayout* bare_column(QWidget* owner) {
    auto* box = new QVBoxLayout(owner);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    return box;
}

QHBoxLayout* section_row(const QString& title, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(role_label(title, "Section", parent));
    row->addStretch(1);
    return row;
}

qreal lay_out_anywhere(QTextLayout& layout, int width) {
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal h = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of 0 or less still gives each line a positive width to break in.
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, h));
        h += line.height();
    }
    layout.endLayout();
    return h;
}
