// What the library tree's rows hold and how they follow the library: folders
// listed when they are opened, listed again and merged when the disk
// changes, icons refreshed when the session changes a flag or a folder, and
// every folder row watched while it exists.
#include <malloc.h>

#include <QTimer>
#include <memory>
#include <string_view>
#include <unordered_map>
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
// What a listed entry costs the GUI thread, its row made and laid out, at
// most (about half of it on a desktop of 2024).
constexpr std::chrono::nanoseconds ROW_COST{1000};
// The same for a row made with the read: its icon and its insertion.
constexpr std::chrono::nanoseconds MADE_ROW_COST{300};
// A read of more entries than this hands its memory back when it is freed.
constexpr std::size_t TRIM_ENTRIES = 4096;

using rows::child_key;

}  // namespace

void LibraryModel::follow_session() {
    watch_timer_->setSingleShot(true);
    connect(watch_timer_, &QTimer::timeout, this, [this] { guarded([&] { watch_some(); }); });
    hang_timer_->setSingleShot(true);
    connect(hang_timer_, &QTimer::timeout, this, [this] { guarded([&] { check_hung(); }); });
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
        for (auto& [id, r] : reading_) {
            r.orphan = true;
            r.next.reset();
        }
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
    // A root whose test came late and found it gone.
    connect(s, &LibrarySession::root_disconnected, this,
            [this](const std::string& path) { set_disconnected(state::norm(path)); });
    connect(s, &LibrarySession::folders_changed, this,
            [this](const std::vector<std::string>& folders, bool lost) {
                on_folders_changed(folders, lost, false);
            });
    connect(s, &LibrarySession::uncovered_may_have_changed, this,
            [this] { on_folders_changed({}, true, true); });
    connect(&session_.icons(), &FolderIcons::known, this,
            [this](const std::vector<std::string>& folders) { guarded([&] { on_counts_known(folders); }); });
}

// --- listing

void LibraryModel::show_roots() {
    session_.check_roots();
    std::vector<std::pair<std::string, std::string>> homes;
    for (const std::string& r : session_.store().roots()) {
        if (session_.is_missing(r)) {
            insert_missing_root(r);
            continue;
        }
        const std::string key = state::norm(r);
        if (exists(key)) continue;
        Batch row;
        row.add_folder(key, paths::display_name(r, paths::native), folder_icon(r), r);
        append_rows({}, std::move(row));
        homes.emplace_back(key, r);
    }
    resolve_homes(homes);
}

void LibraryModel::insert_root(const std::string& path) {
    const std::string key = state::norm(path);
    if (exists(key)) return;
    Batch row;
    row.add_folder(key, paths::display_name(path, paths::native), folder_icon(path), path);
    append_rows({}, std::move(row));
    resolve_homes({{key, path}});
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
    set_connected(key, folder_icon(path));
    resolve_homes({{key, path}});
    return true;
}

void LibraryModel::resolve_homes(const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    // Each row's home is found again when it is listed: this one only
    // stands until then.
    const auto note = [this](const std::vector<std::pair<std::string, std::string>>& rows,
                             const std::vector<std::string>& homes) {
        for (std::size_t i = 0; i < rows.size() && i < homes.size(); ++i) {
            const std::string& id = rows[i].first;
            if (node_type(id) != Kind::folder || !parent_id(id).empty() || loaded(id) || reading(id))
                continue;
            if (homes[i] != id)
                homes_[id] = homes[i];
            else
                homes_.erase(id);
        }
    };
    std::optional<std::vector<std::string>> now = disk::run(
        this,
        [rows, roots = session_.store().roots()](const disk::Cancel&) {
            library::Homes homes(roots);
            std::vector<std::string> out;
            out.reserve(rows.size());
            for (const auto& [id, path] : rows) out.push_back(homes.key_of(path));
            return out;
        },
        [note, rows](const std::vector<std::string>& homes) { note(rows, homes); });
    if (now) note(rows, *now);
}

