/*
 * Fills the library tree from disk one folder at a time, brings listed folders up to date, and
 * turns clicks and keys into signals. Opening a folder row leads to _populate, which puts a
 * listing in place of its children and notes the folder's stamp. changed_folders compares those
 * stamps with the disk later, and follow and relist merge a fresh listing into the rows that are
 * there. Row ids are the keys state::norm gives for paths, so a path leads to its row without a
 * search. Playing, marking and removing are left to the receivers of the signals.
 */
#include "library_view.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleFactory>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "folder_icons.h"
#include "folder_watcher.h"
#include "guarded.h"
#include "library.h"
#include "path_text.h"
#include "paths.h"
#include "state.h"
#include "widgets.h"

namespace {

using Kind = LibraryModel::Kind;

// The key of an entry of a listed folder, from the folder's own key. On
// POSIX appending the name to the key is exactly what norm would give
// (listing names are single components, never "." or ".."), and it spares
// a normalisation per row of a huge folder.
void child_key(std::string& out, const std::string& parent_key,
               [[maybe_unused]] const std::string& parent_path, const std::string& name) {
#ifdef _WIN32
    // Here the whole joined path is normalised again, because appending the name to the key need
    // not give the same result.
    out = state::norm(paths::join(parent_path, name, paths::native));
#else
    out.assign(parent_key);
    // The separator is added only when missing: "/media" and "Show" give "/media/Show", while the
    // key "/" gives "/Show" and not "//Show".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
#endif
}

// A root key contains the target when the target is the root itself or lies
// below it; a key that already ends in a separator (a drive root, "/") is
// followed by one.
bool root_contains(const std::string& root, const std::string& target) {
    if (target == root) return true;
    // The length test also keeps the index into target below within range.
    if (root.empty() || target.size() <= root.size() || target.compare(0, root.size(), root) != 0)
        return false;
    const char sep = paths::separator(paths::native);
    // Without the separator test a shared beginning would count as containment: for the root
    // "/media/tv", the character at position 9 is '/' in "/media/tv/a" but 's' in
    // "/media/tvshows", which is another folder.
    return root.back() == sep || target[root.size()] == sep;
}

// The toolkit's own colours, which the pop-up menu keeps in both themes.
QPalette toolkit_palette() {
    // Built once, on first use, and kept for the life of the program. The style is created only to
    // read its palette; if the factory has none of that name, a default palette takes its place.
    static const QPalette pal = [] {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette p = fusion ? fusion->standardPalette() : QPalette();
        // Mark every role as set, so the application palette never reaches it.
        for (int g = 0; g < QPalette::NColorGroups; ++g)
            for (int r = 0; r < QPalette::NColorRoles; ++r) {
                const auto group = static_cast<QPalette::ColorGroup>(g);
                const auto role = static_cast<QPalette::ColorRole>(r);
                p.setBrush(group, role, p.brush(group, role));
            }
        return p;
    }();
    return pal;
}

// Right button, middle button, or Control with the left button.
bool menu_click(const QMouseEvent* e) {
    return e->button() == Qt::RightButton || e->button() == Qt::MiddleButton ||
           (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ControlModifier));
}

}  // namespace

LibraryView::LibraryView(const state::AppState& store, FolderIcons& icons, QWidget* parent)
    : QTreeView(parent), store_(store), icons_(icons), model_(new LibraryModel(this)) {
    setObjectName(QStringLiteral("tree"));
    setModel(model_);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Lets Qt measure one row instead of every row, which matters for huge folders; it holds only
    // as long as all rows have the same height.
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAccessibleName(QStringLiteral("Library"));
    model_->set_progress_source([this](const std::string& path) { return icons_.progress(path); });
    // The signal comes for the mouse, the keyboard and calls to expand() alike, so a folder gets
    // listed however it is opened.
    connect(this, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { guarded([&] { _on_open(model_->id_of(index)); }); });
}

// Qt deletes child objects in the base destructor, after this class's own members are gone; a
// signal sent that late must not reach the handlers here.
LibraryView::~LibraryView() { disconnect_children(this); }

QMenu* LibraryView::menu() {
    // One menu serves all rows: it is made once, owned by the view, and refilled at each opening.
    if (!menu_) {
        menu_ = new QMenu(this);
        menu_->setObjectName(QStringLiteral("tree_menu"));
        menu_->setTearOffEnabled(false);
        menu_->setPalette(toolkit_palette());
    }
    return menu_;
}

