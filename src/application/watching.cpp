// The library kept true as the disk changes: the folder watcher on the event
// loop, the tree's folder rows watched while they exist, bursts of changes
// gathered into one relisting per folder, and the stamps of what the watcher
// cannot cover checked when the window is activated.
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#ifdef _WIN32
#include <windows.h>

#include <QWinEventNotifier>
#endif

#include "app.h"
#include "guarded.h"
#include "library_view.h"
#include "paths.h"
#include "recent_panel.h"

namespace {
constexpr int WATCH_DELAY_MS = 20;
}

void MediaPlayerApp::_start_watching() {
    watcher_ = std::make_unique<library::FolderWatcher>();
    folder_icons.set_coverage(watcher_.get());
    folder_icons.on_known = [this](const std::string& folder) { watch_folder(folder); };
    recent_panel_->on_episode_folder = [this](const std::string& folder) {
        // A folder that is not there would only add checks at every activation.
        if (library::is_existing_dir(folder)) watch_folder(folder);
    };
    if (watcher_->descriptor() >= 0) {
        watch_notifier_ = new QSocketNotifier(watcher_->descriptor(), QSocketNotifier::Read, this);
        connect(watch_notifier_, &QSocketNotifier::activated, this,
                [this] { guarded([&] { _read_folder_events(); }); });
    }
    watch_timer_ = new QTimer(this);
    watch_timer_->setSingleShot(true);
    connect(watch_timer_, &QTimer::timeout, this, [this] { guarded([&] { _watch_some(); }); });
    tree_->on_listing = [this](const std::string& path) { _before_listing(path); };
    relist_timer_ = new QTimer(this);
    relist_timer_->setSingleShot(true);
    connect(relist_timer_, &QTimer::timeout, this, [this] { guarded([&] { _flush_folder_changes(); }); });

    LibraryModel* model = &tree_->tree_model();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                guarded([&] { _watch_rows(parent, first, last); });
            });
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) {
                guarded([&] { _unwatch_rows(parent, first, last); });
            });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { guarded([&] { _unwatch_tree(); }); });
}

bool MediaPlayerApp::watch_folder(const std::string& path) {
    known_watched_.insert(path);
    return _watch(path);
}

bool MediaPlayerApp::_watch(const std::string& path) {
    const bool covered = watcher_->watch(path);
    if (!covered) uncovered_.insert(path);
#ifdef _WIN32
    void* handle = watcher_->handle_of(path);
    if (handle != nullptr && win_notifiers_.count(path) == 0) {
        auto* n = new QWinEventNotifier(static_cast<HANDLE>(handle), this);
        connect(n, &QWinEventNotifier::activated, this, [this] { guarded([&] { _read_folder_events(); }); });
        win_notifiers_[path] = n;
    }
#endif
    return covered;
}

void MediaPlayerApp::_unwatch(const std::string& path) {
    watcher_->unwatch(path);
#ifdef _WIN32
    _sync_win_notifiers();
#endif
}

bool MediaPlayerApp::watch_settled() const {
    if (!pending_.empty() || pending_lost_ || relist_timer_->isActive() || !watch_queue_.empty())
        return false;
    // Whatever has come is read at the next turn of the loop.
    return !watcher_->waiting();
}

void MediaPlayerApp::_watch_rows(const QModelIndex& parent, int first, int last) {
    const LibraryModel& model = tree_->tree_model();
    // The subfolders of a listing are watched in slices once it shows: their
    // own entries are read only when they are listed, and each is watched
    // before that (_before_listing).
    if (parent.isValid()) {
        watch_queue_.emplace_back(model.id_of(parent), 0);
        // Late enough for the new rows to be painted first.
        if (!watch_timer_->isActive()) watch_timer_->start(WATCH_DELAY_MS);
        return;
    }
    for (int r = first; r <= last; ++r) _watch_row(model.id_of(model.index(r, 0, parent)));
}

void MediaPlayerApp::_watch_row(const std::string& id) {
    const LibraryModel& model = tree_->tree_model();
    if (model.node_type(id) != LibraryModel::Kind::folder) return;
    if (const std::optional<std::string> path = model.node_path(id)) _watch(*path);
}

void MediaPlayerApp::_watch_some() {
    constexpr int SLICE = 1000;  // a few milliseconds of the event loop
    const LibraryModel& model = tree_->tree_model();
    int done = 0;
    while (!watch_queue_.empty() && done < SLICE) {
        auto& [parent, next] = watch_queue_.front();
        const QModelIndex at = model.index_of(parent);
        const int rows = at.isValid() ? model.rowCount(at) : 0;
        for (; next < rows && done < SLICE; ++next, ++done) _watch_row(model.id_of(model.index(next, 0, at)));
        if (next >= rows) watch_queue_.pop_front();
    }
    if (!watch_queue_.empty()) watch_timer_->start(0);
}

void MediaPlayerApp::_before_listing(const std::string& path) {
    // Watched before it is read, so that no change after the reading is missed.
    _watch(path);
}