void LibraryModel::list(const std::string& id) {
    if (loaded(id) || node_type(id) == Kind::missing) return;
    const std::optional<std::string> found = node_path(id);
    if (!found) return;
    if (const auto out = reading_.find(id); out != reading_.end()) {
        const Reading& r = out->second;
        if ((r.need == Need::first && !r.orphan && !r.next) || r.next == Need::first)
            return;  // asked already
    }
    // Watched before it is read, so that no change after the reading is missed.
    if (!session_.watch(*found)) {
        uncovered_.insert(id);
        arm_poll();
    }
    read(id, Need::first);
}

bool LibraryModel::reading(std::string_view id) const {
    return !reading_.empty() && reading_.find(std::string(id)) != reading_.end();
}

bool LibraryModel::not_responding(std::string_view id) const {
    return !hung_.empty() && hung_.count(std::string(id)) != 0;
}

LibraryModel::Ask LibraryModel::ask_of(const std::string& id, const std::string& path, Need need) const {
    Ask ask;
    ask.need = need;
    ask.path = path;
    if (need == Need::check) return ask;
    ask.top = parent_id(id).empty();
    ask.home = home_of(id);
    ask.roots = session_.store().roots();
    ask.id = id;
    if (need == Need::first) return ask;
    ask.old = std::make_shared<const std::vector<std::pair<std::string, bool>>>(child_kinds(id));
    // The listed subfolders, whose stamps tell whether they were made again.
    for (const auto& [key, name] : listed_subfolders(id)) {
        const auto it = stamps_.find(key);
        if (it != stamps_.end() && it->second) ask.subs.push_back(name);
    }
    return ask;
}

LibraryModel::Read LibraryModel::read_disk(const Ask& ask, library::StatusMemo* memo) {
    Read r;
    if (ask.need == Need::check) {
        r.exists = library::is_existing_dir(ask.path);
        return r;
    }
    library::Homes homes(ask.roots);
    r = read_folder(ask.path, ask.top ? homes.key_of(ask.path) : ask.home, homes, memo);
    if (!r.listing.ok) {
        r.exists = library::is_existing_dir(ask.path);
        return r;
    }
    for (const std::string& sub : ask.subs)
        r.sub_stamps.emplace_back(sub, library::folder_stamp(paths::join(ask.path, sub, paths::native)));
    if (ask.old) compare_rows(ask, r);
    if (ask.need == Need::first) {
        r.rows = batch_of(ask.id, ask.path, r);
        r.rows_path = ask.path;
    }
    return r;
}

void LibraryModel::read(const std::string& id, Need need) {
    const std::optional<std::string> path = node_path(id);
    if (!path) return;
    if (const auto out = reading_.find(id); out != reading_.end()) {
        // One read of a folder at a time: the next one starts when it answers.
        std::optional<Need>& next = out->second.next;
        if (!next || need == Need::first || (need == Need::follow && next != Need::first) ||
            (need == Need::relist && next == Need::check))
            next = need;
        if (need == Need::first) emit dataChanged(index_of(id + DUMMY_SUFFIX), index_of(id + DUMMY_SUFFIX));
        return;
    }
    // The copies a read takes (a relisting's: every row's key) count in the
    // budget of this pass.
    if (need == Need::relist || need == Need::follow) disk::detail::budget_left();
    Ask ask = ask_of(id, *path, need);
    if (need == Need::relist || need == Need::follow) emit relisted(id);
    Reading& r = reading_[id];
    r.need = need;
    r.path = *path;
    std::optional<Read> now = disk::run(
        this, [ask = std::move(ask)](const disk::Cancel&) { return read_disk(ask, nullptr); },
        [this, id](Read got) { take(id, std::move(got)); }, &r.job);
    if (now) {
        // Rows that would take this turn of the event loop past its budget
        // are made at the next one.
        const std::size_t entries = now->listing.folders.size() + now->listing.files.size();
        const std::chrono::nanoseconds cost = now->rows ? MADE_ROW_COST : ROW_COST;
        if (need != Need::check && cost * entries > disk::detail::budget_left()) {
            QTimer::singleShot(0, this, [this, id, got = std::move(*now)]() mutable {
                guarded([&] { take(id, std::move(got)); });
            });
            if (need == Need::first)
                emit dataChanged(index_of(id + DUMMY_SUFFIX), index_of(id + DUMMY_SUFFIX));
            return;
        }
        reading_.erase(id);
        apply(id, need, *now);
        let_go_of(std::move(*now));
        return;
    }
    if (!hang_timer_->isActive())
        hang_timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(disk::NOT_RESPONDING));
    if (need == Need::first) emit dataChanged(index_of(id + DUMMY_SUFFIX), index_of(id + DUMMY_SUFFIX));
}

