// Folder search: a debounced walk of every library root, shown in place of
// the tree's top level.
#include "app.h"

#include <QLineEdit>
#include <QTimer>

#include "paths.h"

namespace {
constexpr int SEARCH_DELAY_MS = 250;
}

void MediaPlayerApp::_on_search_changed() {
    // One timer, restarted: at most one search is ever pending.
    if (!_search_after) {
        _search_after = new QTimer(this);
        _search_after->setSingleShot(true);
        _search_after->setInterval(SEARCH_DELAY_MS);
        connect(_search_after, &QTimer::timeout, this, [this] {
            try {
                _do_search();
            } catch (...) {
                // The walk reports nothing; a failure leaves the tree as it was.
            }
        });
    }
    _search_after->start();
}

void MediaPlayerApp::_clear_search() {
    // Even on an empty field this is a write, so the timer restarts.
    _set_search_text(QString());
}

void MediaPlayerApp::_do_search() {
    if (_search_after) _search_after->stop();
    // Lower-cased by the same rule as the folder names it is matched against
    // (Qt's own rule differs for some letters, such as İ).
    const QString query = to_qstring(paths::fold_case(search_var->text().trimmed().toStdString()));
    if (query.isEmpty()) {
        if (_searching) {
            _searching = false;
            _rebuild_tree();
        }
        return;
    }
    _searching = true;
    const std::vector<std::string> matches = library::find_folders(state_store.roots, query.toStdString());
    _show_search_results(matches, query);
}

void MediaPlayerApp::_show_search_results(const std::vector<std::string>& matches, const QString& query) {
    tree_model->remove_children("");
    node_path.clear();
    node_type.clear();
    loaded.clear();

    const QString quoted = QStringLiteral("“") + query + QStringLiteral("”");
    if (matches.empty()) {
        LibraryModel::NewRow info;
        info.id = INFO_ID;
        info.text = QStringLiteral("  No folders match ") + quoted;
        tree_model->append_rows("", {std::move(info)});
        node_type[INFO_ID] = "info";
        _set_status(QStringLiteral("No folders match ") + quoted);
        return;
    }

    std::vector<LibraryModel::NewRow> rows;
    rows.reserve(matches.size());
    for (const std::string& path : matches) {
        std::string id = state::norm(path);
        if (node_path.count(id) || tree_model->exists(id)) continue;
        LibraryModel::NewRow row;
        row.text = QStringLiteral("  ") + to_qstring(library::search_label(path));
        row.icon = _folder_icon(path);
        // The placeholder child that makes the result expandable, in the same batch.
        row.placeholder_id = id + DUMMY_SUFFIX;
        row.id = id;
        node_type.emplace(id, "folder");
        node_path.emplace(std::move(id), path);
        rows.push_back(std::move(row));
    }
    tree_model->append_rows("", std::move(rows));
    _set_status(QString::number(matches.size()) + QStringLiteral(" folder(s) match ") + quoted);
}
