// What the library tree's rows hold and how they follow the library: folders
// listed when they are opened, listed again and merged when the disk
// changes, icons refreshed when the session changes a flag or a folder, and
// every folder row watched while it exists.
#include <QTimer>
#include <unordered_set>

#include "guarded.h"
#include "library_model.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "row_keys.h"

namespace {

using Kind = LibraryModel::Kind;

constexpr int WATCH_DELAY_MS = 20;
// A change no watch can tell shows within this and a second more.
constexpr int POLL_MS = 2000;

using rows::child_key;

}  // namespace

void LibraryModel::follow_session() {
    watch_timer_->setSingleShot(true);
    connect(watch_timer_, &QTimer::timeout, this, [this] { guarded([&] { watch_some(); }); });
    poll_timer_->setInterval(POLL_MS);
    connect(poll_timer_, &QTimer::timeout, this, [this] { guarded([&] { poll_uncovered(); }); });
    connect(this, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                guarded([&] { watch_rows(parent, first, last); });
            });
    connect(this, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) {
                guarded([&] { let_go_rows(parent, first, last); });
            });
    connect(this, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        session_.let_go_of_rows();
        watch_queue_.clear();
        homes_.clear();
    });

    const LibrarySession* s = &session_;
    connect(s, &LibrarySession::watched_changed, this,
            [this](const std::vector<std::string>& keys, const std::string& folder) {
                on_watched_changed(keys, folder);
            });
    connect(s, &LibrarySession::watching_changed, this, [this](const std::vector<std::string>& folders) {
        for (const std::string& f : folders) refresh_folder_icon(state::norm(f));
    });
    connect(s, &LibrarySession::root_added, this, [this](const std::string& path, bool connected) {
        if (connected)
            insert_root(path);
        else
            insert_missing_root(path);
    });
    connect(s, &LibrarySession::root_removed, this,
            [this](const std::string& path) { remove(state::norm(path)); });
    connect(s, &LibrarySession::root_connected, this,
            [this](const std::string& path) { connect_root(path); });
    connect(s, &LibrarySession::folders_changed, this,
            [this](const std::vector<std::string>& folders, bool lost) {
                on_folders_changed(folders, lost, false);
            });
    connect(s, &LibrarySession::uncovered_may_have_changed, this,
            [this] { on_folders_changed({}, true, true); });
}

// --- listing

void LibraryModel::show_roots() {
    session_.check_roots();
    for (const std::string& r : session_.store().roots()) {
        if (session_.is_missing(r))
            insert_missing_root(r);
        else
            insert_root(r);
    }
}

void LibraryModel::insert_root(const std::string& path) {
    const std::string key = state::norm(path);
    if (exists(key)) return;
    note_home(key, path);
    Batch row;
    row.add_folder(key, paths::display_name(path, paths::native), folder_icon(path), path);
    append_rows({}, std::move(row));
}

void LibraryModel::insert_missing_root(const std::string& path) {
    const std::string key = state::norm(path);
    if (exists(key)) return;
    Batch row;
    row.add_missing(key, paths::display_name(path, paths::native), path);
    append_rows({}, std::move(row));
}

bool LibraryModel::connect_root(const std::string& path) {
    const std::string key = state::norm(path);
    if (node_type(key) != Kind::missing) return false;
    note_home(key, path);
    set_connected(key, folder_icon(path));
    return true;
}

void LibraryModel::list(const std::string& id) {
    if (loaded(id) || node_type(id) == Kind::missing) return;
    const std::optional<std::string> found = node_path(id);
    if (!found) return;
    const std::string& path = *found;
    if (const auto it = reading_.find(id); it != reading_.end() && it->second.pending()) return;

    // Watched before it is read, so that no change after the reading is missed.
    if (!session_.watch(path)) {
        uncovered_.insert(id);
        arm_poll();
    }
    const auto show = [this, id, path](const Read& read) {
        reading_.erase(id);
        // The row may have gone, or been listed another way, meanwhile.
        if (!exists(id) || loaded(id) || node_path(id) != path) return;
        show_listing(id, path, read);
    };
    auto work = [path, home = home_of(id), roots = session_.store().roots()](const disk::Cancel&) {
        library::Homes homes(roots);
        return read_folder(path, home, homes);
    };
    disk::Job<Read> job;
    if (const std::optional<Read> read = disk::run(this, std::move(work), show, &job)) {
        show(*read);
        return;
    }
    reading_[id] = std::move(job);
}