// --- listing

void LibraryView::_on_open(const std::string& iid) {
    // Files, placeholders, the info row and roots that are not connected have nothing to list.
    if (model_->node_type(iid) == Kind::folder) _populate(iid);
}

void LibraryView::_populate(const std::string& iid) {
    // A folder already listed returns at once, so restore, reveal and the expanded signal can all
    // call this for the same row without a second read of the disk.
    if (model_->loaded(iid) || model_->node_type(iid) == Kind::missing) return;
    const std::optional<std::string> found = model_->node_path(iid);
    if (!found) return;
    const std::string& path = *found;

    // Clears away what stood in for the contents, such as the placeholder that let the row be
    // expanded.
    model_->remove_children(iid);
    if (on_listing) on_listing(path);
    // The stamp is taken before the listing. A change between the two then leaves an old stamp
    // beside newer rows, and changed_folders reports the folder once more; in the other order the
    // new stamp would hide rows that are out of date.
    stamps_[iid] = library::folder_stamp(path);
    // Inside a handler's scope (the whole-folder marking), through its pool.
    const library::FolderListing listing = library::list_folder(path, icons_.memo());
    if (!listing.ok) {
        // A failed read counts as listed too, so opening the row again does not repeat it. relist
        // accepts only listed folders, so this also lets a later change of the folder be followed.
        model_->set_loaded(iid);
        emit status(QStringLiteral("Cannot read folder: ") + to_qstring(listing.error));
        return;
    }
    std::vector<Entry> entries;
    // Entries point at the names inside listing, which must stay alive until the rows are built.
    // Folders come before files.
    entries.reserve(listing.folders.size() + listing.files.size());
    for (const auto* group : {&listing.folders, &listing.files})
        for (const std::string& name : *group) entries.push_back({&name, group == &listing.files});
    // A name whose key is already anywhere in the tree is left out there: a
    // path appears once, where it was inserted first.
    model_->append_rows(iid, rows_of(iid, path, entries));
    model_->set_loaded(iid);
}

LibraryModel::Batch LibraryView::rows_of(const std::string& iid, const std::string& path,
                                         const std::vector<Entry>& entries) const {
    LibraryModel::Batch rows;
    std::size_t bytes = 0;
    // Estimates the room for the keys as parent key, one separator and name: "/media/tv" with
    // "Show" takes 9 + 1 + 4 = 14 bytes, the length of "/media/tv/Show".
    for (const Entry& e : entries) bytes += iid.size() + 1 + e.name->size();
    rows.reserve(entries.size(), bytes);

    // Only watching folders have an icon: their keys, once for the whole listing.
    std::unordered_set<std::string> watching;
    // Stored paths are normalised so that they compare equal to row keys.
    for (const std::string& w : store_.watching()) watching.insert(state::norm(w));

    std::string key;
    for (const Entry& e : entries) {
        const std::string& name = *e.name;
        // The buffer is reused from row to row, which saves an allocation for most keys in a long
        // listing.
        child_key(key, iid, path, name);
        if (e.file) {
            rows.add_file(
                key, name,
                store_.is_watched_key(key) ? LibraryModel::Icon::watched : LibraryModel::Icon::unwatched);
            continue;
        }
        // The full path is joined and the icon worked out only for folders being watched; for the
        // others the set lookup is the whole cost.
        const LibraryModel::Icon icon = watching.count(key) != 0
                                            ? icons_.watching_icon(paths::join(path, name, paths::native))
                                            : LibraryModel::Icon::none;
        rows.add_folder(key, name, icon);
    }
    return rows;
}

// False means there was nothing to bring up to date: the row is not listed yet, is no folder or
// has no path. An unreadable folder still gives true, because its rows have been removed.
bool LibraryView::relist(const std::string& iid) {
    if (!model_->loaded(iid) || model_->node_type(iid) != Kind::folder) return false;
    const std::optional<std::string> found = model_->node_path(iid);
    if (!found) return false;
    const std::string& path = *found;
    if (on_relisted) on_relisted(iid);
    // Before the listing, for the same reason as in _populate.
    stamps_[iid] = library::folder_stamp(path);
    const library::FolderListing listing = library::list_folder(path, icons_.memo());
    if (!listing.ok) {
        // Gone, or no longer readable: nothing in it can be shown. A folder
        // that is gone leaves its parent's listing too; one that stays says why.
        model_->remove_children(iid);
        if (library::is_existing_dir(path))
            emit status(QStringLiteral("Cannot read folder: ") + to_qstring(listing.error));
        return true;
    }
    merge_rows(iid, path, listing);
    return true;
}

