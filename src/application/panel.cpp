// The Recently Watched panel: two tabs rebuilt whole from the state store's
// recent and watching lists.
#include "app.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <functional>

#include "paths.h"

const QString MediaPlayerApp::EPISODE_HINT =
    QStringLiteral("Click a title to reveal it • double-click to replay • Next plays the next episode");
const QString MediaPlayerApp::FOLDER_HINT = QStringLiteral("Click a show or season to reveal it in the library");

namespace {

const QString EPISODES_EMPTY = QStringLiteral("Nothing watched yet — double-click an episode to start.");
const QString FOLDERS_EMPTY =
    QStringLiteral("No shows or seasons marked as watching.\nRight-click a show or season folder to mark it.");

// A tab's only row when its list is empty. It wraps, so a narrow pane still
// shows the whole text.
QLabel* empty_state_label(const QString& text, QWidget* inner) {
    auto* label = new QLabel(text, inner);
    label->setProperty("role", QStringLiteral("Muted"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(8, 8, 8, 8);
    label->setWordWrap(true);
    return label;
}

// Turns wheel events over any bound widget into steps of a tenth of the
// visible height of one scroll area.
class WheelScroller : public QObject {
public:
    explicit WheelScroller(QScrollArea* area) : QObject(area), area_(area) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        const int units = static_cast<int>(std::trunc(-delta / 120.0));
        QScrollBar* bar = area_->verticalScrollBar();
        bar->setSingleStep(std::max(1, area_->viewport()->height() / 10));
        if (units != 0) bar->setValue(bar->value() + units * bar->singleStep());  // clamped by the bar
        return true;
    }

private:
    QScrollArea* area_;
};

// A label that reports left-button presses and double-clicks. The handler may
// rebuild the panel that holds the label; the label is then only hidden and
// deleted later, and nothing here touches it after the call.
class RowLabel : public QLabel {
public:
    // Names are shown as they are, never read as markup.
    explicit RowLabel(QWidget* parent = nullptr) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    RowLabel(const QString& text, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setText(text);
    }
    std::function<void()> on_click;
    std::function<void()> on_double_click;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_click) {
            const auto handler = on_click;  // our own copy: the call may dispose of this row
            handler();
            return;
        }
        QLabel::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_double_click) {
            const auto handler = on_double_click;
            handler();
            return;
        }
        QLabel::mouseDoubleClickEvent(event);
    }
};

// "Next", six average characters wide plus whatever padding the current
// style gives a button, so a theme switch resizes it with the style.
class NextButton : public QPushButton {
public:
    explicit NextButton(QWidget* parent) : QPushButton(QStringLiteral("Next"), parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QStyleOptionButton opt;
        initStyleOption(&opt);
        opt.text.clear();  // the style's minimum for a text button would win otherwise
        const QSize content(fontMetrics().averageCharWidth() * 6, fontMetrics().height());
        return {style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, this).width(),
                QPushButton::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// Keeps handler exceptions out of the event loop.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

// Old rows go out of the layout at once but are deleted only when control is
// back in the event loop: the handler that asked for the rebuild may be
// running inside one of them.
void dispose_rows(QWidget* inner) {
    auto* layout = static_cast<QBoxLayout*>(inner->layout());
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget* w = layout->itemAt(i)->widget();
        if (!w) continue;
        layout->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
}

// Rows go before the trailing stretch, so they stack from the top.
void add_row(QWidget* inner, QWidget* row) {
    auto* layout = static_cast<QBoxLayout*>(inner->layout());
    layout->insertWidget(layout->count() - 1, row);
}

QWidget* make_row(QWidget* inner) {
    auto* row = new QWidget(inner);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(2, 1, 2, 1);
    lay->setSpacing(0);
    return row;
}

RowLabel* make_name_label(QWidget* row, const QString& text) {
    auto* label = new RowLabel(text, row);
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Ignored: a long title is cut off at the right instead of widening the tab.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(0);
    return label;
}

void scroll_to_top(QScrollArea* area) { area->verticalScrollBar()->setValue(0); }

}  // namespace

std::tuple<QWidget*, QScrollArea*, QWidget*> MediaPlayerApp::_make_scroll_area(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);

    auto* area = new QScrollArea(page);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    // The inner frame is exactly as wide as the visible area; only vertical scrolling.
    area->setWidgetResizable(true);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_layout->addWidget(area);

    auto* inner = new QWidget;
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(0, 0, 0, 0);
    inner_layout->setSpacing(0);
    inner_layout->addStretch(1);
    area->setWidget(inner);

    _wheelbind(area->viewport(), area);
    _wheelbind(inner, area);
    return {page, area, inner};
}

void MediaPlayerApp::_wheelbind(QWidget* widget, QScrollArea* canvas) {
    // One scroller per canvas, kept as its child (it has no meta-object of
    // its own, so findChild could not tell it apart).
    WheelScroller* scroller = nullptr;
    for (QObject* child : canvas->children())
        if ((scroller = dynamic_cast<WheelScroller*>(child))) break;
    if (!scroller) scroller = new WheelScroller(canvas);
    widget->installEventFilter(scroller);
}

