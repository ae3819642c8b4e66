// The walk below a folder row for a whole-folder marking: every folder
// below it listed, each real folder once, and the videos found on the way.
// It runs off the GUI thread on a copy of the rows it needs, and gives what
// the tree would hold had it listed those folders itself; the GUI thread
// then puts the listings into the rows.
#include <unordered_set>

#include "library_model.h"
#include "library_session.h"
#include "paths.h"
#include "row_keys.h"

namespace {

using Kind = LibraryModel::Kind;

// What the walk knows of the rows below the folder: those the tree has (its
// copy), then those its own listings add.
struct Rows {
    struct Row {
        Kind kind = Kind::folder;
        std::string path;
        bool listed = false;
        std::vector<std::pair<std::string, Kind>> children;  // ids, in tree order
    };
    std::string top;
    std::unordered_map<std::string, Row> rows;
    // The homes of its folder rows that are not their own (see library::Homes).
    std::unordered_map<std::string, std::string> homes;
    // Ids of rows elsewhere in the tree that a listing below could give: a
    // path shows once, where it came first, so a listing leaves them out.
    std::unordered_set<std::string> elsewhere;
    std::vector<std::string> roots;

    std::string home_of(const std::string& id) const {
        const auto it = homes.find(id);
        return it != homes.end() ? it->second : id;
    }
};

// A key that lies below the folder key top.
bool below(const std::string& key, const std::string& top) {
    if (top.empty() || key.size() <= top.size() || key.compare(0, top.size(), top) != 0) return false;
    const char sep = paths::separator(paths::native);
    return top.back() == sep || key[top.size()] == sep;
}

class Walk {
public:
    Walk(Rows& rows, const disk::Cancel& cancel, std::atomic<std::size_t>& found)
        : t_(rows), cancel_(cancel), found_(found), homes_(rows.roots) {}

    LibraryModel::Below run() {
        visit(t_.top);
        return std::move(out_);
    }

private:
    // Depth first, in tree order, as the rows would be walked once listed.
    void visit(const std::string& id) {
        if (stop_) return;
        if (cancel_.cancelled()) {
            stop_ = true;
            return;
        }
        const auto it = t_.rows.find(id);
        if (it == t_.rows.end()) return;
        Rows::Row& row = it->second;
        // Each real folder once, under the path met first: a loop of links,
        // or a ladder of two per level, would otherwise descend without end
        // or branch at every level. A video is marked under its home, which
        // every other path to it shows.
        if (!visited_.first_visit(row.path)) return;
        if (row.kind == Kind::folder && !row.listed && !list(id, row)) return;
        const std::string home = t_.home_of(id);
        const bool aliased = home != id;
        std::string file_home;
        for (const auto& [child, kind] : row.children) {
            if (kind == Kind::file) {
                if (aliased) rows::child_key(file_home, home, home, paths::basename(child, paths::native));
                // The key the flag goes under, made here rather than by the GUI thread.
                out_.files.push_back(state::norm(aliased ? file_home : child));
                found_.store(out_.files.size(), std::memory_order_relaxed);
            } else if (kind == Kind::folder) {
                visit(child);
                if (stop_) return;
            }
        }
    }

    // Lists a folder row as the tree would; false when the walk stops there.
    bool list(const std::string& id, Rows::Row& row) {
        LibraryModel::Below::Listed listed{
            id, row.path, LibraryModel::read_folder(row.path, t_.home_of(id), homes_, &memo_)};
        row.listed = true;
        row.children.clear();
        const library::FolderListing& l = listed.read.listing;
        if (!l.ok) {
            // A folder that cannot be read has no rows to mark; one whose
            // file system went away leaves the walk unable to tell what it missed.
            if (l.lost) {
                out_.lost = l.error;
                stop_ = true;
            }
            out_.listed.push_back(std::move(listed));
            return !stop_;
        }
        const std::string home = t_.home_of(id);
        const bool aliased = home != id;
        std::unordered_set<std::string> batch;
        std::string key;
        std::size_t link = 0;  // the links come in the folders' order
        for (const std::string& name : l.folders) {
            rows::child_key(key, id, row.path, name);
            const bool is_link = link < l.links.size() && l.links[link] == name;
            // The homes are noted for every entry, as the tree notes them.
            rows::note_entry_home(t_.homes, key, home, aliased, name,
                                  is_link ? &listed.read.link_homes[link] : nullptr);
            if (is_link) ++link;
            if (t_.elsewhere.count(key) != 0 || !batch.insert(key).second) continue;
            Rows::Row& sub = t_.rows[key];
            sub = Rows::Row{Kind::folder, paths::join(row.path, name, paths::native), false, {}};
            row.children.emplace_back(key, Kind::folder);
        }
        for (const std::string& name : l.files) {
            rows::child_key(key, id, row.path, name);
            if (t_.elsewhere.count(key) != 0 || !batch.insert(key).second) continue;
            row.children.emplace_back(key, Kind::file);
        }
        out_.listed.push_back(std::move(listed));
        return true;
    }