void LibraryModel::take(const std::string& id, Read got) {
    const auto it = reading_.find(id);
    if (it == reading_.end()) return;
    Reading done = std::move(it->second);
    reading_.erase(it);
    if (hung_.count(id) != 0) set_hung(id, done.path, false);
    // Asked again meanwhile, or its row gone: the answer is of no use.
    if (done.next) {
        const Need need = *done.next;
        if (node_type(id) != Kind::folder) return;
        if (need == Need::first ? !loaded(id) : need == Need::check || loaded(id)) read(id, need);
        return;
    }
    if (done.orphan) return;
    apply(id, done.need, got);
    let_go_of(std::move(got));
}

void LibraryModel::let_go_of(Read&& read) {
    if (read.listing.folders.size() + read.listing.files.size() < TRIM_ENTRIES) return;
    // Its strings were made on a pool thread, in that thread's arena, which
    // keeps them once freed unless told.
    auto gone = std::make_shared<Read>(std::move(read));
    disk::detail::post([gone]() mutable {
        gone.reset();
        ::malloc_trim(0);
    });
}

void LibraryModel::apply(const std::string& id, Need need, Read& got) {
    if (node_type(id) != Kind::folder) return;
    const std::optional<std::string> path = node_path(id);
    if (!path) return;
    if (need == Need::check) {
        // A folder that is gone (or a link that leads nowhere now) leaves its
        // parent's listing.
        const std::string parent = parent_id(id);
        if (!got.exists && !parent.empty() && loaded(parent)) relist(parent);
        return;
    }
    // A listing made since, or before, the one asked for is left as it is.
    if ((need == Need::first) == loaded(id)) return;
    if (parent_id(id).empty()) {
        if (got.home != id)
            homes_[id] = got.home;
        else
            homes_.erase(id);
    } else if (got.home != home_of(id)) {
        // Its home changed meanwhile: so may have those of its links.
        read(id, need);
        return;
    }
    if (need == Need::first)
        apply_listing(id, *path, got, got.rows && got.rows_path == *path ? &*got.rows : nullptr);
    else
        apply_relisting(id, *path, need, got);
}

void LibraryModel::apply_listing(const std::string& id, const std::string& path, const Read& got,
                                 Batch* made) {
    stamps_[id] = got.stamp;
    remove_children(id);
    if (!got.listing.ok) {
        set_loaded(id);
        emit status(QStringLiteral("Cannot read folder: ") + to_qstring(got.listing.error));
        emit listed(id);
        return;
    }
    // A name whose key is already anywhere in the tree is left out there: a
    // path appears once, where it was inserted first.
    if (made != nullptr) {
        note_homes(id, path, entries_of(got));
        dress(*made, id, path);
        append_rows(id, std::move(*made));
    } else {
        append_rows(id, rows_of(id, path, entries_of(got)));
    }
    set_loaded(id);
    emit listed(id);
}

