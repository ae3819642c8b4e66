#include "recent_panel.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "episode_position.h"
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
        next->setEnabled(false);  // nor reached from the keyboard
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

// An Episodes row for screen readers: one item, named by its title and
// described by its file's path, that replays when pressed and has a Next
// action; its only child is the Next button, after the title as on screen.
class EpisodeRowAccessible : public QAccessibleWidget {
public:
    explicit EpisodeRowAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::ListItem) {}
    ClickableLabel* title() const { return widget()->findChild<ClickableLabel*>(); }
    QPushButton* next() const { return widget()->findChild<QPushButton*>(); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return title() ? title()->text() : QString();
        if (t == QAccessible::Description) return title() ? title()->toolTip() : QString();
        return {};
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = s.selectable = true;
        const QWidget* list = widget()->parentWidget();
        s.focused = s.selected = list && list->hasFocus() && static_cast<PanelRow*>(widget())->ring();
        return s;
    }
    int childCount() const override { return next() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && next() ? QAccessible::queryAccessibleInterface(next()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && next() && child->object() == next() ? 0 : -1;
    }
    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (next() && next()->isEnabled()) names << next_action();
        return names;
    }
    QString localizedActionName(const QString& name) const override {
        return name == next_action() ? QStringLiteral("Next") : QAccessibleWidget::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override {
        return name == next_action() ? next()->accessibleName() : QStringLiteral("Replay the episode");
    }
    void doAction(const QString& name) override {
        if (name == pressAction()) {
            // As a double-click: its first press reveals, the second plays.
            if (ClickableLabel* l = title(); l && l->on_press && l->on_double_click) {
                const auto reveal = l->on_press, replay = l->on_double_click;  // the row may go with the play
                reveal();
                replay();
            }
        } else if (name == next_action() && next() && next()->isEnabled()) {
            next()->click();
        }
    }
    static QString next_action() { return QStringLiteral("next"); }
};

