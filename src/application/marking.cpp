// The tree's context menu and the marking of files and whole folders.
#include "app.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTreeView>

#include "library.h"
#include "paths.h"

namespace {

bool is_placeholder(const std::string& id) {
    return id.size() >= DUMMY_SUFFIX.size() &&
           id.compare(id.size() - DUMMY_SUFFIX.size(), DUMMY_SUFFIX.size(), DUMMY_SUFFIX) == 0;
}

QString last_component(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

// Real folders entered by the bulk marking in progress: each is marked once,
// under the path met first in tree order, however many folder links lead
// to it (a loop of them, or a ladder of two per level, would otherwise make
// the marking descend without end or branch at every level).
library::FolderSet bulk_visited;

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

void MediaPlayerApp::_on_tree_right_click(int y, const QPoint& global_pos) {
    const QModelIndex index = tree->indexAt(QPoint(0, y));
    if (!index.isValid()) return;
    const std::string iid = tree_model->id_of(index);
    if (iid.empty() || is_placeholder(iid)) return;
    const auto kind_it = node_type.find(iid);
    if (kind_it == node_type.end() || (kind_it->second != "file" && kind_it->second != "folder")) return;
    const std::string kind = kind_it->second;

    tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    menu->clear();
    const auto add = [this](const QString& text, auto action) {
        QAction* act = menu->addAction(text);
        connect(act, &QAction::triggered, this, [action] { guarded(action); });
    };
    const auto path_it = node_path.find(iid);
    const std::string path = path_it != node_path.end() ? path_it->second : std::string();

    if (kind == "file") {
        add(QStringLiteral("Play in VLC"), [this, iid] { _play(iid); });
        add(QStringLiteral("Play next episode"), [this, path] { _play_next(path); });
        menu->addSeparator();
        if (state_store.is_watched(path))
            add(QStringLiteral("Clear watch status"), [this, iid] { _set_watched(iid, false); });
        else
            add(QStringLiteral("Mark as watched"), [this, iid] { _set_watched(iid, true); });
    } else {
        if (library::folder_qualifies(path)) {
            if (state_store.is_watching(path))
                add(QStringLiteral("Stop watching"), [this, iid] { _set_watching(iid, false); });
            else
                add(QStringLiteral("Mark as watching"), [this, iid] { _set_watching(iid, true); });
            menu->addSeparator();
        }
        if (tree_model->parent_id(iid).empty())
            add(QStringLiteral("Remove folder from library"), [this, iid] { _remove_root(iid); });
        add(QStringLiteral("Mark all as watched"), [this, iid] { _mark_subtree(iid, true); });
        add(QStringLiteral("Clear all watch status"), [this, iid] { _mark_subtree(iid, false); });
    }
    menu->popup(global_pos);
}

void MediaPlayerApp::_set_watched(const std::string& iid, bool watched) {
    const auto it = node_path.find(iid);
    if (it == node_path.end()) return;
    const std::string path = it->second;
    if (watched)
        state_store.mark_watched(path);
    else
        state_store.clear_watched(path);
    StatusMemoScope memo(*this);
    _refresh_icon(iid);
    _refresh_ancestors(path);
    _refresh_folders();
    _set_status((watched ? QStringLiteral("Marked watched: ") : QStringLiteral("Cleared: ")) + last_component(path));
}

void MediaPlayerApp::_set_watching(const std::string& iid, bool watching) {
    const auto it = node_path.find(iid);
    if (it == node_path.end()) return;
    const std::string path = it->second;
    if (watching)
        state_store.add_watching(path);
    else
        state_store.remove_watching(path);
    StatusMemoScope memo(*this);
    _refresh_folder_icon(iid);
    _refresh_folders();
    const std::string name = paths::basename(paths::strip_trailing_separators(path), paths::native);
    _set_status((watching ? QStringLiteral("Watching: ") : QStringLiteral("Stopped watching: ")) + to_qstring(name));
}

void MediaPlayerApp::_mark_subtree(const std::string& folder_iid, bool watched) {
    // Folder icons are refreshed bottom-up, each walk covering the folders
    // refreshed before it; flags change through the memo meanwhile.
    StatusMemoScope memo(*this);
    bulk_visited.clear();
    _bulk_watched(folder_iid, watched);
    bulk_visited.clear();
    state_store.save();  // once for the whole subtree
    const auto it = node_path.find(folder_iid);
    if (it != node_path.end()) _refresh_ancestors(it->second);
    _refresh_folders();
}

void MediaPlayerApp::_bulk_watched(const std::string& folder_iid, bool watched) {
    const auto it = node_path.find(folder_iid);
    if (it != node_path.end() && !bulk_visited.first_visit(it->second)) return;

    _populate(folder_iid);
    for (const std::string& child : tree_model->children(folder_iid)) {
        const auto kind = node_type.find(child);
        if (kind == node_type.end()) continue;
        if (kind->second == "file")
            _set_watched_silent(child, watched);
        else if (kind->second == "folder")
            _bulk_watched(child, watched);
    }
    _refresh_folder_icon(folder_iid);
}

void MediaPlayerApp::_set_watched_silent(const std::string& iid, bool watched) {
    const auto it = node_path.find(iid);
    if (it == node_path.end()) return;
    const std::string key = state::norm(it->second);
    if (_status_memo != nullptr)
        _status_memo->set_watched(state_store, key, watched);  // drops what the change makes stale
    else if (watched)
        state_store.watched.insert(key);
    else
        state_store.watched.erase(key);
    _refresh_icon(iid);
}