LibraryModel::Read LibraryModel::read_folder(const std::string& path, const std::string& home,
                                             library::Homes& homes, library::StatusMemo* memo) {
    Read read;
    read.stamp = library::folder_stamp(path);
    read.listing = library::list_folder(path, memo);
    read.home = home;
    std::string key;
    for (const std::string& name : read.listing.links) {
        child_key(key, home, home, name);
        read.link_homes.push_back(homes.key_of(key));
    }
    return read;
}

void LibraryModel::show_listing(const std::string& id, const std::string& path, const Read& read) {
    remove_children(id);
    stamps_[id] = read.stamp;
    if (!read.listing.ok) {
        set_loaded(id);
        emit status(QStringLiteral("Cannot read folder: ") + to_qstring(read.listing.error));
        emit listed(id);
        return;
    }
    // A name whose key is already anywhere in the tree is left out there: a
    // path appears once, where it was inserted first. The homes of its links
    // were resolved with the reading, unless the folder's own home moved since.
    append_rows(id, rows_of(id, path, entries_of(read.listing), read.home == home_of(id) ? &read : nullptr));
    set_loaded(id);
    emit listed(id);
}

std::vector<LibraryModel::Entry> LibraryModel::entries_of(const library::FolderListing& listing) {
    std::vector<Entry> entries;
    entries.reserve(listing.folders.size() + listing.files.size());
    std::size_t link = 0;  // the links come in the folders' order
    for (const std::string& name : listing.folders) {
        const bool is_link = link < listing.links.size() && listing.links[link] == name;
        if (is_link) ++link;
        entries.push_back({&name, false, is_link});
    }
    for (const std::string& name : listing.files) entries.push_back({&name, true});
    return entries;
}

// --- homes: a row reached through a folder link shows the flags of the
// real place of its videos (see library::Homes), so that a mark shows on
// every path to the same file and the folders' icons and counts, which
// count each real folder once, agree with the rows under them.

std::string LibraryModel::home_of(const std::string& id) const {
    const auto it = homes_.find(id);
    return it != homes_.end() ? it->second : id;
}

std::string LibraryModel::file_home(const std::string& id) const {
    const auto it = homes_.find(parent_id(id));
    if (it == homes_.end()) return id;
    std::string key;
    child_key(key, it->second, it->second, paths::basename(id, paths::native));
    return key;
}

void LibraryModel::note_homes(const std::string& id, const std::string& path,
                              const std::vector<Entry>& entries, const Read* read) {
    // Below a folder reached through a link, each entry's home follows its
    // folder's; a link is followed to its own.
    const std::string home = home_of(id);
    const bool aliased = home != id;
    library::Homes homes(session_.store().roots());
    std::string key, link_home;
    std::size_t link = 0;  // the links come in the folders' order
    for (const Entry& e : entries) {
        if (e.file) continue;
        child_key(key, id, path, *e.name);
        if (e.link) {
            if (read != nullptr) {
                while (link < read->listing.links.size() && read->listing.links[link] != *e.name) ++link;
                link_home = link < read->link_homes.size() ? read->link_homes[link] : std::string();
            } else {
                child_key(link_home, home, home, *e.name);
                link_home = homes.key_of(link_home);
            }
        }
        rows::note_entry_home(homes_, key, home, aliased, *e.name, e.link ? &link_home : nullptr);
    }
}

void LibraryModel::note_home(const std::string& id, const std::string& path) {
    std::string home = library::Homes(session_.store().roots()).key_of(path);
    if (home != id)
        homes_[id] = std::move(home);
    else
        homes_.erase(id);
}