// The Episodes list: its rows in the order they are shown, which a play
// changes without making them again.
class EpisodeListAccessible : public QAccessibleWidget {
public:
    explicit EpisodeListAccessible(QWidget* list) : QAccessibleWidget(list, QAccessible::List) {}
    QList<QWidget*> rows() const {
        QList<QWidget*> out;
        QLayout* layout = widget()->layout();
        for (int i = 0; layout && i < layout->count(); ++i)
            if (QWidget* w = layout->itemAt(i)->widget(); w && !w->isHidden()) out << w;
        return out;
    }
    int childCount() const override { return static_cast<int>(rows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> r = rows();
        return index >= 0 && index < r.size() ? QAccessible::queryAccessibleInterface(r[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? static_cast<int>(rows().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }
};

QAccessibleInterface* episodes_factory(const QString& class_name, QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return nullptr;
    if (class_name == QLatin1String("QWidget") && w->objectName() == QLatin1String("episode_row"))
        return new EpisodeRowAccessible(w);
    if (w->objectName() == QLatin1String("ep_inner") && class_name == QLatin1String("QWidget"))
        return new EpisodeListAccessible(w);
    return nullptr;
}

// The notebook's tab list as the toolkit gives it to screen readers, named
// as the panel is: the toolkit names a tab list after its current tab.
class NamedTabList : public QAccessibleInterface {
public:
    NamedTabList(QAccessibleInterface* inner, QString name) : inner_(inner), name_(std::move(name)) {}
    ~NamedTabList() override { QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(inner_)); }

    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? name_ : inner_->text(t);
    }
    bool isValid() const override { return inner_->isValid(); }
    QObject* object() const override { return inner_->object(); }
    QWindow* window() const override { return inner_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return inner_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return inner_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return inner_->childAt(x, y); }
    QAccessibleInterface* parent() const override { return inner_->parent(); }
    QAccessibleInterface* child(int index) const override { return inner_->child(index); }
    int childCount() const override { return inner_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return inner_->indexOfChild(child); }
    void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
    QRect rect() const override { return inner_->rect(); }
    QAccessible::Role role() const override { return inner_->role(); }
    QAccessible::State state() const override { return inner_->state(); }
    void* interface_cast(QAccessible::InterfaceType t) override { return inner_->interface_cast(t); }

private:
    QAccessibleInterface* inner_;
    QString name_;
};

QAccessibleInterface* tab_list_factory(const QString& class_name, QObject* object) {
    static bool inside = false;
    if (inside || class_name != QLatin1String("QTabBar") ||
        object->objectName() != QLatin1String("recent_tabs"))
        return nullptr;
    // The toolkit's own interface first (this factory steps aside for it), then ours around it.
    inside = true;
    QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
    inside = false;
    return inner ? new NamedTabList(inner, QStringLiteral("Recently Watched")) : nullptr;
}

// The widget Tab reaches after (or, backwards, before) `from` in the window's chain.
QWidget* tab_stop_after(QWidget* from, bool next) {
    for (QWidget* w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w && w != from;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(from->window()) && w->isEnabled() &&
            w->window() == from->window() && !w->focusProxy())
            return w;
    return nullptr;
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
    // The tab list is the panel's, not its first tab's.
    recent_nb_->tabBar()->setObjectName(QStringLiteral("recent_tabs"));
    {
        auto [page, canvas, inner] = _make_scroll_area(recent_nb_);
        recent_nb_->addTab(page, QStringLiteral("Episodes"));
        ep_canvas_ = canvas;
        ep_inner_ = inner;
    }
    static const bool installed =
        (QAccessible::installFactory(episodes_factory), QAccessible::installFactory(tab_list_factory), true);
    (void)installed;
    ep_inner_->setObjectName(QStringLiteral("ep_inner"));
    ep_inner_->setAccessibleName(QStringLiteral("Episodes"));
    ep_inner_->setFocusPolicy(Qt::NoFocus);  // until there is a row
    ep_inner_->installEventFilter(this);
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
    // Where the viewer stopped shows on the titles of the Episodes rows.
    connect(s, &LibrarySession::positions_changed, this, [this] {
        guarded([&] {
            for (const EpisodeRow& r : ep_rows_)
                if (auto* title = r.row->findChild<ClickableLabel*>()) show_position(session_, title, r.path);
        });
    });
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
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);  // only when there is something to scroll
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
        show_episode_current(false);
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
    // The keyboard stays on its episode wherever the rebuild puts it.
    const std::string current =
        ep_current_ >= 0 && ep_current_ < static_cast<int>(ep_rows_.size()) ? ep_rows_[ep_current_].path : "";
    place_episode_rows(std::move(rows));
    // The disk may have changed since: each Next asks again, mostly of the cache.
    for (const EpisodeRow& r : ep_rows_) show_next(r.next, session_.has_next(r.path));
    session_.sweep_next();
    scroll_to_top(ep_canvas_);
    for (int i = 0; i < static_cast<int>(ep_rows_.size()); ++i)
        if (!current.empty() && ep_rows_[i].path == current) ep_current_ = i;
    show_episode_current(false);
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
    PanelRow* row = make_panel_row(ep_inner_);
    row->setObjectName(QStringLiteral("episode_row"));
    auto* lay = static_cast<QHBoxLayout*>(row->layout());

    // The title first, then its Next: screen readers take them in this order.
    const QString name = to_qstring(paths::basename(path, paths::native));
    ClickableLabel* label = make_name_label(row, name);
    label->setToolTip(to_qstring(path));  // the whole path: titles alone may be alike
    label->on_press = [this, path] { emit reveal_requested(path); };
    label->on_double_click = [this, path] { emit play_requested(path); };
    show_position(session_, label, path);

    auto* next = new CharWidthButton(QStringLiteral("Next"), 6, row);
    next->setAccessibleName(QStringLiteral("Play the episode after ") + name);
    // Until its answer is known it is hidden, and the row keeps its place.
    QSizePolicy keep = next->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    next->setSizePolicy(keep);
    // Reached from its row (Right, Tab), not as a stop of its own in the chain.
    next->setFocusPolicy(Qt::NoFocus);
    next->installEventFilter(this);
    connect(next, &QPushButton::clicked, this, [this, path] {
        // A copy: the play may drop this row, and this lambda with it.
        const std::string own = path;  // NOLINT(performance-unnecessary-copy-initialization)
        emit play_next_requested(own);
    });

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

// --- the Episodes rows by keyboard

void RecentPanel::set_episode_current(int row) {
    if (ep_rows_.empty()) return;
    const int was = ep_current_;
    ep_current_ = std::clamp(row, 0, static_cast<int>(ep_rows_.size()) - 1);
    ep_canvas_->ensureWidgetVisible(ep_rows_[ep_current_].row, 0, 0);
    show_episode_current(was != ep_current_);
}

void RecentPanel::show_episode_current(bool announce) {
    const int n = static_cast<int>(ep_rows_.size());
    ep_inner_->setFocusPolicy(n > 0 ? Qt::TabFocus
                                    : Qt::NoFocus);  // a click reveals; it does not take the focus
    ep_current_ = n == 0 ? -1 : std::clamp(ep_current_, 0, n - 1);
    const bool focused = ep_inner_->hasFocus();
    for (int i = 0; i < n; ++i)
        static_cast<PanelRow*>(ep_rows_[i].row)->set_ring(focused && i == ep_current_);
    if (announce && focused && ep_current_ >= 0 && QAccessible::isActive()) {
        QAccessibleEvent event(ep_rows_[ep_current_].row, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

int RecentPanel::row_of_next(const QObject* next) const {
    for (int i = 0; i < static_cast<int>(ep_rows_.size()); ++i)
        if (ep_rows_[i].next == next) return i;
    return -1;
}

bool RecentPanel::episode_key(QKeyEvent* event) {
    if (ep_current_ < 0 || (event->modifiers() & ~Qt::KeypadModifier)) return false;
    const EpisodeRow& row = ep_rows_[ep_current_];
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space: {
            // As a double-click on the title: revealed, then played.
            const std::string path = row.path;  // the play rebuilds the rows
            emit reveal_requested(path);
            emit play_requested(path);
            return true;
        }
        case Qt::Key_Right:
            if (row.next->isEnabled()) row.next->setFocus(Qt::TabFocusReason);
            return true;
        default:
            break;
    }
    const int page = std::max(1, ep_canvas_->viewport()->height() / std::max(1, row.row->height()) - 1);
    const int to = moved_row(event->key(), ep_current_, static_cast<int>(ep_rows_.size()), page);
    if (to < 0) return false;
    set_episode_current(to);
    return true;
}

bool RecentPanel::next_key(QPushButton* next, QKeyEvent* event) {
    const int row = row_of_next(next);
    if (row < 0 || (event->modifiers() & ~Qt::KeypadModifier)) return false;
    switch (event->key()) {
        case Qt::Key_Left:
            ep_current_ = row;
            ep_inner_->setFocus(Qt::BacktabFocusReason);
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down: {
            // Along the column of Next buttons, to the row's when it has none.
            const int to = std::clamp(row + (event->key() == Qt::Key_Up ? -1 : 1), 0,
                                      static_cast<int>(ep_rows_.size()) - 1);
            ep_current_ = to;
            ep_canvas_->ensureWidgetVisible(ep_rows_[to].row, 0, 0);
            if (ep_rows_[to].next->isEnabled())
                ep_rows_[to].next->setFocus(Qt::TabFocusReason);
            else
                ep_inner_->setFocus(Qt::TabFocusReason);
            return true;
        }
        default:
            return false;
    }
}

bool RecentPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ep_inner_) {
        if (event->type() == QEvent::FocusIn) {
            if (ep_current_ >= 0) ep_canvas_->ensureWidgetVisible(ep_rows_[ep_current_].row, 0, 0);
            show_episode_current(true);
        } else if (event->type() == QEvent::FocusOut) {
            show_episode_current(false);
        } else if (event->type() == QEvent::KeyPress) {
            return guarded([&] { return episode_key(static_cast<QKeyEvent*>(event)); });
        }
        return false;
    }
    if (event->type() == QEvent::KeyPress)
        if (auto* next = qobject_cast<QPushButton*>(watched))
            return guarded([&] { return next_key(next, static_cast<QKeyEvent*>(event)); });
    return false;
}

bool RecentPanel::focusNextPrevChild(bool next) {
    QWidget* focus = window()->focusWidget();
    if (focus == ep_inner_ && next && ep_current_ >= 0 && ep_rows_[ep_current_].next->isEnabled()) {
        ep_rows_[ep_current_].next->setFocus(Qt::TabFocusReason);
        return true;
    }
    if (const int row = row_of_next(focus); row >= 0) {
        if (!next) {
            ep_current_ = row;
            ep_inner_->setFocus(Qt::BacktabFocusReason);
            return true;
        }
        // On past the list, as Tab from the list itself would go.
        if (QWidget* after = tab_stop_after(ep_inner_, true)) {
            after->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}