void LibraryView::merge_rows(const std::string& iid, const std::string& path,
                             const library::FolderListing& listing) {
    // What the listing shows now, in its order, by key; rows shown elsewhere
    // in the tree stay out as in a first listing.
    struct Want {
        Entry entry;
        std::string key;
    };
    std::vector<Want> want;
    // Maps a key to its position in want, which is also its order in the new listing.
    std::unordered_map<std::string, std::size_t> place;
    std::string key;
    for (const auto* group : {&listing.folders, &listing.files})
        for (const std::string& name : *group) {
            child_key(key, iid, path, name);
            // A row under another parent keeps its place there; taking it in here as well would
            // give one key two rows.
            if (model_->exists(key) && model_->parent_id(key) != iid) continue;
            // Should two names come to the same key, the first one keeps it.
            if (!place.emplace(key, want.size()).second) continue;
            want.push_back({{&name, group == &listing.files}, key});
        }

    // Rows that stay keep everything (open, selected, listed below); the
    // others go, and so does a row the new order would have to move.
    std::vector<bool> kept(want.size(), false);
    // The lowest new position the next row may have and still stay, so the rows that stay are
    // already in the new order. With old rows A, C, B and new order A, B, C, A stays and sets this
    // to 1, C at position 2 stays and sets it to 3, and B at position 1 is removed, to be put in
    // again before C.
    std::size_t last = 0;
    // children() returns a copy of the ids, so rows can be removed inside the loop.
    for (const std::string& child : model_->children(iid)) {
        const auto it = place.find(child);
        const bool file = model_->node_type(child) == Kind::file;
        // A name that changed from file to folder, or back, does not keep its row, since the two
        // kinds of row are built differently.
        if (it != place.end() && want[it->second].entry.file == file && it->second >= last) {
            kept[it->second] = true;
            last = it->second + 1;
            continue;
        }
        model_->remove(child);
    }

    // New rows in runs, each put in before the next row that stayed.
    std::size_t row = 0;
    std::vector<Entry> run;
    // Puts the collected run in at row, the position in the model reached so far, and moves past
    // it. With A and C kept and B new, A brings row to 1, B goes in at 1, and C then brings row to
    // 3.
    const auto flush = [&] {
        if (run.empty()) return;
        const std::size_t n = run.size();
        model_->insert_rows(iid, row, rows_of(iid, path, run));
        row += n;
        run.clear();
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (kept[i]) {
            flush();
            ++row;
        } else {
            run.push_back(want[i].entry);
        }
    }
    // New entries after the last row that stayed are still waiting in run.
    flush();
}

// Brings one folder's row in line with the disk after a change. A row not listed yet is only
// checked for being gone, because relist does nothing for it.
void LibraryView::follow(const std::string& iid) {
    if (model_->node_type(iid) != Kind::folder) return;
    const std::optional<std::string> path = model_->node_path(iid);
    if (!path) return;
    // A folder that is gone (or a link that leads nowhere now) leaves its
    // parent's listing; its own rows go with it.
    const std::string parent = model_->parent_id(iid);
    if (!parent.empty() && model_->loaded(parent) && !library::is_existing_dir(*path)) {
        relist(parent);
        // Listing the parent again may have removed this very row, and then there is nothing left
        // to list.
        if (!model_->exists(iid)) return;
    }
    relist(iid);
}

// Only gathers paths and changes no row. With uncovered_only, folders that the coverage already
// includes are skipped, which saves reading their state from disk.
std::vector<std::string> LibraryView::changed_folders(bool uncovered_only,
                                                      const library::WatchCoverage& coverage) const {
    std::vector<std::string> out;
    for (const std::string& id : model_->folder_ids()) {
        const std::optional<std::string> path = model_->node_path(id);
        if (!path || (uncovered_only && coverage.covers(*path))) continue;
        // A folder that was never listed has no stamp to compare; all that can be out of date is
        // the row itself, when the folder is gone.
        if (!model_->loaded(id)) {
            if (!library::is_existing_dir(*path)) out.push_back(*path);
            continue;
        }
        const auto it = stamps_.find(id);
        // A listed folder without a stamp counts as changed, so it is listed again rather than
        // trusted.
        if (it == stamps_.end() || it->second != library::folder_stamp(*path)) out.push_back(*path);
    }
    return out;
}

