#include "library_view.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "guarded.h"
#include "library.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"
#include "widgets.h"

namespace {

using Kind = LibraryModel::Kind;

// How often a search under way tells how far it has got: at most ten times a second.
constexpr int SEARCH_PROGRESS_MS = 100;

// A root key contains the target when the target is the root itself or lies
// below it; a key that already ends in a separator (a drive root, "/") is
// followed by one.
bool root_contains(const std::string& root, const std::string& target) {
    if (target == root) return true;
    if (root.empty() || target.size() <= root.size() || target.compare(0, root.size(), root) != 0)
        return false;
    const char sep = paths::separator(paths::native);
    return root.back() == sep || target[root.size()] == sep;
}

// Every row keeps the place of a status image, shown or not, and its name
// starts a fixed gap after it: names line up whether or not their rows have
// an image. The spaces in front of a row's text are the tree's own spacing
// (and a sighted reader's copy of the text keeps them), not drawn again.
class AlignedRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->features |= QStyleOptionViewItem::HasDecoration;
        option->decorationSize = QSize(16, 16);
        qsizetype pad = 0;
        while (pad < option->text.size() && option->text.at(pad) == QLatin1Char(' ')) ++pad;
        option->text = QStringLiteral(" ") + option->text.mid(pad);
    }
};

// Right button, middle button, or Control with the left button.
bool menu_click(const QMouseEvent* e) {
    return e->button() == Qt::RightButton || e->button() == Qt::MiddleButton ||
           (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ControlModifier));
}

}  // namespace

const QString LibraryView::EMPTY_HINT = QStringLiteral("Add a folder of TV shows with “Add Folder…”");

LibraryView::LibraryView(LibrarySession& session, QWidget* parent)
    : QTreeView(parent), session_(session), model_(new LibraryModel(session, this)) {
    setObjectName(QStringLiteral("tree"));
    setModel(model_);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Scroll bars only when there is something to scroll.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setItemDelegate(new AlignedRows(this));
    setAccessibleName(QStringLiteral("Library"));
    connect(model_, &LibraryModel::status, this, &LibraryView::status);
    // The empty library's hint is said to screen readers too.
    const auto hint = [this] { setAccessibleDescription(shows_empty_hint() ? EMPTY_HINT : QString()); };
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, change, this, hint);
    connect(model_, &QAbstractItemModel::modelReset, this, hint);
    hint();
    connect(this, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { guarded([&] { _on_open(model_->id_of(index)); }); });
    connect(model_, &LibraryModel::listed, this, [this](const std::string& id) {
        guarded([&] {
            if (going_down_ || !reveal_ || reveal_->waiting != id) return;
            const std::string path = reveal_->path;
            if (go_down())
                emit status(QStringLiteral("Revealed ") + to_qstring(paths::basename(path, paths::native)));
        });
    });
}

LibraryView::~LibraryView() {
    disconnect_children(this);
    search_job_.cancel();
}

QMenu* LibraryView::menu() {
    if (!menu_) {
        menu_ = new QMenu(this);
        menu_->setObjectName(QStringLiteral("tree_menu"));
        menu_->setTearOffEnabled(false);
    }
    return menu_;
}

// --- listing

void LibraryView::_on_open(const std::string& iid) {
    if (model_->node_type(iid) == Kind::folder) _populate(iid);
}

void LibraryView::_populate(const std::string& iid) { model_->list(iid); }

void LibraryView::rebuild() {
    reveal_.reset();
    model_->clear_rows();
    model_->show_roots();
}

std::optional<std::string> LibraryView::selected_root() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return std::nullopt;
    std::string id = model_->id_of(selected.front());
    for (std::string up = model_->parent_id(id); !up.empty(); up = model_->parent_id(id)) id = up;
    return model_->node_path(id).value_or(id);
}