LibraryModel::Read LibraryModel::read_folder(const std::string& path, const std::string& home,
                                             library::Homes& homes, library::StatusMemo* memo) {
    Read read;
    read.stamp = library::folder_stamp(path);
    read.listing = library::list_folder(path, memo);
    read.home = home;
    std::string key;
    read.link_homes.reserve(read.listing.links.size());
    for (const std::string& name : read.listing.links) {
        child_key(key, home, home, name);
        read.link_homes.push_back(homes.key_of(key));
    }
    return read;
}

void LibraryModel::show_listing(const std::string& id, const std::string& path, const Read& read) {
    if (read.home == home_of(id)) {
        apply_listing(id, path, read);
        return;
    }
    // Its home moved since it was read: so may have those of its links.
    Read again = read;
    again.home = home_of(id);
    again.link_homes.clear();
    library::Homes homes(session_.store().roots());
    std::string key;
    for (const std::string& name : again.listing.links) {
        child_key(key, again.home, again.home, name);
        again.link_homes.push_back(homes.key_of(key));
    }
    apply_listing(id, path, again);
}

void LibraryModel::check_hung() {
    using namespace std::chrono;
    steady_clock::duration next = steady_clock::duration::max();
    std::vector<std::pair<std::string, std::string>> now_hung;
    for (const auto& [id, r] : reading_) {
        const steady_clock::duration age = r.job.age();
        if (age >= disk::NOT_RESPONDING) {
            if (hung_.count(id) == 0) now_hung.emplace_back(id, r.path);
        } else {
            next = std::min(next, steady_clock::duration(disk::NOT_RESPONDING) - age);
        }
    }
    for (const auto& [id, path] : now_hung) set_hung(id, path, true);
    if (next != steady_clock::duration::max())
        hang_timer_->start(static_cast<int>(duration_cast<milliseconds>(next).count()) + 1);
}

void LibraryModel::set_hung(const std::string& id, const std::string& path, bool hung) {
    if (hung ? !hung_.insert(id).second : hung_.erase(id) == 0) return;
    session_.set_not_responding(path, hung);
    const QModelIndex at = index_of(id);
    if (at.isValid()) emit dataChanged(at, at, {Qt::DisplayRole, Qt::AccessibleTextRole, Qt::ForegroundRole});
}

std::vector<LibraryModel::Entry> LibraryModel::entries_of(const Read& read) {
    const library::FolderListing& listing = read.listing;
    std::vector<Entry> entries;
    entries.reserve(listing.folders.size() + listing.files.size());
    std::size_t link = 0;  // the links come in the folders' order
    for (const std::string& name : listing.folders) {
        const bool is_link = link < listing.links.size() && listing.links[link] == name;
        const std::string* home = is_link && link < read.link_homes.size() ? &read.link_homes[link] : nullptr;
        if (is_link) ++link;
        entries.push_back({&name, false, home});
    }
    for (const std::string& name : listing.files) entries.push_back({&name, true});
    return entries;
}

// --- homes: a row reached through a folder link shows the flags of the
// real place of its videos (see library::Homes), so that a mark shows on
// every path to the same file and the folders' icons and counts, which
// count each real folder once, agree with the rows under them. The homes
// of links are found off the GUI thread, with the listing.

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
                              const std::vector<Entry>& entries) {
    // Below a folder reached through a link, each entry's home follows its
    // folder's; a link is followed to its own.
    const std::string home = home_of(id);
    const bool aliased = home != id;
    std::string key;
    for (const Entry& e : entries) {
        if (e.file) continue;
        child_key(key, id, path, *e.name);
        rows::note_entry_home(homes_, key, home, aliased, *e.name, e.link_home);
    }
}

