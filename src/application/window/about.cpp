// The About window: version, help, and the VLC location.
#include "about.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

#include "about_history.h"
#include "app.h"
#include "appearance.h"
#include "guarded.h"
#include "library_session.h"
#include "paths.h"
#include "theme.h"
#include "vlc_launcher.h"
#include "widgets.h"

namespace {

// C++ division drops the fraction towards zero, which would round a negative result up. The
// quotient is therefore lowered by one when there is a remainder and the signs differ:
// floor_div(-5, 2) has q = -2 and remainder -1, and gives -3, while floor_div(-4, 2) stays -2. The
// divisor must not be zero.
int floor_div(int a, int b) {
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

QString help_text() {
    return QStringList{
        QStringLiteral("A simple library browser that plays episodes in VLC."),
        QString(),
        QStringLiteral("• Add Folder…  builds a browsable tree of your shows."),
        QStringLiteral("• Double-click an episode to play it in VLC."),
        QStringLiteral("• The eye / check icon marks what you've watched;"),
        QStringLiteral("   right-click an episode to change its status."),
        QStringLiteral("• Recently Watched: click to reveal, double-click to"),
        QStringLiteral("   replay, or Next to play the following episode."),
        QStringLiteral("• Right-click a show or season to mark it 'watching'"),
        QStringLiteral("   (yellow eye); find them in the Shows & Seasons tab."),
    }
        .join(QLatin1Char('\n'));
}

// A wrapped label that also breaks inside a word wider than its line: a
// long path without spaces must show whole in a window that cannot grow.
class WrapAnywhereLabel : public QLabel {
public:
    using QLabel::QLabel;
    bool hasHeightForWidth() const override { return true; }
    // Lays the text out just as paintEvent does, for the width left inside the margins, so the
    // height reported here is the height the drawn lines take. The two must keep using the same
    // width, or the last lines would be cut off. A fractional height is rounded up for the same
    // reason.
    int heightForWidth(int width) const override {
        const QMargins m = contentsMargins();
        QTextLayout layout(text(), font());
        const qreal h = lay_out(layout, width - m.left() - m.right() - 2 * margin());
        return static_cast<int>(std::ceil(h)) + m.top() + m.bottom() + 2 * margin();
    }

protected:
    // Replaces QLabel's own painting entirely: only the text, font, margins and foreground colour
    // count here, and the lines always start at the top left of the inner rectangle.
    void paintEvent(QPaintEvent*) override {
        const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        QTextLayout layout(text(), font());
        lay_out(layout, r.width());
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        layout.draw(&p, r.topLeft());
    }

private:
    static qreal lay_out(QTextLayout& layout, int width) { return lay_out_anywhere(layout, width); }
};

// As wide as its text up to 340 px, wrapped beyond, and as high as the
// wrapped lines need: a fixed-size window asks nothing else of it.
void fit_wrapped(QLabel* l, const QString& text) {
    l->setText(text);
    l->ensurePolished();  // the Muted font and colours first
    // The advance is in whole pixels while the layout measures in fractions, so one spare pixel
    // keeps a short text from wrapping. With no margin, a 200 px text gets a width of 201, and a
    // 500 px text is held to 340 and wraps.
    const int natural = l->fontMetrics().horizontalAdvance(text) + 2 * l->margin() + 1;
    const int width = std::min(natural, 340);
    l->setFixedWidth(width);
    // Asked last, since the height depends on the text, the polished font and the width chosen
    // above.
    l->setFixedHeight(l->heightForWidth(width));
}

// Escape closes it, as its Close button and the window manager's close do.
class AboutDialog : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // The keypad flag is masked out, so it does not matter which block of keys sent Escape.
        // With Shift, Ctrl or another modifier held, the key goes on to QDialog.
        if (e->key() == Qt::Key_Escape && !(e->modifiers() & ~Qt::KeypadModifier)) {
            e->accept();
            close();
            return;
        }
        QDialog::keyPressEvent(e);
    }
};

// The window's background, its layout and the lines above the VLC section.
QVBoxLayout* about_heading(QDialog* about, const theme::Palette& pal) {
    QPalette bg = about->palette();
    theme::set_all_groups(bg, QPalette::Window, pal.bg);
    about->setPalette(bg);
    about->setAutoFillBackground(true);

    auto* box = new QVBoxLayout(about);
    box->setContentsMargins(16, 16, 16, 16);
    box->setSpacing(0);
    // The layout also resizes the window whenever its contents ask for another size, as when the
    // VLC line is fitted to a longer path.
    box->setSizeConstraint(QLayout::SetFixedSize);  // no resizing either way

    box->addWidget(role_label(QStringLiteral("Kinoloom"), "Title", about), 0, Qt::AlignLeft);
    box->addWidget(role_label(QStringLiteral("Version ") + QLatin1String(APP_VERSION), "Muted", about), 0,
                   Qt::AlignLeft);
    box->addSpacing(10);
    QLabel* help = role_label(help_text(), nullptr, about);
    help->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    box->addWidget(help, 0, Qt::AlignLeft);
    return box;
}

// The row of the two VLC buttons.
QFrame* vlc_buttons(QWidget* parent, QPushButton*& set_btn, QPushButton*& auto_btn) {
    auto* row = new QFrame(parent);
    auto* row_box = new QHBoxLayout(row);
    row_box->setContentsMargins(0, 0, 0, 0);
    row_box->setSpacing(6);
    // Both buttons belong to the row; the references only hand them back so that the caller can
    // connect them.
    set_btn = new QPushButton(QStringLiteral("Set VLC location…"), row);
    auto_btn = new QPushButton(QStringLiteral("Auto-detect"), row);
    row_box->addWidget(set_btn);
    row_box->addWidget(auto_btn);
    return row;
}

}  // namespace