LibraryView::OpenState LibraryView::open_state(bool every_listed) const {
    OpenState state;
    std::unordered_set<std::string> needed;
    const std::vector<std::string> folders = model_->folder_ids();
    for (const std::string& id : folders) {
        if (!model_->loaded(id) || !isExpanded(model_->index_of(id))) continue;
        state.open.push_back(id);
        if (every_listed) continue;
        for (std::string up = id; !up.empty() && needed.insert(up).second; up = model_->parent_id(up)) {
        }
    }
    for (const std::string& id : folders)
        if (model_->loaded(id) && (every_listed || needed.count(id) != 0)) state.listed.push_back(id);
    if (!selectionModel()->selectedIndexes().isEmpty()) state.selected = model_->id_of(currentIndex());
    return state;
}

void LibraryView::restore(const OpenState& state, bool with_selection) {
    for (const std::string& id : state.listed)
        if (model_->exists(id)) _populate(id);
    for (const std::string& id : state.open)
        if (model_->exists(id)) expand(model_->index_of(id));
    if (with_selection && state.selected && model_->exists(*state.selected)) {
        const QModelIndex index = model_->index_of(*state.selected);
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
    }
}

// --- search results and reveal

void LibraryView::_show_search_results(const std::vector<std::string>& matches, const QString& query) {
    const QString quoted = QStringLiteral("“") + query + QStringLiteral("”");
    const QString none = QStringLiteral("No folders match ") + quoted;
    model_->show_matches(matches, none);
    emit status(matches.empty()
                    ? none
                    : QString::number(matches.size()) + QStringLiteral(" folder(s) match ") + quoted);
}

void LibraryView::search(const QString& query) {
    reveal_.reset();
    // What the library looked like before the first search, for its end.
    if (!before_search_) before_search_ = open_state(false);
    cancel_search();
    auto folders = std::make_shared<std::atomic<std::size_t>>(0);
    auto work = [roots = session_.store().roots(), q = query.toStdString(), folders](const disk::Cancel& c) {
        library::SearchControl control;
        control.cancelled = [&c] { return c.cancelled(); };
        control.folders = folders.get();
        control.not_responding = disk::NOT_RESPONDING;
        return library::search_folders(roots, q, 300, control);
    };
    const std::optional<library::FolderSearch> now = disk::run(
        this, std::move(work), [this, query](const library::FolderSearch& r) { search_done(r, query); },
        &search_job_);
    if (now) {
        search_done(*now, query);
        return;
    }
    // The tree keeps what it shows until the results come.
    searched_ = std::move(folders);
    if (!search_progress_) {
        search_progress_ = new QTimer(this);
        search_progress_->setInterval(SEARCH_PROGRESS_MS);
        connect(search_progress_, &QTimer::timeout, this,
                [this] { guarded([&] { show_search_progress(); }); });
    }
    search_progress_->start();
    show_search_progress();
}

void LibraryView::show_search_progress() {
    if (!searched_ || !search_job_.pending()) return;
    emit status(QStringLiteral("Searching… ") + QString::number(searched_->load(std::memory_order_relaxed)) +
                QStringLiteral(" folders"));
}

void LibraryView::search_done(const library::FolderSearch& result, const QString& query) {
    if (search_progress_) search_progress_->stop();
    searched_.reset();
    if (result.cancelled) return;
    _show_search_results(result.found, query);
    // A walk cut short says so rather than passing for complete.
    if (!result.stopped.empty())
        emit status(QStringLiteral("Search stopped early: ") + to_qstring(result.stopped));
}

void LibraryView::cancel_search() {
    search_job_.cancel();
    if (search_progress_) search_progress_->stop();
    searched_.reset();
}

void LibraryView::end_search() {
    cancel_search();
    std::optional<OpenState> before = std::move(before_search_);
    before_search_.reset();
    rebuild();
    emit status(QStringLiteral("Ready"));
    if (before) restore(*before, false);
}

LibraryView::Revealed LibraryView::reveal(const std::string& path, std::string* not_connected) {
    reveal_.reset();
    const std::string target = state::norm(path);
    std::string root;
    for (const std::string& id : model_->children({})) {
        if (root_contains(id, target)) {
            root = id;
            break;
        }
    }
    if (root.empty()) return Revealed::outside;
    if (model_->node_type(root) == Kind::missing) {
        const QModelIndex index = model_->index_of(root);
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
        if (not_connected) *not_connected = model_->node_path(root).value_or(root);
        return Revealed::not_connected;
    }

    Reveal r;
    r.path = path;
    r.waiting = r.select = root;
    if (const std::optional<std::string> root_path = model_->node_path(root)) {
        r.at = *root_path;
        const std::string rel =
            paths::relative(state::absolute_form(path), *root_path, paths::native, paths::current_dir());
        if (rel != ".") r.parts = paths::split(rel, paths::native);
    }
    reveal_ = std::move(r);
    return go_down() ? Revealed::shown : Revealed::under_way;
}

