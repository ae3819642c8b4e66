#include "status_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QTimer>

#include "library_session.h"

namespace {

constexpr const char* STATUS_NAME = "status";
constexpr const char* STATUS_PAD = "  ";

QString message_of(const QString& shown) {
    const QString pad = QLatin1String(STATUS_PAD);
    return shown.startsWith(pad) ? shown.mid(pad.size()) : shown;
}

// The status bar as a screen reader meets it: a status bar whose name is the
// message itself, without the padding in front of it.
class StatusAccessible : public QAccessibleWidget {
public:
    explicit StatusAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        return message_of(static_cast<QLabel*>(widget())->text());
    }
};

QAccessibleInterface* status_accessible(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (!label || label->objectName() != QLatin1String(STATUS_NAME)) return nullptr;
    return new StatusAccessible(label);
}

}  // namespace

StatusBar::StatusBar(LibrarySession& session, QWidget* parent) : QLabel(parent) {
    setObjectName(QLatin1String(STATUS_NAME));
    static const bool factory_installed = [] {
        QAccessible::installFactory(status_accessible);
        return true;
    }();
    (void)factory_installed;
    // Messages carry folder and file names, which must never be read as markup.
    setTextFormat(Qt::PlainText);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setMargin(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    connect(&session, &LibrarySession::save_failed, this,
            [this](const QString& error) { hold(QStringLiteral("Could not save: ") + error); });
    connect(&session, &LibrarySession::saving_works, this, [this] { held_ = false; });
    connect(&session, &LibrarySession::history_write_failed, this, [this](const QString& error) {
        hold(QStringLiteral("Could not write the shared history: ") + error);
    });
    connect(&session, &LibrarySession::history_writing_works, this, [this] { held_ = false; });
    connect(&session, &LibrarySession::history_held_back, this, [this](const QString& folder) {
        hold(
            QStringLiteral("The history is no longer written to %1: it lies inside the library").arg(folder));
    });
    connect(&session, &LibrarySession::watches_ran_out, this, [this] {
        set_message(QStringLiteral("Too many folders to watch: changes may show a few seconds late"));
    });
}

void StatusBar::hold(const QString& text) {
    held_ = true;
    show_message(text);
    if (release_posted_) return;
    release_posted_ = true;
    QTimer::singleShot(0, this, [this] {
        release_posted_ = false;
        held_ = false;
    });
}

void StatusBar::set_message(const QString& text) {
    if (!held_) show_message(text);
}

QString StatusBar::message() const { return message_of(text()); }

void StatusBar::show_message(const QString& text) {
    const QString shown = QLatin1String(STATUS_PAD) + text;
    if (this->text() != shown) {
        setText(shown);  // the label tells screen readers itself
        return;
    }
    // A repeated message is news again.
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

// The height of one line of its font whatever the message: a symbol drawn
// from another font must not make it taller.
QSize StatusBar::sizeHint() const { return one_line(QLabel::sizeHint()); }
QSize StatusBar::minimumSizeHint() const { return one_line(QLabel::minimumSizeHint()); }

QSize StatusBar::one_line(QSize s) const {
    const QMargins m = contentsMargins();
    s.setHeight(fontMetrics().height() + 2 * margin() + m.top() + m.bottom());
    return s;
}
