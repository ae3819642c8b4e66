#include "recent_panel.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "folder_rows.h"
#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"
#include "theme.h"
#include "widgets.h"

const QString RecentPanel::EPISODE_HINT =
    QStringLiteral("Click a title to reveal it • double-click to replay • Next plays the next episode");
const QString RecentPanel::FOLDER_HINT = QStringLiteral("Click a show or season to reveal it in the library");

namespace {

constexpr int EPISODES = 0;
constexpr int FOLDERS = 1;

// A Next button shows once its answer is known: none rather than a wrong one.
void show_next(QPushButton* next, std::optional<bool> has) {
    if (!has) {
        next->hide();
        return;
    }
    next->setEnabled(*has);
    if (next->isHidden()) next->show();
}

const QString EPISODES_EMPTY = QStringLiteral("Nothing watched yet — double-click an episode to start.");
const QString FOLDERS_EMPTY = QStringLiteral(
    "No shows or seasons marked as watching.\nRight-click a show or season folder to mark it.");

// A tab's only row when its list is empty. It wraps, so a narrow pane still
// shows the whole text.
QLabel* empty_state_label(const QString& text, QWidget* inner) {
    QLabel* label = role_label(text, "Muted", inner);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(8, 8, 8, 8);
    label->setWordWrap(true);
    return label;
}

// Turns wheel events over any bound widget into steps of a tenth of the
// visible height of one scroll area. Angle deltas are gathered, one step for
// each whole 120 (a mouse notch), the rest kept for the next event, so the
// small deltas of a touchpad add up; pixel deltas move by pixels.
class WheelScroller : public QObject {
public:
    explicit WheelScroller(QScrollArea* area) : QObject(area), area_(area) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        const auto* wheel = static_cast<QWheelEvent*>(event);
        QScrollBar* bar = area_->verticalScrollBar();
        bar->setSingleStep(std::max(1, area_->viewport()->height() / 10));
        if (const int pixels = wheel->pixelDelta().y(); pixels != 0) {
            gathered_ = 0;
            bar->setValue(bar->value() - pixels);  // clamped by the bar
            return true;
        }
        const int delta = -wheel->angleDelta().y();
        // Turning back drops what was gathered the other way.
        if ((delta < 0 && gathered_ > 0) || (delta > 0 && gathered_ < 0)) gathered_ = 0;
        gathered_ += delta;
        const int units = gathered_ / 120;  // toward zero
        gathered_ -= units * 120;
        if (units != 0) bar->setValue(bar->value() + units * bar->singleStep());
        return true;
    }

private:
    QScrollArea* area_;
    int gathered_ = 0;  // in eighths of a degree, toward the bottom
};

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

void scroll_to_top(QScrollArea* area) { area->verticalScrollBar()->setValue(0); }

void paint_background(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    theme::set_all_groups(pal, QPalette::Window, c);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

}  // namespace