bool LibraryView::go_down() {
    Reveal& r = *reveal_;
    while (!r.waiting.empty()) {
        const std::string folder = r.waiting;
        going_down_ = true;
        _populate(folder);
        going_down_ = false;
        // Opened at once: a listing still to come shows its placeholder.
        expand(model_->index_of(folder));
        if (!model_->loaded(folder)) return false;
        r.waiting.clear();
        while (r.next < r.parts.size()) {
            r.at = paths::join(r.at, r.parts[r.next++], paths::native);
            const std::string id = state::norm(r.at);
            if (!model_->exists(id)) {
                r.next = r.parts.size();
                break;
            }
            r.select = id;
            if (model_->node_type(id) == Kind::folder) {
                r.waiting = id;
                break;
            }
        }
    }
    // Only the selection and the focus item move; keyboard focus stays put.
    const QModelIndex index = model_->index_of(r.select);
    reveal_.reset();
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
    return true;
}

// --- input

bool LibraryView::_on_tree_double_click(const std::optional<int>& y) {
    const QModelIndex index = y ? indexAt(QPoint(0, *y)) : currentIndex();
    if (!index.isValid()) return false;
    const std::string iid = model_->id_of(index);
    if (model_->node_type(iid) != Kind::file) return false;
    if (const std::optional<std::string> path = model_->node_path(iid)) emit play_requested(*path);
    return true;
}

void LibraryView::_on_tree_right_click(int y, const QPoint& global_pos) {
    const QModelIndex index = indexAt(QPoint(0, y));
    if (!index.isValid()) return;
    const std::string iid = model_->id_of(index);
    // No menu for a placeholder or the info row.
    const std::optional<Kind> kind = model_->node_type(iid);
    if (kind != Kind::file && kind != Kind::folder && kind != Kind::missing) return;

    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    QMenu* m = menu();
    menu_job_.cancel();
    m->clear();
    // Each entry keeps its own copy of what it acts on.
    const auto add = [this, m](const QString& text, auto action) {
        QAction* act = m->addAction(text);
        connect(act, &QAction::triggered, this, [action] { guarded(action); });
    };
    const std::string path = model_->node_path(iid).value_or(std::string());

    if (kind == Kind::missing) {
        // Nothing below it to play or mark until it is connected.
        add(QStringLiteral("Remove folder from library"), [this, path] { emit remove_requested(path); });
    } else if (kind == Kind::file) {
        add(QStringLiteral("Play in VLC"), [this, path] { emit play_requested(path); });
        if (const std::optional<positions::Position> at = session_.position(path))
            add(QStringLiteral("Resume from ") + QString::fromStdString(positions::clock_text(at->at_ms)),
                [this, path] { emit resume_requested(path); });
        add(QStringLiteral("Play next episode"), [this, path] { emit play_next_requested(path); });
        m->addSeparator();
        // As its icon says: the flag of its home, or of its path.
        if (model_->icon(iid) == LibraryModel::Icon::watched)
            add(QStringLiteral("Clear watch status"), [this, path] { emit watched_requested(path, false); });
        else
            add(QStringLiteral("Mark as watched"), [this, path] { emit watched_requested(path, true); });
    } else {
        // The watching entry, first and set off by a separator, before `before`
        // (none: at the end), as the folder is watched when it is added.
        const auto add_watching = [this, m, path](QAction* before) {
            const bool watching = session_.store().is_watching(path);
            auto* act = new QAction(
                watching ? QStringLiteral("Stop watching") : QStringLiteral("Mark as watching"), m);
            connect(act, &QAction::triggered, this,
                    [this, path, watching] { guarded([&] { emit watching_requested(path, !watching); }); });
            m->insertAction(before, act);
            m->insertSeparator(before);
        };
        auto work = [path](const disk::Cancel&) { return library::folder_qualifies(path); };
        // A folder that is slow to tell opens its menu at once; the entry
        // comes in its place when the disk answers, while the menu is open.
        auto late = [m, add_watching](bool qualifies) {
            if (qualifies && m->isVisible() && !m->actions().isEmpty()) add_watching(m->actions().front());
        };
        if (disk::run(this, std::move(work), std::move(late), &menu_job_).value_or(false))
            add_watching(nullptr);
        if (model_->parent_id(iid).empty())
            add(QStringLiteral("Remove folder from library"), [this, path] { emit remove_requested(path); });
        add(QStringLiteral("Mark all as watched"), [this, path] { emit mark_all_requested(path, true); });
        add(QStringLiteral("Clear all watch status"), [this, path] { emit mark_all_requested(path, false); });
    }
    m->popup(global_pos);
}