// Centres the window across the main one and puts a third of the spare height above it. For a main
// area of 900 x 600 at (100, 50) and a window of 400 x 450, x is 100 + 250 = 350 and y is 50 + 50
// = 100. A window larger than the main one gives a negative offset, and neither coordinate is let
// below 0.
QPoint about_position(const QRect& main_inside, const QSize& about) {
    const int x = main_inside.x() + floor_div(main_inside.width() - about.width(), 2);
    const int y = main_inside.y() + floor_div(main_inside.height() - about.height(), 3);
    return {std::max(x, 0), std::max(y, 0)};
}

// Builds a new window at each call and returns while it is still open, so the handlers below hold
// their shared state by value and never refer to this function's locals.
void MediaPlayerApp::_show_info() {
    const theme::Palette* colors = look_->colors();
    const theme::Palette& pal =
        colors ? *colors : theme::palette(QString::fromStdString(session_->store().theme()));

    auto* about = new AboutDialog(this);  // a child window: transient for the main window
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setObjectName(QStringLiteral("about"));
    about->setWindowTitle(QStringLiteral("About Kinoloom"));
    QVBoxLayout* box = about_heading(about, pal);

    box->addSpacing(12);
    auto* section = new QFrame(about);
    auto* section_box = new QVBoxLayout(section);
    section_box->setContentsMargins(0, 0, 0, 0);
    section_box->setSpacing(0);
    box->addWidget(section);

    // The VLC line's text belongs to this opening; it is computed before the
    // label exists, so the label shows the current result from the start.
    auto vlc_text = std::make_shared<QString>();
    // Shared and empty at first: the refresh below is copied into the handlers before and after
    // the label exists, and every copy must see the label once it is set. The QPointer turns null
    // if the label is destroyed, and the refresh then leaves it alone.
    auto vlc_label = std::make_shared<QPointer<QLabel>>();
    auto refresh_vlc_label = [this, vlc_text, vlc_label] {
        const std::optional<std::string> found =
            guarded([&] { return vlc_launcher::find_vlc(session_->store().vlc_path()); });
        *vlc_text =
            QStringLiteral("VLC: ") +
            (found ? to_qstring(*found) : QStringLiteral("not found — install it or set the location below"));
        if (*vlc_label) fit_wrapped(*vlc_label, *vlc_text);
    };
    // The label is still null here, so this call only fills in the text.
    refresh_vlc_label();
    QLabel* vlc_line = new WrapAnywhereLabel(*vlc_text, section);
    vlc_line->setProperty("role", QStringLiteral("Muted"));
    vlc_line->setTextFormat(Qt::PlainText);
    *vlc_label = vlc_line;
    vlc_line->setWordWrap(true);
    vlc_line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    fit_wrapped(vlc_line, *vlc_text);
    vlc_line->setObjectName(QStringLiteral("vlc_line"));
    section_box->addWidget(vlc_line, 0, Qt::AlignLeft);

    section_box->addSpacing(6);
    QPushButton* set_btn = nullptr;
    QPushButton* auto_btn = nullptr;
    section_box->addWidget(vlc_buttons(section, set_btn, auto_btn), 0, Qt::AlignLeft);
    box->addWidget(history_section(about, session_->history(), *dialogs), 0, Qt::AlignLeft);
    box->addSpacing(14);
    auto* close_btn = new QPushButton(QStringLiteral("Close"), about);
    box->addWidget(close_btn, 0, Qt::AlignRight);

    auto set_vlc = [this, about, refresh_vlc_label] {
        guarded([&] {
            const std::string chosen =
                dialogs->choose_file(about, QStringLiteral("Select the VLC executable (e.g. vlc.exe)"));
            // An empty choice leaves the stored location, the VLC line and the status as they
            // were.
            if (chosen.empty()) return;
            session_->set_vlc_path(paths::lexical_normal(chosen, paths::native));
            // Only after the new path is stored, because the lookup reads it from there.
            refresh_vlc_label();
            _set_status(QStringLiteral("VLC location set"));
        });
    };
    auto clear_vlc = [this, refresh_vlc_label] {
        guarded([&] {
            // An empty path takes the place of the chosen one, and the refresh then shows what the
            // lookup finds without it.
            session_->set_vlc_path({});
            refresh_vlc_label();
            _set_status(QStringLiteral("VLC location reset to auto-detect"));
        });
    };
    // In a dialog, push buttons are auto-default, so a focused one would take Return for itself
    // instead of leaving it to Close.
    for (QPushButton* b : {set_btn, auto_btn, close_btn}) b->setAutoDefault(false);
    close_btn->setDefault(true);  // Return closes it from anywhere in it
    // With the dialog as context, these connections end when it is destroyed, so the pointer to it
    // held by the handler is not used afterwards.
    connect(set_btn, &QPushButton::clicked, about, set_vlc);
    connect(auto_btn, &QPushButton::clicked, about, clear_vlc);
    connect(close_btn, &QPushButton::clicked, about, &QDialog::close);

    // The size must be settled before the position is worked out from it.
    about->adjustSize();
    const QRect inside(mapToGlobal(QPoint(0, 0)), size());
    about->move(about_position(inside, about->size()));
    // Has to come before show(), as a change of modality does not take effect on a visible window.
    about->setModal(true);  // application-modal: the main window takes no input
    about->show();
    about->activateWindow();
    close_btn->setFocus(Qt::ActiveWindowFocusReason);
}
