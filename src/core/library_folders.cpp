// Folder kinds (season, show), the recursive folder status and the labels.
// Nothing is cached: every answer is read from the disk anew.
#include <vector>

#include "library.h"
#include "library_dir.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::FileId;
using detail::Type;

namespace {

// A video among the folder's own entries, in listing order. A failure met
// before one ends the test with false.
bool season_in(Dir& d) {
    while (d.next()) {
        Type t;
        if (!d.resolve(t)) return false;
        if (t == Type::reg && is_video(d.name_view())) return true;
    }
    return false;
}

struct StatusWalk {
    explicit StatusWalk(const state::AppState& s) : st(s) {}
    const state::AppState& st;
    std::string key;  // the path key of the folder being scanned
    struct Frame {
        const Dir* dir;
        FileId id;
        bool known;
    };
    std::vector<Frame> path;  // the folders of the current descent, root first
};

// Whether the folder just opened is one of those on the current descent path
// (a link leading back up); otherwise it joins the path. Folder links are
// followed, so without this a loop would descend until the system refuses.
// Only a link can close a loop (folders have no other second parent), so
// identities are taken only when one is met: for the link's target, and
// once for each folder of the path above it.
bool leads_back(StatusWalk& w, const Dir& child, bool via_link) {
    FileId id;
    if (!via_link || !child.id(id)) {
        w.path.push_back({&child, {}, false});
        return false;
    }
    for (StatusWalk::Frame& f : w.path) {
        if (!f.known) f.known = f.dir->id(f.id);
        if (f.known && f.id == id) return true;
    }
    w.path.push_back({&child, id, true});
    return false;
}

void push_name(std::string& key, std::string_view name) {
    if (!key.empty() && key.back() != detail::SEP) key += detail::SEP;
#ifdef _WIN32
    detail::append_lower(key, name);
#else
    key += name;
#endif
}

FolderStatus scan(Dir& d, StatusWalk& w) {
    bool has_video = false;
    bool all_watched = true;
    const std::size_t base = w.key.size();
    while (d.next()) {
        // Settled: nothing below can change the answer, only a failing read
        // of this listing still can, so the rest is only read.
        if (has_video && !all_watched) continue;
        Type t;
        bool link = false;
        if (!d.resolve(t, &link)) continue;
        if (t == Type::reg) {
            if (!is_video(d.name_view())) continue;
            has_video = true;
            push_name(w.key, d.name_view());
            if (!w.st.is_watched_key(w.key)) all_watched = false;
            w.key.resize(base);
        } else if (t == Type::dir) {
            Dir sub;
            if (!sub.open_child(d, d.name())) continue;  // unreadable: no video
            if (leads_back(w, sub, link)) continue;
            push_name(w.key, d.name_view());
            const FolderStatus s = scan(sub, w);
            w.key.resize(base);
            w.path.pop_back();
            if (s.has_video) {
                has_video = true;
                if (!s.all_watched) all_watched = false;
            }
        }
    }
    if (d.error() != 0) return {false, false};
    return {has_video, all_watched};
}

std::string label(const std::string& path, bool with_parent) {
    const std::string_view stripped = paths::strip_trailing_separators(path);
    std::string name = paths::basename(stripped, paths::native);
    if (name.empty()) name = path;
    if (with_parent) {
        const std::string parent = paths::basename(paths::dirname(stripped, paths::native), paths::native);
        if (!parent.empty()) return parent + "  \xe2\x80\xba  " + name;  // U+203A
    }
    return name;
}

}  // namespace

bool is_season(const std::string& path) {
    Dir d;
    return d.open(path) && season_in(d);
}

bool is_show(const std::string& path) {
    Dir d;
    if (!d.open(path)) return false;
    while (d.next()) {
        Type t;
        if (!d.resolve(t)) return false;
        if (t != Type::dir) continue;
        Dir sub;
        if (sub.open_child(d, d.name()) && season_in(sub)) return true;
    }
    return false;
}

bool folder_qualifies(const std::string& path) { return is_season(path) || is_show(path); }

FolderStatus folder_status(const std::string& path, const state::AppState& st) {
    Dir d;
    if (!d.open(path)) return {false, false};
    StatusWalk w(st);
    w.key = state::norm(path);
    w.path.push_back({&d, {}, false});
    return scan(d, w);
}

bool folder_complete(const std::string& path, const state::AppState& st) {
    const FolderStatus s = folder_status(path, st);
    return s.has_video && s.all_watched;
}

std::string folder_label(const std::string& path) { return label(path, is_season(path)); }

std::string search_label(const std::string& path) { return label(path, true); }

}  // namespace library
