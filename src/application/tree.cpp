// The library tree: roots, lazy listing, removal.
#include "app.h"

#include <QItemSelectionModel>
#include <QTreeView>

#include "paths.h"

namespace {

// The key of an entry of a listed folder, from the folder's own key. On
// POSIX appending the name to the key is exactly what norm would give
// (listing names are single components, never "." or ".."), and it spares
// a normalisation per row of a huge folder.
std::string child_key([[maybe_unused]] const std::string& parent_key, [[maybe_unused]] const std::string& child_path,
                      [[maybe_unused]] const std::string& name) {
#ifdef _WIN32
    return state::norm(child_path);
#else
    std::string k;
    k.reserve(parent_key.size() + 1 + name.size());
    k = parent_key;
    if (k.empty() || k.back() != '/') k.push_back('/');
    k += name;
    return k;
#endif
}

}  // namespace

void MediaPlayerApp::_on_open(const std::string& iid) {
    auto it = node_type.find(iid);
    if (it != node_type.end() && it->second == "folder") _populate(iid);
}

void MediaPlayerApp::_populate(const std::string& iid) {
    if (loaded.count(iid)) return;
    auto pit = node_path.find(iid);
    if (pit == node_path.end()) return;
    const std::string path = pit->second;

    tree_model->remove_children(iid);
    library::FolderListing listing = library::list_folder(path);
    if (!listing.ok) {
        loaded.insert(iid);
        _set_status(QStringLiteral("Cannot read folder: ") + to_qstring(listing.error));
        return;
    }

    const std::size_t n = listing.folders.size() + listing.files.size();
    node_path.reserve(node_path.size() + n);
    node_type.reserve(node_type.size() + n);
    std::vector<LibraryModel::NewRow> rows;
    rows.reserve(n);
    const QString folder_pad = QStringLiteral("  ");
    const QString file_pad = QStringLiteral(" ");

    // An id already anywhere in the tree (or earlier in this batch) is skipped:
    // a path appears once, where it was inserted first. Every row with a path
    // key is in node_path, so one insert attempt is the whole test.
    auto claim = [&](const std::string& key, const std::string& child) {
        return node_path.try_emplace(key, child).second;
    };

    for (const std::string& name : listing.folders) {
        std::string child = paths::join(path, name, paths::native);
        std::string key = child_key(iid, child, name);
        if (!claim(key, child)) continue;
        LibraryModel::NewRow row;
        row.text = folder_pad + to_qstring(name);
        row.icon = _folder_icon(child);
        // The placeholder child comes with the row, in the same batch.
        row.placeholder_id = key + DUMMY_SUFFIX;
        node_type.emplace(key, "folder");
        row.id = std::move(key);
        rows.push_back(std::move(row));
    }
    for (const std::string& name : listing.files) {
        std::string child = paths::join(path, name, paths::native);
        std::string key = child_key(iid, child, name);
        if (!claim(key, child)) continue;
        LibraryModel::NewRow row;
        row.text = file_pad + to_qstring(name);
        row.icon = state_store.is_watched_key(key) ? LibraryModel::Icon::watched : LibraryModel::Icon::unwatched;
        node_type.emplace(key, "file");
        row.id = std::move(key);
        rows.push_back(std::move(row));
    }
    tree_model->append_rows(iid, std::move(rows));
    loaded.insert(iid);
}

void MediaPlayerApp::_insert_root(const std::string& path) {
    std::string key = state::norm(path);
    if (tree_model->exists(key)) return;
    LibraryModel::NewRow row;
    row.id = key;
    row.text = QStringLiteral("  ") + to_qstring(paths::display_name(path, paths::native));
    row.icon = _folder_icon(path);
    tree_model->append_rows({}, {std::move(row)});
    node_path[key] = path;
    node_type[key] = "folder";
    _add_dummy(key);
}

void MediaPlayerApp::_add_dummy(const std::string& iid) {
    LibraryModel::NewRow row;
    row.id = iid + DUMMY_SUFFIX;
    tree_model->append_rows(iid, {std::move(row)});
}

void MediaPlayerApp::_load_saved_roots() {
    const std::vector<std::string> roots = state_store.roots;
    for (const std::string& r : roots) {
        if (library::is_existing_dir(r)) {
            _insert_root(r);
        } else {
            state_store.remove_root(r);
        }
    }
}

void MediaPlayerApp::_rebuild_tree() {
    tree_model->clear();
    node_path.clear();
    node_type.clear();
    loaded.clear();
    _load_saved_roots();
    _set_status(QStringLiteral("Ready"));
}

void MediaPlayerApp::_add_folder() {
    const std::string folder = dialogs->choose_directory(this, QStringLiteral("Add a folder to your library"));
    if (folder.empty()) return;
    if (!state_store.add_root(folder)) {
        _set_status(QStringLiteral("Folder is already in your library"));
        return;
    }
    _insert_root(folder);
    _set_status(QStringLiteral("Added ") + to_qstring(folder));
}

void MediaPlayerApp::_remove_selected_root() {
    const QModelIndexList selected = tree->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        _set_status(QStringLiteral("Select a top-level folder to remove"));
        return;
    }
    std::string id = tree_model->id_of(selected.front());
    for (std::string up = tree_model->parent_id(id); !up.empty(); up = tree_model->parent_id(id)) id = up;
    _remove_root(id);
}

void MediaPlayerApp::_remove_root(const std::string& iid) {
    auto it = node_path.find(iid);
    if (it != node_path.end()) {
        const std::string p = it->second;
        state_store.remove_root(p);
    }
    _forget_subtree(iid);
    tree_model->remove(iid);
    _set_status(QStringLiteral("Removed folder from library"));
}

void MediaPlayerApp::_forget_subtree(const std::string& iid) {
    for (const std::string& child : tree_model->children(iid)) _forget_subtree(child);
    node_path.erase(iid);
    node_type.erase(iid);
    loaded.erase(iid);
}
