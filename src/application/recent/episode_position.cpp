/*
 * Shows on a title label how far its episode was watched. show_position reads the session's
 * position and sets tooltip, description and a PositionLine, which is a child of the label and so
 * lives no longer than it. The line lies outside any layout, so it watches the label's resize
 * events to keep its place.
 */
#include "episode_position.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <algorithm>

#include "accent.h"
#include "library_session.h"
#include "path_text.h"
#include "position_words.h"
#include "theme.h"

namespace {

constexpr int LINE_HEIGHT = 2;

}  // namespace

PositionLine::PositionLine(const LibrarySession& session, QLabel* title)
    : QWidget(title), session_(session), title_(title) {
    setObjectName(QStringLiteral("position_line"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    title->installEventFilter(this);
    // The theme is read when painting; a change of theme repaints.
    connect(&session, &LibrarySession::theme_changed, this, [this] { update(); });
    place();
}

void PositionLine::set_fraction(double f) {
    fraction_ = std::clamp(f, 0.0, 1.0);
    update();
}

bool PositionLine::eventFilter(QObject* watched, QEvent* event) {
    if (watched == title_ && event->type() == QEvent::Resize) place();
    // False lets the title handle its own events as well; the filter only listens.
    return false;
}

void PositionLine::place() {
    setGeometry(0, std::max(0, title_->height() - LINE_HEIGHT), title_->width(), LINE_HEIGHT);
    raise();
}

void PositionLine::paintEvent(QPaintEvent*) {
    const theme::Palette& colors = theme::palette(QString::fromStdString(session_.store().theme()));
    QPainter painter(this);
    painter.fillRect(rect(), colors.trough);
    // Painted over the trough: at 0:42 of 3:00 the fraction is 0.233, so a title 300 wide is
    // filled for 70.
    painter.fillRect(QRectF(0, 0, width() * fraction_, height()), theme::accent(colors));
}

void show_position(const LibrarySession& session, QLabel* title, const std::string& path) {
    const std::optional<positions::Position> at = session.position(path);
    // An empty name matches a child of any name, so a line made by an earlier call is found and a
    // title never gets a second one here.
    auto* line = title->findChild<PositionLine*>(QString(), Qt::FindDirectChildrenOnly);
    // The title's tooltip is its whole path; where the viewer stopped follows it.
    const QString whole = to_qstring(path);
    if (!at) {
        if (!line) return;
        // Hidden, not deleted: the next position for this title uses the same line again.
        line->hide();
        title->setToolTip(whole);
        title->setAccessibleDescription({});
        return;
    }
    if (!line) line = new PositionLine(session, title);
    line->set_fraction(static_cast<double>(at->at_ms) / static_cast<double>(at->length_ms));
    line->show();
    title->setToolTip(whole + QLatin1Char('\n') + stopped_tooltip(*at));
    title->setAccessibleDescription(stopped_words(*at));
}