LibraryModel::Batch LibraryModel::rows_of(const std::string& id, const std::string& path,
                                          const std::vector<Entry>& entries) {
    Batch rows;
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += id.size() + 1 + e.name->size();
    rows.reserve(entries.size(), bytes);

    const state::AppState& store = session_.store();
    // Only watching folders have an icon: their keys, once for the whole listing.
    std::unordered_set<std::string> watching;
    for (const std::string& w : store.watching()) watching.insert(state::norm(w));

    note_homes(id, path, entries);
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

LibraryModel::Batch LibraryModel::batch_of(const std::string& id, const std::string& path, const Read& read) {
    const std::vector<Entry> entries = entries_of(read);
    Batch rows;
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += id.size() + 1 + e.name->size();
    rows.reserve(entries.size(), bytes);
    std::string key;
    for (const Entry& e : entries) {
        child_key(key, id, path, *e.name);
        if (e.file)
            rows.add_file(key, *e.name, Icon::unwatched);
        else
            rows.add_folder(key, *e.name, Icon::none);
    }
    return rows;
}

void LibraryModel::dress(Batch& rows, const std::string& id, const std::string& path) {
    // As rows_of gives them.
    const state::AppState& store = session_.store();
    std::unordered_set<std::string> watching;
    for (const std::string& w : store.watching()) watching.insert(state::norm(w));
    const std::string home = home_of(id);
    const bool aliased = home != id;
    std::string home_key, name;
    for (Batch::Row& r : rows.rows_) {
        const std::string_view key(rows.bytes_.data() + r.id, r.id_len);
        const std::string_view text(rows.bytes_.data() + r.text, r.text_len);
        if (r.kind == Kind::file) {
            if (aliased) {
                name.assign(text);
                child_key(home_key, home, home, name);
            }
            const bool on = store.is_watched_key(key) || (aliased && store.is_watched_key(home_key));
            r.icon = on ? Icon::watched : Icon::unwatched;
        } else if (!watching.empty() && watching.count(std::string(key)) != 0) {
            name.assign(text);
            r.icon = session_.icons().watching_icon(paths::join(path, name, paths::native));
        }
    }
}

bool LibraryModel::relist(const std::string& id) {
    if (!loaded(id) || node_type(id) != Kind::folder) return false;
    read(id, Need::relist);
    return true;
}

void LibraryModel::apply_relisting(const std::string& id, const std::string& path, Need need, Read& got) {
    if (need == Need::follow && !got.listing.ok && !got.exists) {
        // A folder that is gone (or a link that leads nowhere now) leaves its
        // parent's listing; its own rows go with it.
        const std::string parent = parent_id(id);
        if (!parent.empty() && loaded(parent)) {
            relist(parent);
            if (!exists(id) || !loaded(id)) return;
        }
    }
    stamps_[id] = got.stamp;
    if (!got.listing.ok) {
        // Gone, or no longer readable: nothing in it can be shown. A folder
        // that is gone leaves its parent's listing too; one that stays says why.
        remove_children(id);
        if (got.exists) emit status(QStringLiteral("Cannot read folder: ") + to_qstring(got.listing.error));
        emit listed(id);
        return;
    }
    // Compared with the rows off the GUI thread, and they have not changed since.
    if (got.compared && got.compared->old && same_children(id, *got.compared->old))
        merge_compared(id, path, got);
    else
        merge_rows(id, path, got);
    // A folder that has lost its watch (made again, or events lost) is
    // checked by its stamp until it has one again.
    if (!session_.covers(path) && uncovered_.insert(id).second) arm_poll();
    emit listed(id);
}

void LibraryModel::compare_rows(const Ask& ask, Read& read) {
    // As merge_rows does it, but against the rows as they were when the read
    // began; which of the new entries are shown elsewhere is left to the GUI
    // thread (a row of the folder never is).
    Read::Compared c;
    c.old = ask.old;
    const std::vector<Entry> entries = entries_of(read);
    c.want.reserve(entries.size());
    c.keys.reserve(entries.size());  // never moved: place looks into them
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(entries.size());
    std::string key;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        child_key(key, ask.id, ask.path, *entries[i].name);
        c.keys.push_back(key);
        if (!place.emplace(c.keys.back(), c.want.size()).second) {
            c.keys.pop_back();
            continue;
        }
        c.want.push_back(static_cast<std::uint32_t>(i));
    }
    c.kept.assign(c.want.size(), false);
    std::size_t last = 0;
    const std::vector<std::pair<std::string, bool>>& old = *ask.old;
    for (std::size_t j = 0; j < old.size(); ++j) {
        const auto it = place.find(old[j].first);
        if (it != place.end() && entries[c.want[it->second]].file == old[j].second && it->second >= last) {
            c.kept[it->second] = true;
            last = it->second + 1;
            continue;
        }
        c.gone.push_back(static_cast<std::uint32_t>(j));
    }
    c.sub_at.reserve(read.sub_stamps.size());
    for (const auto& [name, stamp] : read.sub_stamps) {
        child_key(key, ask.id, ask.path, name);
        const auto it = place.find(key);
        c.sub_at.push_back(it != place.end() ? it->second : std::string::npos);
    }
    read.compared = std::move(c);
}

