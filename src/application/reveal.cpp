// Revealing a path: list and open every folder from its library root down to
// it, then select it. The path comes from the stored lists, not from the
// tree, so the tree may not hold it yet.
#include "app.h"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTreeView>

#include "paths.h"

namespace {

// A root key contains the target when the target is the root itself or lies
// below it; a key that already ends in a separator (a drive root, "/") is
// followed by one.
bool root_contains(const std::string& root, const std::string& target) {
    if (target == root) return true;
    if (root.empty() || target.size() <= root.size() || target.compare(0, root.size(), root) != 0) return false;
    const char sep = paths::separator(paths::native);
    return root.back() == sep || target[root.size()] == sep;
}

}  // namespace

void MediaPlayerApp::_reveal(const std::string& path) {
    if (_searching) {
        _searching = false;
        // Emptying the field restarts the search timer; when it fires it finds
        // an empty query outside search mode and does nothing.
        _clear_search();
        _rebuild_tree();
    }

    const std::string target = state::norm(path);
    std::string root;
    for (const std::string& id : tree_model->children("")) {
        if (root_contains(id, target)) {
            root = id;
            break;
        }
    }
    if (root.empty()) {
        _set_status(QStringLiteral("That file's folder isn't in your library — use “Add Folder…”"));
        return;
    }

    _populate(root);
    tree->expand(tree_model->index_of(root));

    std::string select = root;
    const auto root_path = node_path.find(root);
    if (root_path != node_path.end()) {
        const std::string cwd = paths::current_dir();
        const std::string rel = paths::relative(state::absolute_form(path), root_path->second, paths::native, cwd);
        if (rel != ".") {
            std::string current = root_path->second;
            for (const std::string& part : paths::split(rel, paths::native)) {
                current = paths::join(current, part, paths::native);
                const std::string id = state::norm(current);
                if (!tree_model->exists(id)) break;
                select = id;
                const auto kind = node_type.find(id);
                if (kind != node_type.end() && kind->second == "folder") {
                    _populate(id);
                    tree->expand(tree_model->index_of(id));
                }
            }
        }
    }

    // Only the selection and the focus item move; keyboard focus stays put.
    const QModelIndex index = tree_model->index_of(select);
    tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    tree->scrollTo(index);
    _set_status(QStringLiteral("Revealed ") + to_qstring(paths::basename(path, paths::native)));
}