void LibraryView::mousePressEvent(QMouseEvent* event) {
    reveal_.reset();  // the user's own choice comes first
    if (menu_click(event)) {
        event->accept();
        guarded([&] {
            _on_tree_right_click(static_cast<int>(event->position().y()), event->globalPosition().toPoint());
        });
        return;
    }
    QTreeView::mousePressEvent(event);
}

void LibraryView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt delivers the second press of a quick pair as a double-click; for
    // the menu it is just another press.
    if (menu_click(event)) {
        mousePressEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton &&
        guarded([&] { return _on_tree_double_click(static_cast<int>(event->position().y())); })) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void LibraryView::keyPressEvent(QKeyEvent* event) {
    reveal_.reset();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_F10 && mods == Qt::ShiftModifier) {
        event->accept();
        guarded([&] { menu_of_current(); });
        return;
    }
    if (event->key() == Qt::Key_Delete && mods == Qt::NoModifier) {
        event->accept();
        guarded([&] {
            // Only a top-level folder leaves the library; elsewhere Delete does nothing.
            const QModelIndex cur = currentIndex();
            if (!cur.isValid() || selectionModel()->selectedIndexes().isEmpty()) return;
            const std::string iid = model_->id_of(cur);
            const std::optional<Kind> kind = model_->node_type(iid);
            if (model_->parent_id(iid).empty() && (kind == Kind::folder || kind == Kind::missing))
                emit remove_requested(model_->node_path(iid).value_or(iid));
        });
        return;
    }
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return QTreeView::keyPressEvent(event);
    event->accept();
    guarded([&] {
        if (_on_tree_double_click(std::nullopt)) return;
        // The row's own action for Return: open or close it.
        const QModelIndex cur = currentIndex();
        if (cur.isValid()) setExpanded(cur, !isExpanded(cur));
    });
}

void LibraryView::contextMenuEvent(QContextMenuEvent* event) {
    // The mouse opens the menu on its press; this is the Menu key's.
    if (event->reason() != QContextMenuEvent::Keyboard) return QTreeView::contextMenuEvent(event);
    event->accept();
    guarded([&] { menu_of_current(); });
}

void LibraryView::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    model_->set_shown(true);
}

void LibraryView::hideEvent(QHideEvent* event) {
    QTreeView::hideEvent(event);
    model_->set_shown(false);
}

bool LibraryView::shows_empty_hint() const { return model_->rowCount() == 0; }

void LibraryView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (!shows_empty_hint()) return;
    // A first run says what to do, muted and centred in the tree's place.
    QPainter p(viewport());
    const QRect r = viewport()->rect().adjusted(12, 12, -12, -12);
    style()->drawItemText(&p, r, Qt::AlignCenter | Qt::TextWordWrap, palette(), true, EMPTY_HINT,
                          QPalette::PlaceholderText);
}

void LibraryView::menu_of_current() {
    const QModelIndex cur = currentIndex();
    if (!cur.isValid()) return;
    scrollTo(cur);
    const QRect r = visualRect(cur);
    const QPoint at(r.left() + 16, r.center().y());
    _on_tree_right_click(at.y(), viewport()->mapToGlobal(at));
}