void LibraryModel::merge_compared(const std::string& id, const std::string& path, const Read& got) {
    const Read::Compared& c = *got.compared;
    const std::vector<Entry> entries = entries_of(got);
    const auto entry = [&](std::size_t i) -> const Entry& { return entries[c.want[i]]; };
    for (const std::uint32_t j : c.gone) remove((*c.old)[j].first);

    // The homes of the folders that stayed, as note_homes finds them.
    const std::string home = home_of(id);
    const bool aliased = home != id;
    if (!homes_.empty() || aliased || !got.listing.links.empty())
        for (std::size_t i = 0; i < c.want.size(); ++i)
            if (c.kept[i] && !entry(i).file)
                rows::note_entry_home(homes_, c.keys[i], home, aliased, *entry(i).name, entry(i).link_home);

    std::size_t row = 0;
    std::vector<Entry> run;
    const auto flush = [&] {
        if (run.empty()) return;
        const std::size_t n = run.size();
        insert_rows(id, row, rows_of(id, path, run));
        row += n;
        run.clear();
    };
    for (std::size_t i = 0; i < c.want.size(); ++i) {
        if (c.kept[i]) {
            flush();
            ++row;
        } else if (!shown_elsewhere(c.keys[i], id)) {
            run.push_back(entry(i));
        }
    }
    flush();
    if (homes_.count(id) != 0)
        for (std::size_t i = 0; i < c.want.size(); ++i)
            if (c.kept[i] && entry(i).file) refresh_file_icon(c.keys[i]);

    for (std::size_t k = 0; k < got.sub_stamps.size() && k < c.sub_at.size(); ++k) {
        const std::size_t at = c.sub_at[k];
        if (at == std::string::npos || !c.kept[at] || entry(at).file || !loaded(c.keys[at])) continue;
        const auto it = stamps_.find(c.keys[at]);
        if (it == stamps_.end() || !it->second) continue;
        const std::optional<library::FolderStamp>& now = got.sub_stamps[k].second;
        if (!now || *now == *it->second) continue;
        const std::string sub = paths::join(path, got.sub_stamps[k].first, paths::native);
        if (now->dev != it->second->dev || now->ino != it->second->ino) session_.folder_made_again(sub);
        relist(c.keys[at]);
    }
}