void LibraryView::_insert_root(const std::string& path) {
    const std::string key = state::norm(path);
    // The key is looked up in the whole tree, so a root that already shows as a listed subfolder
    // of another root gets no second row.
    if (model_->exists(key)) return;
    LibraryModel::Batch row;
    row.add_folder(key, paths::display_name(path, paths::native), _folder_icon(path), path);
    model_->append_rows({}, std::move(row));
}

// Stands for a root that cannot be reached now. _populate refuses such a row, so it stays without
// contents until connect_root turns it into a folder.
void LibraryView::insert_missing_root(const std::string& path) {
    const std::string key = state::norm(path);
    if (model_->exists(key)) return;
    LibraryModel::Batch row;
    row.add_missing(key, paths::display_name(path, paths::native), path);
    model_->append_rows({}, std::move(row));
}

bool LibraryView::connect_root(const std::string& path) {
    const std::string key = state::norm(path);
    // An unknown key and a root that is already connected both give false, so calling this twice
    // changes nothing the second time.
    if (model_->node_type(key) != Kind::missing) return false;
    model_->set_connected(key, _folder_icon(path));
    return true;
}

void LibraryView::_add_dummy(const std::string& iid) { model_->add_placeholder(iid); }

void LibraryView::_forget_subtree(const std::string& iid) { model_->remove(iid); }

void LibraryView::clear_rows() {
    model_->clear();
    // The stamps belong to the rows; kept, they would describe listings that are no longer shown.
    stamps_.clear();
}

std::optional<std::string> LibraryView::selected_root() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return std::nullopt;
    std::string id = model_->id_of(selected.front());
    // Climbs until a row has no parent: from "/media/tv/Show/e1.mkv" through "/media/tv/Show" to
    // the root "/media/tv", whose key is the result.
    for (std::string up = model_->parent_id(id); !up.empty(); up = model_->parent_id(id)) id = up;
    return id;
}

LibraryView::OpenState LibraryView::open_state(bool every_listed) const {
    OpenState state;
    std::unordered_set<std::string> needed;
    const std::vector<std::string> folders = model_->folder_ids();
    for (const std::string& id : folders) {
        if (!model_->loaded(id) || !isExpanded(model_->index_of(id))) continue;
        state.open.push_back(id);
        if (every_listed) continue;
        // Marks the open folder and those above it. The climb stops at the first one already
        // marked, since everything above that was marked with it: after "/tv/a", the climb from
        // "/tv/b" ends at "/tv".
        for (std::string up = id; !up.empty() && needed.insert(up).second; up = model_->parent_id(up)) {
        }
    }
    for (const std::string& id : folders)
        if (model_->loaded(id) && (every_listed || needed.count(id) != 0)) state.listed.push_back(id);
    // The current row can outlast the selection, so it is saved only while something is selected.
    if (!selectionModel()->selectedIndexes().isEmpty()) state.selected = model_->id_of(currentIndex());
    return state;
}

void LibraryView::restore(const OpenState& state, bool with_selection) {
    // The order of the list matters: a subfolder's row exists only once its parent has been
    // listed, so a child placed before its parent would be passed over.
    for (const std::string& id : state.listed)
        if (model_->exists(id)) _populate(id);
    // Opening comes after listing, so the expanded signal finds the folder already loaded and
    // reads nothing again.
    for (const std::string& id : state.open)
        if (model_->exists(id)) expand(model_->index_of(id));
    if (with_selection && state.selected && model_->exists(*state.selected)) {
        const QModelIndex index = model_->index_of(*state.selected);
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
    }
}

// --- icons

LibraryModel::Icon LibraryView::_folder_icon(const std::string& path) { return icons_.icon(path); }

void LibraryView::_refresh_icon(const std::string& iid) {
    if (model_->node_type(iid) != Kind::file) return;
    const std::optional<std::string> path = model_->node_path(iid);
    if (!path) return;
    // A file has one of two icons, watched or unwatched; "watching" applies to folders.
    model_->set_icon(iid,
                     store_.is_watched(*path) ? LibraryModel::Icon::watched : LibraryModel::Icon::unwatched);
}

void LibraryView::_refresh_folder_icon(const std::string& iid) {
    if (model_->node_type(iid) != Kind::folder) return;
    const std::optional<std::string> path = model_->node_path(iid);
    if (!path) return;
    model_->set_icon(iid, _folder_icon(*path));
    // Reported separately because the progress can change while the icon stays the same, and an
    // unchanged icon sends no signal to the views.
    model_->progress_changed(iid);
}

