// Small widgets and helpers the window's components share.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTextLayout>
#include <functional>

class QObject;

// A push button whose width is a number of average characters of its font
// plus the padding the current style gives a button, whatever its text, so a
// theme switch resizes it with the style.
class CharWidthButton : public QPushButton {
public:
    CharWidthButton(const QString& text, int chars, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    int chars_;
};

// A label that reports presses and double-clicks of the left mouse button.
// Without a double-click handler, the second press of a quick pair is a press
// like the first. A handler may dispose of the label (hide it and delete it
// later); nothing here touches the label after the call. Text is shown as it
// is, never read as markup.
class ClickableLabel : public QLabel {
public:
    explicit ClickableLabel(QWidget* parent = nullptr, const QString& text = {});
    std::function<void()> on_press;
    std::function<void()> on_double_click;
    // A text wider than the label ends in "…" where it is cut; text() and
    // the accessible name keep it whole.
    void set_elided(bool on);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool elided_ = false;
};

class QHBoxLayout;
class QVBoxLayout;

// A column of widgets with no margins and no spacing of its own.
QVBoxLayout* bare_column(QWidget* owner);
// A header row: the title in the "Section" role, then free space; the
// caller adds its buttons at the right.
QHBoxLayout* section_row(const QString& title, QWidget* parent);

// A plain-text label of one of the theme's roles ("Title", "Section",
// "Muted"), or of none.
QLabel* role_label(const QString& text, const char* role, QWidget* parent);

// Children outlive the part of their owner that handles their signals while
// the owner is destroyed; no last signal of theirs may reach it.
void disconnect_children(QObject* owner);

// Lays the layout's text out in lines of `width`, breaking between words or,
// where a word (a long path) is wider, inside it; the height it takes.
qreal lay_out_anywhere(QTextLayout& layout, int width);