void LibraryModel::merge_rows(const std::string& id, const std::string& path, const Read& got) {
    // What the listing shows now, in its order, by key; rows shown elsewhere
    // in the tree stay out as in a first listing.
    struct Want {
        Entry entry;
        std::string key;
    };
    std::vector<Want> want;
    std::unordered_map<std::string, std::size_t> place;
    std::string key;
    for (const Entry& e : entries_of(got)) {
        child_key(key, id, path, *e.name);
        if (shown_elsewhere(key, id)) continue;
        if (!place.emplace(key, want.size()).second) continue;
        want.push_back({e, key});
    }

    // Rows that stay keep everything (open, selected, listed below); the
    // others go, and so does a row the new order would have to move.
    std::vector<bool> kept(want.size(), false);
    std::size_t last = 0;
    std::vector<Entry> stayed;  // folders, whose homes may have changed
    for (const auto& [child, file] : child_kinds(id)) {
        const auto it = place.find(child);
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
    // folder (a new inode; a reused one loses its watch by an event). Its
    // stamp now came with the listing; one listed since was not asked about.
    for (const auto& [name, now] : got.sub_stamps) {
        child_key(key, id, path, name);
        const auto at = place.find(key);
        if (at == place.end() || !kept[at->second] || want[at->second].entry.file || !loaded(key)) continue;
        const auto it = stamps_.find(key);
        if (it == stamps_.end() || !it->second) continue;
        if (!now || *now == *it->second) continue;
        const std::string sub = paths::join(path, name, paths::native);
        if (now->dev != it->second->dev || now->ino != it->second->ino) session_.folder_made_again(sub);
        relist(key);
    }
}

void LibraryModel::follow(const std::string& id) {
    if (node_type(id) != Kind::folder) return;
    // A folder that is gone (or a link that leads nowhere now) leaves its
    // parent's listing: the read tells, with the listing of a listed one.
    if (loaded(id)) {
        read(id, Need::follow);
        return;
    }
    const std::string parent = parent_id(id);
    if (!parent.empty() && loaded(parent)) read(id, Need::check);
}

void LibraryModel::changed_folders(bool uncovered_only, const library::WatchCoverage* coverage,
                                   std::function<void(std::vector<std::string>)> done) {
    if (changed_job_.pending()) {
        // One test at a time; what is asked meanwhile is tested after it.
        if (!changed_next_)
            changed_next_ = ChangedAsk{uncovered_only, {}};
        else
            changed_next_->uncovered_only = changed_next_->uncovered_only && uncovered_only;
        changed_next_->done.push_back(std::move(done));
        return;
    }
    struct Probe {
        std::string path;
        bool listed;
        bool stamped;  // a stamp was taken when it was listed (none when it could not be)
        std::optional<library::FolderStamp> stamp;
    };
    std::vector<Probe> probes;
    for (const std::string& id : folder_ids()) {
        std::optional<std::string> path = node_path(id);
        if (!path || (uncovered_only && coverage != nullptr && coverage->covers(*path))) continue;
        const auto it = loaded(id) ? stamps_.find(id) : stamps_.end();
        probes.push_back({std::move(*path), loaded(id), it != stamps_.end(),
                          it != stamps_.end() ? it->second : std::nullopt});
    }
    const auto finish = [this, coverage, done = std::move(done)](std::vector<std::string> found) {
        done(std::move(found));
        if (!changed_next_) return;
        ChangedAsk next = std::move(*changed_next_);
        changed_next_.reset();
        changed_folders(next.uncovered_only, coverage,
                        [all = std::move(next.done)](const std::vector<std::string>& f) {
                            for (const auto& d : all) d(f);
                        });
    };
    std::optional<std::vector<std::string>> now = disk::run(
        this,
        [probes = std::move(probes)](const disk::Cancel& cancel) {
            std::vector<std::string> out;
            for (const Probe& p : probes) {
                if (cancel.cancelled()) break;
                const bool changed = !p.listed ? !library::is_existing_dir(p.path)
                                               : !p.stamped || p.stamp != library::folder_stamp(p.path);
                if (changed) out.push_back(p.path);
            }
            return out;
        },
        [finish](std::vector<std::string> found) { finish(std::move(found)); }, &changed_job_);
    if (now) finish(std::move(*now));
}

void LibraryModel::show_matches(const std::vector<std::string>& matches, const QString& no_match) {
    remove_children({});
    Batch rows;
    if (matches.empty()) {
        rows.add_info(INFO_ID, no_match);
        append_rows({}, std::move(rows));
        return;
    }
    std::vector<std::pair<std::string, std::string>> homes;
    for (const std::string& path : matches) {
        std::string key = state::norm(path);
        rows.add_folder(key, library::search_label(path), folder_icon(path), path);
        homes.emplace_back(std::move(key), path);
    }
    append_rows({}, std::move(rows));
    resolve_homes(homes);
}

void LibraryModel::clear_rows() { clear(); }

// --- icons

LibraryModel::Icon LibraryModel::folder_icon(const std::string& path) const {
    return session_.icons().icon(path);
}

std::optional<library::Progress> LibraryModel::progress_of(const std::string& path) const {
    return session_.icons().progress(path);
}

bool LibraryModel::unreadable(const std::string& path) const { return session_.icons().unreadable(path); }

void LibraryModel::on_counts_known(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) refresh_folder_icon(state::norm(f));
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
        changed_folders(uncovered_only, session_.icons().coverage(),
                        [this, folders = std::move(folders)](std::vector<std::string> found) {
                            on_changed_found(folders, std::move(found));
                        });
        return;
    }
    for (const std::string& folder : folders) follow(state::norm(folder));
    for (const std::string& folder : folders) {
        refresh_folder_icon(state::norm(folder));
        refresh_ancestors(folder);
    }
}