RecentPanel::RecentPanel(LibrarySession& session, const QIcon& watched, const QIcon& watching,
                         QWidget* parent)
    : QWidget(parent), session_(session) {
    setObjectName(QStringLiteral("recent_pane"));
    QVBoxLayout* box = bare_column(this);

    QHBoxLayout* header = section_row(QStringLiteral("Recently Watched"), this);
    clear_btn_ = new QPushButton(QStringLiteral("Clear"), this);
    clear_btn_->setObjectName(QStringLiteral("clear_btn"));
    clear_btn_->setAccessibleName(QStringLiteral("Clear Recently Watched"));
    header->addWidget(clear_btn_);
    box->addLayout(header);
    box->addSpacing(6);
    connect(clear_btn_, &QPushButton::clicked, this, [this] { emit clear_requested(); });

    recent_nb_ = new QTabWidget(this);
    recent_nb_->setObjectName(QStringLiteral("recent_nb"));
    recent_nb_->setAccessibleName(QStringLiteral("Recently Watched"));
    {
        auto [page, canvas, inner] = _make_scroll_area(recent_nb_);
        recent_nb_->addTab(page, QStringLiteral("Episodes"));
        ep_canvas_ = canvas;
        ep_inner_ = inner;
    }
    {
        auto* canvas = new QScrollArea;
        fold_inner_ = new FolderRows(canvas, session_.icons(), watched, watching);
        connect(fold_inner_, &FolderRows::reveal_requested, this, &RecentPanel::reveal_requested);
        auto [page, area, inner] = _make_scroll_area(recent_nb_, canvas, fold_inner_);
        recent_nb_->addTab(page, QStringLiteral("Shows && Seasons"));  // "&&": a plain "&", not a mnemonic
        fold_canvas_ = area;
    }
    ep_canvas_->setAccessibleName(QStringLiteral("Episodes"));
    fold_canvas_->setAccessibleName(QStringLiteral("Shows & Seasons"));
    connect(recent_nb_, &QTabWidget::currentChanged, this,
            [this](int index) { guarded([&] { _on_tab_changed(index); }); });
    box->addWidget(recent_nb_, 1);
    box->addSpacing(6);

    hint_ = role_label(EPISODE_HINT, "Muted", this);
    hint_->setObjectName(QStringLiteral("hint"));
    hint_->setToolTip(EPISODE_HINT);
    // Like a label of fixed text, it is cut at the pane's edge rather than
    // holding the pane (and the divider) wider than it is.
    hint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    box->addWidget(hint_);

    const LibrarySession* s = &session_;
    connect(s, &LibrarySession::watched_changed, this, [this] { _refresh_folders(); });
    connect(s, &LibrarySession::recent_changed, this, [this] { _refresh_episodes(); });
    connect(s, &LibrarySession::watching_changed, this, [this] { _refresh_folders(); });
    connect(s, &LibrarySession::folders_changed, this, &RecentPanel::on_folders_changed);
    connect(s, &LibrarySession::uncovered_may_have_changed, this, [this] { on_folders_changed({}, true); });
    connect(s, &LibrarySession::rechecked, this, [this] { _refresh_folders(); });
    connect(s, &LibrarySession::next_known, this, [this](const std::string& path, bool has) {
        for (const EpisodeRow& r : ep_rows_)
            if (r.path == path) show_next(r.next, has);
    });
    // The Next buttons of a library folder's episodes follow it as it comes and goes.
    for (auto root_signal :
         {&LibrarySession::root_connected, &LibrarySession::root_disconnected, &LibrarySession::root_removed})
        connect(s, root_signal, this, [this] { _refresh_episodes(); });
}

void RecentPanel::on_folders_changed(const std::vector<std::string>& folders, bool lost) {
    // The user may be reading the tab: its view stays.
    if (lost || near_watching(folders)) refresh_folders(Refresh::reread);
    // A Next button follows an episode copied in beside a recent one.
    if (lost || holds_recent(folders)) refresh_episodes(Refresh::reread);
}

bool RecentPanel::holds_recent(const std::vector<std::string>& folders) const {
    std::unordered_set<std::string> keys;
    for (const std::string& f : folders) keys.insert(state::norm(f));
    for (const std::string& r : session_.store().recent())
        if (keys.count(state::norm(paths::dirname(r, paths::native))) != 0) return true;
    return false;
}

bool RecentPanel::near_watching(const std::vector<std::string>& folders) const {
    // The Shows & Seasons rows change only when a change lies at or below a
    // watching folder, or in the folder that holds one (which may take it away).
    const char sep = paths::separator(paths::native);
    const auto below = [sep](const std::string& inner, const std::string& outer) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               (outer.back() == sep || inner[outer.size()] == sep);
    };
    const std::unordered_set<std::string>& watching = session_.store().watching_keys();
    std::vector<std::string> keys;
    keys.reserve(folders.size());
    for (const std::string& f : folders) keys.push_back(state::norm(f));
    for (const std::string& wk : watching)
        for (const std::string& k : keys)
            if (k == wk || below(k, wk) ||
                (below(wk, k) && wk.find(sep, k.size() + (k.back() == sep ? 0 : 1)) == std::string::npos))
                return true;
    return false;
}

RecentPanel::~RecentPanel() { disconnect_children(this); }