void MediaPlayerApp::_on_tab_changed(int index) {
    hint->setText(index == 0 ? EPISODE_HINT : FOLDER_HINT);
    hint->setToolTip(hint->text());  // the pane may be too narrow for the whole hint
}

void MediaPlayerApp::_refresh_recent() {
    _refresh_episodes();
    _refresh_folders();
}

void MediaPlayerApp::_refresh_episodes() {
    dispose_rows(ep_inner);

    if (state_store.recent.empty()) {
        auto* empty = empty_state_label(EPISODES_EMPTY, ep_inner);
        add_row(ep_inner, empty);
        _wheelbind(empty, ep_canvas);
        scroll_to_top(ep_canvas);
        return;
    }

    library::DirCache cache;  // each folder listed once per rebuild
    for (const std::string& path : state_store.recent) {
        QWidget* row = make_row(ep_inner);
        auto* lay = static_cast<QHBoxLayout*>(row->layout());

        auto* next = new NextButton(row);
        next->setEnabled(_next_in_dir(path, &cache).has_value());
        connect(next, &QPushButton::clicked, this, [this, path] {
            const std::string own = path;  // the call rebuilds this row
            guarded([&] { _play_next(own); });
        });

        auto* label = make_name_label(row, to_qstring(paths::basename(path, paths::native)));
        label->on_click = [this, path] { guarded([&] { _reveal(path); }); };
        label->on_double_click = [this, path] { guarded([&] { _play_path(path); }); };

        lay->addSpacing(4);
        lay->addWidget(label, 1);
        lay->addSpacing(4);
        lay->addWidget(next);
        lay->addSpacing(2);

        add_row(ep_inner, row);
        _wheelbind(row, ep_canvas);
        _wheelbind(label, ep_canvas);
        _wheelbind(next, ep_canvas);
    }
    scroll_to_top(ep_canvas);
}

void MediaPlayerApp::_refresh_folders() {
    StatusMemoScope memo(*this);  // watching folders inside one another share walks
    dispose_rows(fold_inner);

    std::vector<std::string> shown;
    for (const std::string& path : state_store.watching)
        if (library::is_existing_dir(path)) shown.push_back(path);

    if (shown.empty()) {
        auto* empty = empty_state_label(FOLDERS_EMPTY, fold_inner);
        add_row(fold_inner, empty);
        _wheelbind(empty, fold_canvas);
        scroll_to_top(fold_canvas);
        return;
    }

    // The icons are shared images; each label holds only a cheap shared copy.
    const QPixmap watched = QPixmap::fromImage(icon_watched);
    const QPixmap watching = QPixmap::fromImage(icon_watching);
    for (const std::string& path : shown) {
        QWidget* row = make_row(fold_inner);
        auto* lay = static_cast<QHBoxLayout*>(row->layout());

        auto* icon = new RowLabel(row);
        icon->setPixmap(library::folder_complete(path, state_store, _status_memo) ? watched : watching);
        icon->setCursor(Qt::PointingHandCursor);
        icon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

        auto* label = make_name_label(row, to_qstring(library::folder_label(path)));
        const auto reveal = [this, path] { guarded([&] { _reveal(path); }); };
        icon->on_click = reveal;
        label->on_click = reveal;

        lay->addSpacing(4);
        lay->addWidget(icon);
        lay->addSpacing(4);
        lay->addWidget(label, 1);

        add_row(fold_inner, row);
        _wheelbind(row, fold_canvas);
        _wheelbind(icon, fold_canvas);
        _wheelbind(label, fold_canvas);
    }
    scroll_to_top(fold_canvas);
}

void MediaPlayerApp::_clear_active_tab() {
    if (recent_nb->currentIndex() == 0) {
        if (state_store.recent.empty()) {
            _set_status(QStringLiteral("Nothing to clear"));
            return;
        }
        if (!dialogs->ask_yes_no(this, QStringLiteral("Clear recently watched"),
                                 QStringLiteral("Clear the entire Recently Watched list?\n\nThis can't be undone.")))
            return;
        state_store.recent.clear();
        state_store.save();
        _refresh_episodes();
        _set_status(QStringLiteral("Cleared recently watched"));
        return;
    }

    if (state_store.watching.empty()) {
        _set_status(QStringLiteral("Nothing to clear"));
        return;
    }
    if (!dialogs->ask_yes_no(this, QStringLiteral("Clear shows & seasons"),
                             QStringLiteral("Clear all shows and seasons marked as watching?\n\nThis can't be undone.")))
        return;
    state_store.watching.clear();
    state_store.save();
    std::vector<std::string> folders;
    for (const auto& [id, kind] : node_type)
        if (kind == "folder") folders.push_back(id);
    for (const std::string& id : folders) _refresh_folder_icon(id);
    _refresh_folders();
    _set_status(QStringLiteral("Cleared shows & seasons"));
}
