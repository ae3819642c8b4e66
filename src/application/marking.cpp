// Marking files and whole folders watched, and folders as being watched.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app.h"
#include "library_view.h"
#include "paths.h"
#include "recent_panel.h"

namespace {

QString last_component(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

// The folder a path really is, links resolved; empty when it cannot be told.
std::string real_folder(const std::string& path) {
    std::error_code ec;
#ifdef _WIN32
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
#else
    const std::filesystem::path p(path);
#endif
    const std::filesystem::path real = std::filesystem::canonical(p, ec);
    if (ec) return {};
#ifdef _WIN32
    // string() would go through the ANSI code page and throw on names it
    // cannot hold, ending the marking before its save.
    const std::u8string u8 = real.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return real.string();
#endif
}

// Real folders on the way down of the bulk marking in progress. A folder link
// that leads back to one of them would make the marking descend through ever
// longer paths, so it is not entered.
std::vector<std::string> bulk_descent;

}  // namespace

void MediaPlayerApp::_set_watched(const std::string& iid, bool watched) {
    const std::optional<std::string> found = tree_->tree_model().node_path(iid);
    if (!found) return;
    const std::string& path = *found;
    if (watched)
        state_store_.mark_watched(path);
    else
        state_store_.clear_watched(path);
    StatusMemoScope memo(*this);
    tree_->_refresh_icon(iid);
    tree_->_refresh_ancestors(path);
    recent_panel_->_refresh_folders();
    _set_status((watched ? QStringLiteral("Marked watched: ") : QStringLiteral("Cleared: ")) + last_component(path));
}

void MediaPlayerApp::_set_watching(const std::string& iid, bool watching) {
    const std::optional<std::string> found = tree_->tree_model().node_path(iid);
    if (!found) return;
    const std::string& path = *found;
    if (watching)
        state_store_.add_watching(path);
    else
        state_store_.remove_watching(path);
    StatusMemoScope memo(*this);
    tree_->_refresh_folder_icon(iid);
    recent_panel_->_refresh_folders();
    const std::string name = paths::basename(paths::strip_trailing_separators(path), paths::native);
    _set_status((watching ? QStringLiteral("Watching: ") : QStringLiteral("Stopped watching: ")) + to_qstring(name));
}

void MediaPlayerApp::_mark_subtree(const std::string& folder_iid, bool watched) {
    // Folder icons are refreshed bottom-up, each walk covering the folders
    // refreshed before it; flags change through the memo meanwhile.
    StatusMemoScope memo(*this);
    bulk_descent.clear();
    _bulk_watched(folder_iid, watched);
    bulk_descent.clear();
    state_store_.save();  // once for the whole subtree
    if (const std::optional<std::string> path = tree_->tree_model().node_path(folder_iid))
        tree_->_refresh_ancestors(*path);
    recent_panel_->_refresh_folders();
}

void MediaPlayerApp::_bulk_watched(const std::string& folder_iid, bool watched) {
    const LibraryModel& model = tree_->tree_model();
    const std::optional<std::string> path = model.node_path(folder_iid);
    const std::string real = path ? real_folder(*path) : std::string();
    if (!real.empty()) {
        if (std::find(bulk_descent.begin(), bulk_descent.end(), real) != bulk_descent.end()) return;
        bulk_descent.push_back(real);
    }

    tree_->_populate(folder_iid);
    for (const std::string& child : model.children(folder_iid)) {
        const std::optional<LibraryModel::Kind> kind = model.node_type(child);
        if (kind == LibraryModel::Kind::file)
            _set_watched_silent(child, watched);
        else if (kind == LibraryModel::Kind::folder)
            _bulk_watched(child, watched);
    }
    tree_->_refresh_folder_icon(folder_iid);

    if (!real.empty()) bulk_descent.pop_back();
}

void MediaPlayerApp::_set_watched_silent(const std::string& iid, bool watched) {
    const std::optional<std::string> path = tree_->tree_model().node_path(iid);
    if (!path) return;
    const std::string key = state::norm(*path);
    if (library::StatusMemo* status_memo = folder_icons.memo())
        status_memo->set_watched(state_store_, key, watched);  // drops what the change makes stale
    else if (watched)
        state_store_.watched.insert(key);
    else
        state_store_.watched.erase(key);
    tree_->_refresh_icon(iid);
}