    Rows& t_;
    const disk::Cancel& cancel_;
    std::atomic<std::size_t>& found_;
    library::FolderSet visited_;
    library::Homes homes_;
    library::StatusMemo memo_;  // only for its pool, which reads the subfolders ahead
    LibraryModel::Below out_;
    bool stop_ = false;
};

}  // namespace

LibraryModel::BelowWalk LibraryModel::walk_below(const std::string& id) const {
    auto t = std::make_shared<Rows>();
    t->top = id;
    t->roots = session_.store().roots();
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
        const std::string at = std::move(todo.back());
        todo.pop_back();
        const std::optional<Kind> kind = node_type(at);
        const std::optional<std::string> path = node_path(at);
        if (!kind || !path) continue;
        Rows::Row& row = t->rows[at];
        row.kind = *kind;
        row.path = *path;
        row.listed = loaded(at);
        if (const auto h = homes_.find(at); h != homes_.end()) t->homes.emplace(at, h->second);
        if (*kind != Kind::folder || !row.listed) continue;
        for (std::string& child : children(at)) {
            const std::optional<Kind> k = node_type(child);
            if (k != Kind::file && k != Kind::folder) continue;
            if (k == Kind::folder) todo.push_back(child);
            row.children.emplace_back(std::move(child), *k);
        }
    }
    // Only another top-level row can hold rows with keys below this one's.
    std::string top_level = id;
    for (std::string up = parent_id(id); !up.empty(); up = parent_id(up)) top_level = up;
    for (const std::string& other : children({})) {
        if (other == top_level || !below(other, id)) continue;
        std::vector<std::string> rows{other};
        while (!rows.empty()) {
            std::string r = std::move(rows.back());
            rows.pop_back();
            for (std::string& c : children(r)) rows.push_back(std::move(c));
            t->elsewhere.insert(std::move(r));
        }
    }
    return [t](const disk::Cancel& cancel, std::atomic<std::size_t>& found) {
        return Walk(*t, cancel, found).run();
    };
}

bool LibraryModel::show_below(Below& below, std::optional<std::chrono::steady_clock::duration> slice) {
    const auto until =
        slice ? std::chrono::steady_clock::now() + *slice : std::chrono::steady_clock::time_point::max();
    for (; below.shown < below.listed.size(); ++below.shown) {
        if (std::chrono::steady_clock::now() >= until) return false;
        const Below::Listed& l = below.listed[below.shown];
        if (!exists(l.id) || loaded(l.id) || node_type(l.id) != Kind::folder || node_path(l.id) != l.path)
            continue;
        // Watched as a listing of its own would be (see list), but only now,
        // after the reading.
        if (!session_.watch(l.path)) {
            uncovered_.insert(l.id);
            arm_poll();
        }
        show_listing(l.id, l.path, l.read);
        below.stamps.emplace_back(l.path, l.read.stamp);
    }
    if (below.stamps.empty()) return true;
    // A folder that changed between its reading and its watch is found by
    // its stamp, as a folder no watch covers is.
    auto work = [stamps = std::move(below.stamps)](const disk::Cancel&) {
        std::vector<std::string> changed;
        for (const auto& [path, stamp] : stamps)
            if (library::folder_stamp(path) != stamp) changed.push_back(path);
        return changed;
    };
    below.stamps.clear();
    const auto found = [this](const std::vector<std::string>& changed) {
        if (!changed.empty()) session_.announce_found(changed);
    };
    if (const std::optional<std::vector<std::string>> changed = disk::run(this, std::move(work), found))
        found(*changed);
    return true;
}