LibraryModel::Batch LibraryModel::rows_of(const std::string& id, const std::string& path,
                                          const std::vector<Entry>& entries, const Read* read) {
    Batch rows;
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += id.size() + 1 + e.name->size();
    rows.reserve(entries.size(), bytes);

    const state::AppState& store = session_.store();
    // Only watching folders have an icon: their keys, once for the whole listing.
    std::unordered_set<std::string> watching;
    for (const std::string& w : store.watching()) watching.insert(state::norm(w));

    note_homes(id, path, entries, read);
    const std::string home = home_of(id);
    const bool aliased = home != id;
    std::string key, home_key;
    for (const Entry& e : entries) {
        const std::string& name = *e.name;
        child_key(key, id, path, name);
        if (e.file) {
            if (aliased) child_key(home_key, home, home, name);
            const bool on = store.is_watched_key(key) || (aliased && store.is_watched_key(home_key));
            rows.add_file(key, name, on ? Icon::watched : Icon::unwatched);
            continue;
        }
        const Icon icon = watching.count(key) != 0
                              ? session_.icons().watching_icon(paths::join(path, name, paths::native))
                              : Icon::none;
        rows.add_folder(key, name, icon);
    }
    return rows;
}

bool LibraryModel::relist(const std::string& id) {
    if (!loaded(id) || node_type(id) != Kind::folder) return false;
    const std::optional<std::string> found = node_path(id);
    if (!found) return false;
    const std::string& path = *found;
    emit relisted(id);
    stamps_[id] = library::folder_stamp(path);
    const library::FolderListing listing = library::list_folder(path, session_.icons().memo());
    if (!listing.ok) {
        // Gone, or no longer readable: nothing in it can be shown. A folder
        // that is gone leaves its parent's listing too; one that stays says why.
        remove_children(id);
        if (library::is_existing_dir(path))
            emit status(QStringLiteral("Cannot read folder: ") + to_qstring(listing.error));
        return true;
    }
    merge_rows(id, path, listing);
    // A folder that has lost its watch (made again, or events lost) is
    // checked by its stamp until it has one again.
    if (!session_.covers(path) && uncovered_.insert(id).second) arm_poll();
    return true;
}

void LibraryModel::merge_rows(const std::string& id, const std::string& path,
                              const library::FolderListing& listing) {
    // What the listing shows now, in its order, by key; rows shown elsewhere
    // in the tree stay out as in a first listing.
    struct Want {
        Entry entry;
        std::string key;
    };
    std::vector<Want> want;
    std::unordered_map<std::string, std::size_t> place;
    std::string key;
    for (const Entry& e : entries_of(listing)) {
        child_key(key, id, path, *e.name);
        if (exists(key) && parent_id(key) != id) continue;
        if (!place.emplace(key, want.size()).second) continue;
        want.push_back({e, key});
    }

    // Rows that stay keep everything (open, selected, listed below); the
    // others go, and so does a row the new order would have to move.
    std::vector<bool> kept(want.size(), false);
    std::size_t last = 0;
    std::vector<Entry> stayed;  // folders, whose homes may have changed
    for (const std::string& child : children(id)) {
        const auto it = place.find(child);
        const bool file = node_type(child) == Kind::file;
        if (it != place.end() && want[it->second].entry.file == file && it->second >= last) {
            kept[it->second] = true;
            last = it->second + 1;
            if (!file) stayed.push_back(want[it->second].entry);
            continue;
        }
        remove(child);
    }
    // A folder that became a link or stopped being one keeps its row: its
    // home is found again (the rows below follow when it is listed again).
    note_homes(id, path, stayed);

    // New rows in runs, each put in before the next row that stayed.
    std::size_t row = 0;
    std::vector<Entry> run;
    const auto flush = [&] {
        if (run.empty()) return;
        const std::size_t n = run.size();
        insert_rows(id, row, rows_of(id, path, run));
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
    flush();
    // Below a link, a file row that stayed may stand for another real file now.
    if (homes_.count(id) != 0)
        for (std::size_t i = 0; i < want.size(); ++i)
            if (kept[i] && want[i].entry.file) refresh_file_icon(want[i].key);

    // A listed subfolder deleted and made again under its name keeps its
    // row, but its rows show the old entries, and its watch went with the
    // old folder: it is listed again, and watched again when it is another
    // folder (a new inode; a reused one loses its watch by an event).
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!kept[i] || want[i].entry.file || !loaded(want[i].key)) continue;
        const auto it = stamps_.find(want[i].key);
        if (it == stamps_.end() || !it->second) continue;
        const std::string sub = paths::join(path, *want[i].entry.name, paths::native);
        const std::optional<library::FolderStamp> now = library::folder_stamp(sub);
        if (!now || *now == *it->second) continue;
        if (now->dev != it->second->dev || now->ino != it->second->ino) session_.folder_made_again(sub);
        relist(want[i].key);
    }
}