std::tuple<QWidget*, QScrollArea*, QWidget*> RecentPanel::_make_scroll_area(QWidget* parent,
                                                                            QScrollArea* area,
                                                                            QWidget* inner) {
    auto* page = new QWidget(parent);
    QVBoxLayout* page_layout = bare_column(page);

    if (!area) area = new QScrollArea;
    area->setParent(page);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    // The inner frame is exactly as wide as the visible area; only vertical scrolling.
    area->setWidgetResizable(true);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_layout->addWidget(area);

    if (!inner) inner = new QWidget;
    bare_column(inner)->addStretch(1);
    area->setWidget(inner);

    _wheelbind(area->viewport(), area);
    _wheelbind(inner, area);
    return {page, area, inner};
}

void RecentPanel::_wheelbind(QWidget* widget, QScrollArea* canvas) {
    // One scroller per canvas, kept as its child (it has no meta-object of
    // its own, so findChild could not tell it apart).
    WheelScroller* scroller = nullptr;
    for (QObject* child : canvas->children())
        if ((scroller = dynamic_cast<WheelScroller*>(child))) break;
    if (!scroller) scroller = new WheelScroller(canvas);
    widget->installEventFilter(scroller);
}

void RecentPanel::_on_tab_changed(int index) {
    hint_->setText(index == EPISODES ? EPISODE_HINT : FOLDER_HINT);
    hint_->setToolTip(hint_->text());  // the pane may be too narrow for the whole hint
    if (index == EPISODES && episodes_pending_ != Refresh::none) build_episodes(episodes_pending_);
    if (index == FOLDERS && folders_pending_ != Refresh::none) build_folders(folders_pending_);
}

bool RecentPanel::shown(int tab) const { return recent_nb_->currentIndex() == tab; }

QWidget* RecentPanel::ep_inner() {
    if (episodes_pending_ != Refresh::none) build_episodes(episodes_pending_);
    return ep_inner_;
}

QWidget* RecentPanel::fold_inner() {
    if (folders_pending_ != Refresh::none) build_folders(folders_pending_);
    return fold_inner_;
}

void RecentPanel::_refresh_recent() {
    _refresh_episodes();
    _refresh_folders();
}

void RecentPanel::_refresh_episodes() { refresh_episodes(Refresh::rebuild); }

void RecentPanel::_refresh_folders() { refresh_folders(Refresh::rebuild); }

// A tab not shown waits, for a rebuild if any change asked for one.
void RecentPanel::refresh_episodes(Refresh how) {
    if (shown(EPISODES))
        build_episodes(how);
    else
        episodes_pending_ = std::max(episodes_pending_, how);
}

void RecentPanel::refresh_folders(Refresh how) {
    if (shown(FOLDERS))
        build_folders(how);
    else
        folders_pending_ = std::max(folders_pending_, how);
}

bool RecentPanel::lists(const std::vector<std::string>& recent) const {
    // An empty list shows its label once built.
    if (recent.empty()) return ep_rows_.empty() && ep_inner_->layout()->count() > 1;
    return std::equal(recent.begin(), recent.end(), ep_rows_.begin(), ep_rows_.end(),
                      [](const std::string& p, const EpisodeRow& r) { return p == r.path; });
}

void RecentPanel::build_episodes(Refresh how) {
    episodes_pending_ = Refresh::none;
    if (how == Refresh::reread) {
        // The disk changes no row, only whether each has a Next.
        if (lists(session_.store().recent())) {
            for (const EpisodeRow& r : ep_rows_) show_next(r.next, session_.has_next(r.path));
            session_.sweep_next();
            return;
        }
        how = Refresh::rebuild;  // the list changed, and not on the disk
    }
    if (session_.store().recent().empty()) {
        dispose_rows(ep_inner_);
        ep_rows_.clear();
        QLabel* empty = empty_state_label(EPISODES_EMPTY, ep_inner_);
        add_row(ep_inner_, empty);
        _wheelbind(empty, ep_canvas_);
        scroll_to_top(ep_canvas_);
        return;
    }
    if (ep_rows_.empty()) dispose_rows(ep_inner_);  // the empty-state label

    // A row shows nothing but its path's texts: the row of a path still
    // listed is kept (a play moves one entry to the top).
    std::unordered_multimap<std::string_view, std::size_t> old;
    for (std::size_t i = 0; i < ep_rows_.size(); ++i) old.emplace(ep_rows_[i].path, i);
    std::vector<EpisodeRow> rows;
    const std::vector<std::string>& recent = session_.store().recent();
    rows.reserve(recent.size());
    for (const std::string& path : recent) {
        auto it = old.find(path);
        if (it == old.end()) {
            rows.push_back(make_episode_row(path));
            continue;
        }
        rows.push_back(ep_rows_[it->second]);
        old.erase(it);
    }
    place_episode_rows(std::move(rows));
    // The disk may have changed since: each Next asks again, mostly of the cache.
    for (const EpisodeRow& r : ep_rows_) show_next(r.next, session_.has_next(r.path));
    session_.sweep_next();
    scroll_to_top(ep_canvas_);
}

