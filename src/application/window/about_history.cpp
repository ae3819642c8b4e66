/*
 * Builds the part of the About window that tells where the history is kept and lets the user
 * change that. HistoryShare holds the state: the buttons act on it and leave the display alone,
 * and the text and the stop button follow its sharing_changed signal. FolderLine measures and
 * paints its text through one layout routine, so the height it reserves fits the lines it draws.
 */
#include "about_history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "dialogs.h"
#include "guarded.h"
#include "history_share.h"
#include "path_text.h"
#include "widgets.h"

namespace {

constexpr int MAX_WIDTH = 340;

// A muted line that breaks inside a long folder path as well as between
// words, as wide as its text up to MAX_WIDTH.
class FolderLine : public QLabel {
public:
    using QLabel::QLabel;
    void set(const QString& text) {
        setText(text);
        // The style may change the font when it polishes the label, so this comes before any
        // measuring.
        ensurePolished();
        // The advance is rounded to whole pixels; the spare one keeps the last character from
        // wrapping. A 200 px text gets 201, a 500 px one gets 340 and more lines.
        const int natural = fontMetrics().horizontalAdvance(text) + 1;
        const int width = std::min(natural, MAX_WIDTH);
        setFixedSize(width, height_for(width));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QTextLayout layout(text(), font());
        lay_out(layout, contentsRect().width());
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        layout.draw(&p, contentsRect().topLeft());
    }

private:
    int height_for(int width) const {
        QTextLayout layout(text(), font());
        return static_cast<int>(std::ceil(lay_out(layout, width)));
    }
    static qreal lay_out(QTextLayout& layout, int width) { return lay_out_anywhere(layout, width); }
};

QString where(const HistoryShare& share) {
    return share.folder().empty() ? QStringLiteral("History on this computer only")
                                  : QStringLiteral("History shared through ") + to_qstring(share.folder());
}

}  // namespace

QWidget* history_section(QWidget* about, HistoryShare& share, Dialogs& dialogs) {
    auto* section = new QWidget(about);
    auto* box = new QVBoxLayout(section);
    box->setContentsMargins(0, 12, 0, 0);  // apart from the VLC section above
    box->setSpacing(0);
    auto* line = new FolderLine(section);
    line->setObjectName(QStringLiteral("history_line"));
    line->setProperty("role", QStringLiteral("Muted"));
    line->setTextFormat(Qt::PlainText);
    box->addWidget(line, 0, Qt::AlignLeft);
    box->addSpacing(6);

    auto* row = new QWidget(section);
    auto* row_box = new QHBoxLayout(row);
    row_box->setContentsMargins(0, 0, 0, 0);
    row_box->setSpacing(6);
    auto* share_btn = new QPushButton(QStringLiteral("Share history…"), row);
    auto* stop_btn = new QPushButton(QStringLiteral("Stop sharing"), row);
    for (QPushButton* b : {share_btn, stop_btn}) {
        // In a QDialog, Enter would otherwise press one of these buttons.
        b->setAutoDefault(false);
        row_box->addWidget(b);
    }
    box->addWidget(row, 0, Qt::AlignLeft);

    // The widgets are captured as pointers by value, since the signal runs this after the function
    // has returned; share is held by reference and must outlive the section.
    const auto refresh = [&share, line, stop_btn] {
        line->set(where(share));
        stop_btn->setVisible(!share.folder().empty());
    };
    refresh();
    // With the line as context, the connection ends when the section is destroyed.
    QObject::connect(&share, &HistoryShare::sharing_changed, line, [refresh] { guarded(refresh); });
    QObject::connect(share_btn, &QPushButton::clicked, about, [about, &share, &dialogs] {
        guarded([&] {
            const std::string chosen = dialogs.choose_directory(
                about, QStringLiteral("Choose a folder to share your history through"));
            // A cancelled chooser returns an empty path, and sharing stays as it was.
            if (chosen.empty()) return;
            if (const std::optional<QString> why = share.share(chosen))
                dialogs.show_error(about, QStringLiteral("Share history"), *why);
        });
    });
    QObject::connect(stop_btn, &QPushButton::clicked, about, [&share] { guarded([&] { share.stop(); }); });
    return section;
}