void LibraryModel::on_changed_found(const std::vector<std::string>& folders, std::vector<std::string> found) {
    // Late, outside the announcement's scope: the refreshes share their walks again.
    LibrarySession::Scope memo(session_);
    std::vector<std::string> all = folders;
    std::unordered_set<std::string> seen(all.begin(), all.end());
    for (std::string& path : found) {
        if (!seen.insert(path).second) continue;
        session_.folder_changed(path);
        all.push_back(std::move(path));
    }
    for (const std::string& folder : all) follow(state::norm(folder));
    refresh_all_folder_icons();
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
        // A read of it still out answers for nothing now.
        if (const auto r = reading_.find(id); r != reading_.end()) {
            r->second.orphan = true;
            r->second.next.reset();
        }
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
    // One stat per listed folder no watch covers, off the GUI thread, and
    // one at a time for each (a folder whose stat hangs is not asked again
    // until it answers); one that has gained a watch since is left to its
    // events, one being read gets its stamp with the read.
    const auto differs = [this](const std::string& id, const std::optional<library::FolderStamp>& now) {
        const auto stamp = stamps_.find(id);
        return stamp == stamps_.end() || stamp->second != now;
    };
    std::vector<std::string> changed;
    for (auto it = uncovered_.begin(); it != uncovered_.end();) {
        const std::string id = *it;
        const std::optional<std::string> path = node_path(id);
        if (!path || !loaded(id) || session_.covers(*path)) {
            it = uncovered_.erase(it);
            continue;
        }
        ++it;
        if (reading(id) || polls_[id].pending()) continue;
        std::optional<std::optional<library::FolderStamp>> now = disk::run(
            this, [p = *path](const disk::Cancel&) { return library::folder_stamp(p); },
            [this, id, p = *path, differs](std::optional<library::FolderStamp> stamp) {
                polls_.erase(id);
                if (uncovered_.count(id) == 0 || reading(id) || node_path(id) != p) return;
                if (differs(id, stamp)) session_.announce_found({p});
            },
            &polls_[id]);
        if (!now) continue;
        polls_.erase(id);
        if (differs(id, *now)) changed.push_back(*path);
    }
    arm_poll();
    if (!changed.empty()) session_.announce_found(changed);
}

bool LibraryModel::watch_settled() const {
    return watch_queue_.empty() && reading_.empty() && polls_.empty() && !changed_job_.pending() &&
           session_.watch_settled();
}