// Rows no longer listed go (deleted later, as dispose_rows does); the rest
// take their places in the layout, moved only where they stand elsewhere.
void RecentPanel::place_episode_rows(std::vector<EpisodeRow> rows) {
    auto* layout = static_cast<QBoxLayout*>(ep_inner_->layout());
    std::unordered_set<QWidget*> kept;
    for (const EpisodeRow& r : rows) kept.insert(r.row);
    for (const EpisodeRow& r : ep_rows_) {
        if (kept.count(r.row) != 0) continue;
        layout->removeWidget(r.row);
        r.row->hide();
        r.row->deleteLater();
    }
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        QWidget* row = rows[i].row;
        if (layout->itemAt(i)->widget() == row) continue;
        layout->removeWidget(row);
        layout->insertWidget(i, row);
    }
    ep_rows_ = std::move(rows);
}

RecentPanel::EpisodeRow RecentPanel::make_episode_row(const std::string& path) {
    // Its Next button follows the files copied in beside it.
    session_.follow_folder(paths::dirname(path, paths::native));
    QWidget* row = make_panel_row(ep_inner_);
    auto* lay = static_cast<QHBoxLayout*>(row->layout());

    const QString name = to_qstring(paths::basename(path, paths::native));
    auto* next = new CharWidthButton(QStringLiteral("Next"), 6, row);
    next->setAccessibleName(QStringLiteral("Play the episode after ") + name);
    // Until its answer is known it is hidden, and the row keeps its place.
    QSizePolicy keep = next->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    next->setSizePolicy(keep);
    connect(next, &QPushButton::clicked, this, [this, path] {
        // A copy: the play may drop this row, and this lambda with it.
        const std::string own = path;  // NOLINT(performance-unnecessary-copy-initialization)
        emit play_next_requested(own);
    });

    ClickableLabel* label = make_name_label(row, name);
    label->on_press = [this, path] { emit reveal_requested(path); };
    label->on_double_click = [this, path] { emit play_requested(path); };

    lay->addSpacing(4);
    lay->addWidget(label, 1);
    lay->addSpacing(4);
    lay->addWidget(next);
    lay->addSpacing(2);

    _wheelbind(row, ep_canvas_);
    _wheelbind(label, ep_canvas_);
    _wheelbind(next, ep_canvas_);
    return {path, row, next};
}

void RecentPanel::build_folders(Refresh how) {
    folders_pending_ = Refresh::none;
    // Only the rows in view get widgets, and only their folders are read.
    if (how == Refresh::reread) {
        if (!fold_inner_->reread(session_.store().watching())) return;  // nothing shown changed
        dispose_rows(fold_inner_);                                      // an empty-state label
    } else {
        dispose_rows(fold_inner_);
        fold_inner_->set_folders(session_.store().watching());
    }
    if (fold_inner_->empty()) {
        QLabel* empty = empty_state_label(FOLDERS_EMPTY, fold_inner_);
        add_row(fold_inner_, empty);
        _wheelbind(empty, fold_canvas_);
    }
    if (how == Refresh::rebuild) scroll_to_top(fold_canvas_);
}

void RecentPanel::refresh_pictures() { fold_inner_->refresh_pictures(); }

void RecentPanel::apply_palette(const theme::Palette& p) {
    for (QScrollArea* canvas : {ep_canvas_, fold_canvas_}) {
        paint_background(canvas, p.bg);
        paint_background(canvas->viewport(), p.bg);
    }
}