void LibraryView::_refresh_ancestors(const std::string& path) {
    // Each level's walk covers the one below it: walk each folder once.
    FolderIcons::Scope memo(icons_);
    std::string current = paths::dirname(path, paths::native);
    std::string previous;  // nothing yet: differs from any non-empty path
    // Climbs until a step gives an empty path or the same one again, as at the top of a file
    // system. Folders above the library root are passed too, but having no row they are skipped.
    while (!current.empty() && current != previous) {
        const std::string key = state::norm(current);
        if (model_->exists(key)) _refresh_folder_icon(key);
        previous = current;
        current = paths::dirname(current, paths::native);
    }
}

void LibraryView::refresh_all_folder_icons() {
    for (const std::string& id : model_->folder_ids()) _refresh_folder_icon(id);
}

// --- search results and reveal

void LibraryView::_show_search_results(const std::vector<std::string>& matches, const QString& query) {
    // This drops the library's rows with their listings, so a caller that wants them back must
    // take open_state first.
    model_->remove_children({});
    const QString quoted = QStringLiteral("“") + query + QStringLiteral("”");
    LibraryModel::Batch rows;
    if (matches.empty()) {
        // An empty result still gets a row, so the tree says why it shows no folders.
        rows.add_info(INFO_ID, QStringLiteral("No folders match ") + quoted);
        model_->append_rows({}, std::move(rows));
        emit status(QStringLiteral("No folders match ") + quoted);
        return;
    }
    for (const std::string& path : matches)
        rows.add_folder(state::norm(path), library::search_label(path), _folder_icon(path), path);
    model_->append_rows({}, std::move(rows));
    emit status(QString::number(matches.size()) + QStringLiteral(" folder(s) match ") + quoted);
}

LibraryView::Revealed LibraryView::reveal(const std::string& path) {
    const std::string target = state::norm(path);
    std::string root;
    // The first root in tree order wins when one root lies inside another.
    for (const std::string& id : model_->children({})) {
        if (root_contains(id, target)) {
            root = id;
            break;
        }
    }
    if (root.empty()) return Revealed::outside;
    // Nothing can be listed below a root that is not connected, so its own row is the closest one
    // to show.
    if (model_->node_type(root) == Kind::missing) {
        const QModelIndex index = model_->index_of(root);
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
        return Revealed::not_connected;
    }

    _populate(root);
    expand(model_->index_of(root));

    std::string select = root;
    if (const std::optional<std::string> root_path = model_->node_path(root)) {
        // Taken from the stored root path and not from the keys, so the steps below join real
        // paths and normalise each one again to find its row.
        const std::string rel =
            paths::relative(state::absolute_form(path), *root_path, paths::native, paths::current_dir());
        // A relative path of "." means that the path is the root itself, which is already chosen.
        if (rel != ".") {
            std::string current = *root_path;
            // Goes down one part at a time. For "/media/tv/Show/e1.mkv" under "/media/tv", "Show"
            // is listed and opened first, which creates the row that "e1.mkv" then finds.
            for (const std::string& part : paths::split(rel, paths::native)) {
                current = paths::join(current, part, paths::native);
                const std::string id = state::norm(current);
                // A part without a row ends the descent; the deepest row found so far is selected
                // and the result is still shown.
                if (!model_->exists(id)) break;
                select = id;
                if (model_->node_type(id) == Kind::folder) {
                    _populate(id);
                    expand(model_->index_of(id));
                }
            }
        }
    }

    // Only the selection and the focus item move; keyboard focus stays put.
    const QModelIndex index = model_->index_of(select);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
    return Revealed::shown;
}

// --- input

bool LibraryView::_on_tree_double_click(const std::optional<int>& y) {
    // Without y the call comes from the keyboard and means the current row. With y, only the
    // height counts, so the click may be anywhere along the row.
    const QModelIndex index = y ? indexAt(QPoint(0, *y)) : currentIndex();
    if (!index.isValid()) return false;
    const std::string iid = model_->id_of(index);
    // False leaves other rows to the caller, which opens or closes them.
    if (model_->node_type(iid) != Kind::file) return false;
    emit play_requested(iid);
    return true;
}