void LibraryModel::follow(const std::string& id) {
    if (node_type(id) != Kind::folder) return;
    const std::optional<std::string> path = node_path(id);
    if (!path) return;
    // A folder that is gone (or a link that leads nowhere now) leaves its
    // parent's listing; its own rows go with it.
    const std::string parent = parent_id(id);
    if (!parent.empty() && loaded(parent) && !library::is_existing_dir(*path)) {
        relist(parent);
        if (!exists(id)) return;
    }
    relist(id);
}

std::vector<std::string> LibraryModel::changed_folders(bool uncovered_only,
                                                       const library::WatchCoverage* coverage) const {
    std::vector<std::string> out;
    for (const std::string& id : folder_ids()) {
        const std::optional<std::string> path = node_path(id);
        if (!path || (uncovered_only && coverage != nullptr && coverage->covers(*path))) continue;
        if (!loaded(id)) {
            if (!library::is_existing_dir(*path)) out.push_back(*path);
            continue;
        }
        const auto it = stamps_.find(id);
        if (it == stamps_.end() || it->second != library::folder_stamp(*path)) out.push_back(*path);
    }
    return out;
}

void LibraryModel::show_matches(const std::vector<std::string>& matches, const QString& no_match) {
    remove_children({});
    Batch rows;
    if (matches.empty()) {
        rows.add_info(INFO_ID, no_match);
        append_rows({}, std::move(rows));
        return;
    }
    for (const std::string& path : matches) {
        const std::string key = state::norm(path);
        note_home(key, path);
        rows.add_folder(key, library::search_label(path), folder_icon(path), path);
    }
    append_rows({}, std::move(rows));
}

void LibraryModel::clear_rows() { clear(); }

// --- icons

LibraryModel::Icon LibraryModel::folder_icon(const std::string& path) const {
    return session_.icons().icon(path);
}

library::Progress LibraryModel::progress_of(const std::string& path) const {
    return session_.icons().progress(path);
}

void LibraryModel::refresh_file_icon(const std::string& id) {
    if (node_type(id) != Kind::file) return;
    const state::AppState& store = session_.store();
    const std::string home = file_home(id);
    const bool on = store.is_watched_key(id) || (home != id && store.is_watched_key(home));
    set_icon(id, on ? Icon::watched : Icon::unwatched);
}

void LibraryModel::refresh_folder_icon(const std::string& id) {
    if (node_type(id) != Kind::folder) return;
    const std::optional<std::string> path = node_path(id);
    if (!path) return;
    set_icon(id, folder_icon(*path));
    progress_changed(id);
}

void LibraryModel::refresh_ancestors(const std::string& path) {
    // Each level's walk covers the one below it: walk each folder once.
    FolderIcons::Scope memo(session_.icons());
    std::string current = paths::dirname(path, paths::native);
    std::string previous;  // nothing yet: differs from any non-empty path
    while (!current.empty() && current != previous) {
        const std::string key = state::norm(current);
        if (exists(key)) refresh_folder_icon(key);
        previous = current;
        current = paths::dirname(current, paths::native);
    }
}

void LibraryModel::refresh_all_folder_icons() {
    for (const std::string& id : folder_ids()) refresh_folder_icon(id);
}

void LibraryModel::on_watched_changed(const std::vector<std::string>& keys, const std::string& folder) {
    for (const std::string& key : keys)
        if (exists(key)) refresh_file_icon(key);
    // Rows reached through folder links show the flags of other paths, and a
    // folder link makes a folder count videos not below its path: after a
    // change, every such row and every folder's icon is asked again.
    if (!homes_.empty() || session_.icons().met_links()) {
        for (const auto& [alias, home] : homes_)
            for (const std::string& child : children(alias))
                if (node_type(child) == Kind::file) refresh_file_icon(child);
        FolderIcons::Scope memo(session_.icons());
        refresh_all_folder_icons();
        return;
    }
    if (folder.empty()) {
        for (const std::string& key : keys) refresh_ancestors(key);
        return;
    }
    // Bottom-up, so that each walk covers the folders refreshed before it.
    const std::string top = state::norm(folder);
    std::vector<std::string> order;
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
        std::string id = std::move(todo.back());
        todo.pop_back();
        if (node_type(id) != Kind::folder) continue;
        for (std::string& child : children(id)) todo.push_back(std::move(child));
        order.push_back(std::move(id));
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) refresh_folder_icon(*it);
    refresh_ancestors(folder);
}