void MediaPlayerApp::_unwatch_rows(const QModelIndex& parent, int first, int last) {
    const LibraryModel& model = tree_->tree_model();
    // Rows that move up are not passed over by a slice still to come.
    const std::string parent_id = model.id_of(parent);
    for (auto& [queued, next] : watch_queue_)
        if (queued == parent_id) next = 0;
    std::vector<std::string> todo;
    for (int r = first; r <= last; ++r) todo.push_back(model.id_of(model.index(r, 0, parent)));
    while (!todo.empty()) {
        const std::string id = std::move(todo.back());
        todo.pop_back();
        if (model.node_type(id) != LibraryModel::Kind::folder) continue;
        if (const std::optional<std::string> path = model.node_path(id)) _let_go(*path);
        for (std::string& child : model.children(id)) todo.push_back(std::move(child));
    }
}

void MediaPlayerApp::_unwatch_tree() {
    for (const std::string& path : watcher_->watched())
        if (known_watched_.count(path) == 0) _unwatch(path);
    std::erase_if(uncovered_, [this](const std::string& path) { return known_watched_.count(path) == 0; });
    watch_queue_.clear();
}

void MediaPlayerApp::_let_go(const std::string& path) {
    if (known_watched_.count(path) != 0) return;
    uncovered_.erase(path);
    _unwatch(path);
}

void MediaPlayerApp::_read_folder_events() {
    library::FolderWatcher::Changes changes = watcher_->read();
    if (changes.lost) pending_lost_ = true;
    for (std::string& folder : changes.folders)
        if (pending_set_.insert(folder).second) pending_.push_back(std::move(folder));
#ifdef _WIN32
    _sync_win_notifiers();
#endif
    // The first change of a burst arms the timer; the rest wait with it.
    if ((pending_lost_ || !pending_.empty()) && !relist_timer_->isActive())
        relist_timer_->start(relist_interval_ms_);
}

void MediaPlayerApp::_flush_folder_changes() {
    std::vector<std::string> folders;
    folders.swap(pending_);
    pending_set_.clear();
    const bool lost = pending_lost_;
    pending_lost_ = false;
    if (lost) {
        // Anything may have changed: the counts are checked again, and the
        // listed folders by their stamps.
        folder_icons.recheck_all();
        std::unordered_set<std::string> seen(folders.begin(), folders.end());
        for (std::string& path : tree_->changed_folders(false, *watcher_))
            if (seen.insert(path).second) folders.push_back(std::move(path));
    }
    _on_folders_changed(folders, lost);
    if (lost) watcher_->lost_handled();
}

void MediaPlayerApp::_on_folder_changed(const std::string& folder) { _on_folders_changed({folder}, false); }

void MediaPlayerApp::_watch_missing_parents() {
    missing_parents_.clear();
    if (!watcher_) return;
    for (const std::string& parent : missing_root_parents()) {
        _watch(parent);
        missing_parents_.insert(state::norm(parent));
    }
}

void MediaPlayerApp::_on_folders_changed(const std::vector<std::string>& folders, bool every_icon) {
    if (folders.empty() && !every_icon) return;
    if (!missing_roots_.empty() &&
        (every_icon || std::any_of(folders.begin(), folders.end(), [this](const std::string& f) {
             return missing_parents_.count(state::norm(f)) != 0;
         })))
        _recheck_missing_roots();
    StatusMemoScope memo(*this);
    // The counts go first, so that the rows made below count afresh.
    for (const std::string& folder : folders) folder_icons.folder_changed(folder);
    for (const std::string& folder : folders) {
        // Gone and back under the same name: the old watch went with the old folder.
        if (!watcher_->lost_pending() && !watcher_->covers(folder) &&
            (known_watched_.count(folder) != 0 ||
             tree_->tree_model().node_type(state::norm(folder)) == LibraryModel::Kind::folder))
            _watch(folder);
        tree_->follow(state::norm(folder));
    }
    if (every_icon) {
        tree_->refresh_all_folder_icons();
    } else {
        for (const std::string& folder : folders) {
            tree_->_refresh_folder_icon(state::norm(folder));
            tree_->_refresh_ancestors(folder);
        }
    }
    if (every_icon || _near_watching(folders)) recent_panel_->_refresh_folders();
    // A Next button follows an episode copied in beside a recent one.
    if (every_icon || _holds_recent(folders)) recent_panel_->_refresh_episodes();
}

bool MediaPlayerApp::_holds_recent(const std::vector<std::string>& folders) const {
    std::unordered_set<std::string> keys;
    for (const std::string& f : folders) keys.insert(state::norm(f));
    for (const std::string& r : state_store_.recent())
        if (keys.count(state::norm(paths::dirname(r, paths::native))) != 0) return true;
    return false;
}

bool MediaPlayerApp::_near_watching(const std::vector<std::string>& folders) const {
    // The Shows & Seasons rows change only when a change lies at or below a
    // watching folder, or in the folder that holds one (which may take it away).
    const char sep = paths::separator(paths::native);
    const auto below = [sep](const std::string& inner, const std::string& outer) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               (outer.back() == sep || inner[outer.size()] == sep);
    };
    const std::unordered_set<std::string>& watching = state_store_.watching_keys();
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

void MediaPlayerApp::_check_uncovered() {
    if (watcher_->live() && uncovered_.empty()) return;
    _on_folders_changed(tree_->changed_folders(true, *watcher_), true);
}

#ifdef _WIN32
void MediaPlayerApp::_sync_win_notifiers() {
    // A notifier goes with its folder's watch.
    for (auto it = win_notifiers_.begin(); it != win_notifiers_.end();) {
        if (watcher_->handle_of(it->first) == nullptr) {
            delete it->second;
            it = win_notifiers_.erase(it);
        } else {
            ++it;
        }
    }
}
#endif