void LibraryView::_on_tree_right_click(int y, const QPoint& global_pos) {
    const QModelIndex index = indexAt(QPoint(0, y));
    if (!index.isValid()) return;
    const std::string iid = model_->id_of(index);
    // No menu for a placeholder or the info row.
    const std::optional<Kind> kind = model_->node_type(iid);
    if (kind != Kind::file && kind != Kind::folder && kind != Kind::missing) return;

    // Selecting the row first shows which one the menu acts on.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    QMenu* m = menu();
    // Deletes the entries of the last opening together with their connections; otherwise they
    // would pile up and act on earlier rows.
    m->clear();
    // Each entry keeps its own copy of what it acts on.
    const auto add = [this, m](const QString& text, auto action) {
        QAction* act = m->addAction(text);
        connect(act, &QAction::triggered, this, [action] { guarded(action); });
    };
    const std::string path = model_->node_path(iid).value_or(std::string());

    if (kind == Kind::missing) {
        // Nothing below it to play or mark until it is connected.
        add(QStringLiteral("Remove folder from library"), [this, iid] { emit remove_requested(iid); });
    } else if (kind == Kind::file) {
        add(QStringLiteral("Play in VLC"), [this, iid] { emit play_requested(iid); });
        add(QStringLiteral("Play next episode"), [this, path] { emit play_next_requested(path); });
        m->addSeparator();
        if (store_.is_watched(path))
            add(QStringLiteral("Clear watch status"), [this, iid] { emit watched_requested(iid, false); });
        else
            add(QStringLiteral("Mark as watched"), [this, iid] { emit watched_requested(iid, true); });
    } else {
        // The watching entries appear only for folders that qualify; marking everything below is
        // offered for every folder.
        if (library::folder_qualifies(path)) {
            if (store_.is_watching(path))
                add(QStringLiteral("Stop watching"), [this, iid] { emit watching_requested(iid, false); });
            else
                add(QStringLiteral("Mark as watching"), [this, iid] { emit watching_requested(iid, true); });
            m->addSeparator();
        }
        if (model_->parent_id(iid).empty())
            add(QStringLiteral("Remove folder from library"), [this, iid] { emit remove_requested(iid); });
        add(QStringLiteral("Mark all as watched"), [this, iid] { emit mark_all_requested(iid, true); });
        add(QStringLiteral("Clear all watch status"), [this, iid] { emit mark_all_requested(iid, false); });
    }
    // popup returns at once, so an entry is triggered after this method has ended and can use only
    // what it captured by value.
    m->popup(global_pos);
}

void LibraryView::mousePressEvent(QMouseEvent* event) {
    if (menu_click(event)) {
        // The press is not passed on to QTreeView, whose own handling of it would act on the same
        // click.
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
    // A file's double-click ends here; on a folder the test is false and QTreeView opens or closes
    // the row.
    if (event->button() == Qt::LeftButton &&
        guarded([&] { return _on_tree_double_click(static_cast<int>(event->position().y())); })) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void LibraryView::keyPressEvent(QKeyEvent* event) {
    // Keys of the numeric pad carry an extra modifier; without this, Delete pressed there would
    // not match NoModifier.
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
            // The current row can remain when nothing is selected, and Delete must not act on a
            // row the user does not see marked.
            if (!cur.isValid() || selectionModel()->selectedIndexes().isEmpty()) return;
            const std::string iid = model_->id_of(cur);
            const std::optional<Kind> kind = model_->node_type(iid);
            if (model_->parent_id(iid).empty() && (kind == Kind::folder || kind == Kind::missing))
                emit remove_requested(iid);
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
        // Opening this way sends the expanded signal, so a folder is listed just as after a click.
        if (cur.isValid()) setExpanded(cur, !isExpanded(cur));
    });
}

void LibraryView::contextMenuEvent(QContextMenuEvent* event) {
    // The mouse opens the menu on its press; this is the Menu key's.
    if (event->reason() != QContextMenuEvent::Keyboard) return QTreeView::contextMenuEvent(event);
    event->accept();
    guarded([&] { menu_of_current(); });
}

void LibraryView::menu_of_current() {
    const QModelIndex cur = currentIndex();
    if (!cur.isValid()) return;
    // Scrolls first, so that the rectangle read next lies inside the viewport and the lookup by
    // height finds this row.
    scrollTo(cur);
    const QRect r = visualRect(cur);
    // A point 16 pixels in from the row's left edge, at mid-height. Its y stays in viewport
    // coordinates for the row lookup, while the menu needs the same point in screen coordinates.
    const QPoint at(r.left() + 16, r.center().y());
    _on_tree_right_click(at.y(), viewport()->mapToGlobal(at));
}