void LibraryModel::on_folders_changed(std::vector<std::string> folders, bool lost, bool uncovered_only) {
    if (lost) {
        // The listed folders the events may have missed, checked by their stamps.
        std::unordered_set<std::string> seen(folders.begin(), folders.end());
        for (std::string& path : changed_folders(uncovered_only, session_.icons().coverage())) {
            if (!seen.insert(path).second) continue;
            session_.folder_changed(path);
            folders.push_back(std::move(path));
        }
    }
    for (const std::string& folder : folders) follow(state::norm(folder));
    if (lost) {
        refresh_all_folder_icons();
        return;
    }
    for (const std::string& folder : folders) {
        refresh_folder_icon(state::norm(folder));
        refresh_ancestors(folder);
    }
}

// --- watches

void LibraryModel::watch_rows(const QModelIndex& parent, int first, int last) {
    // The subfolders of a listing are watched in slices once it shows: their
    // own entries are read only when they are listed, and each is watched
    // before that.
    if (parent.isValid()) {
        watch_queue_.emplace_back(id_of(parent), 0);
        // Late enough for the new rows to be painted first.
        if (!watch_timer_->isActive()) watch_timer_->start(WATCH_DELAY_MS);
        return;
    }
    for (int r = first; r <= last; ++r) watch_row(id_of(index(r, 0, parent)));
}

void LibraryModel::watch_row(const std::string& id) {
    if (node_type(id) != Kind::folder) return;
    if (const std::optional<std::string> path = node_path(id)) session_.watch(*path);
}

void LibraryModel::watch_some() {
    constexpr int SLICE = 1000;  // a few milliseconds of the event loop
    int done = 0;
    while (!watch_queue_.empty() && done < SLICE) {
        auto& [parent, next] = watch_queue_.front();
        const QModelIndex at = index_of(parent);
        const int rows = at.isValid() ? rowCount(at) : 0;
        for (; next < rows && done < SLICE; ++next, ++done) watch_row(id_of(index(next, 0, at)));
        if (next >= rows) watch_queue_.pop_front();
    }
    if (!watch_queue_.empty()) watch_timer_->start(0);
}

void LibraryModel::let_go_rows(const QModelIndex& parent, int first, int last) {
    // Rows that move up are not passed over by a slice still to come.
    const std::string parent_key = id_of(parent);
    for (auto& [queued, next] : watch_queue_)
        if (queued == parent_key) next = 0;
    std::vector<std::string> todo;
    for (int r = first; r <= last; ++r) todo.push_back(id_of(index(r, 0, parent)));
    while (!todo.empty()) {
        const std::string id = std::move(todo.back());
        todo.pop_back();
        if (node_type(id) != Kind::folder) continue;
        uncovered_.erase(id);
        if (const std::optional<std::string> path = node_path(id)) session_.let_go(*path);
        homes_.erase(id);
        for (std::string& child : children(id)) todo.push_back(std::move(child));
    }
}

void LibraryModel::set_shown(bool shown) {
    shown_ = shown;
    arm_poll();
}

void LibraryModel::set_poll_interval(int ms) { poll_timer_->setInterval(ms); }

bool LibraryModel::polling() const { return poll_timer_->isActive(); }

void LibraryModel::arm_poll() {
    if (shown_ && !uncovered_.empty()) {
        if (!poll_timer_->isActive()) poll_timer_->start();
    } else {
        poll_timer_->stop();
    }
}

void LibraryModel::poll_uncovered() {
    // One stat per listed folder no watch covers; one that has gained a
    // watch since is left to its events.
    std::vector<std::string> changed;
    for (auto it = uncovered_.begin(); it != uncovered_.end();) {
        const std::optional<std::string> path = node_path(*it);
        if (!path || !loaded(*it) || session_.covers(*path)) {
            it = uncovered_.erase(it);
            continue;
        }
        const auto stamp = stamps_.find(*it);
        if (stamp == stamps_.end() || stamp->second != library::folder_stamp(*path)) changed.push_back(*path);
        ++it;
    }
    arm_poll();
    if (!changed.empty()) session_.announce_found(changed);
}

bool LibraryModel::watch_settled() const { return watch_queue_.empty() && session_.watch_settled(); }
