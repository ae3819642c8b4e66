// Folder kinds (season, show), the recursive folder status and the labels.
// Every answer is read from the disk anew; only a caller's StatusMemo, which
// lives for one handler, lets walks share what they found.
#include <algorithm>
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

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct StatusWalk {
    StatusWalk(const state::AppState& s, StatusMemo* m) : st(s), memo(m) {}
    const state::AppState& st;
    StatusMemo* memo;
    std::string key;  // the path key of the folder being scanned
    struct Frame {
        const Dir* dir;
        FileId id;
        bool known;
    };
    std::vector<Frame> path;  // the folders of the current descent, root first
    std::size_t below_link = 0;  // how many folders of the descent were entered through a link
    // Keys of the videos of the folder being scanned that are not looked up
    // yet, end to end; looked up together before any descent.
    std::string pending;
    std::vector<std::size_t> pending_ends;
    std::vector<std::string_view> views;
};

constexpr std::size_t MAX_PENDING = 64;

// What a scan found besides the status: what decides whether its answer is
// the one a walk of that folder alone would give.
struct ScanResult {
    FolderStatus status;
    std::size_t cut_to = NONE;  // the highest folder of the descent a cut link led back to
    bool plain = true;          // no folder link met anywhere below
};

// The descent index of the folder on the current descent path that the
// folder just opened is (a link leading back up), or NONE; then it joins the
// path. Folder links are followed, so without this a loop would descend until
// the system refuses. Only a link can close a loop (folders have no other
// second parent), so identities are taken only when one is met: for the
// link's target, and once for each folder of the path above it.
std::size_t leads_back(StatusWalk& w, const Dir& child, bool via_link) {
    FileId id;
    if (!via_link || !child.id(id)) {
        w.path.push_back({&child, {}, false});
        return NONE;
    }
    for (std::size_t i = 0; i < w.path.size(); ++i) {
        StatusWalk::Frame& f = w.path[i];
        if (!f.known) f.known = f.dir->id(f.id);
        if (f.known && f.id == id) return i;
    }
    w.path.push_back({&child, id, true});
    return NONE;
}

void push_name(std::string& key, std::string_view name) {
    if (!key.empty() && key.back() != detail::SEP) key += detail::SEP;
#ifdef _WIN32
    detail::append_lower(key, name);
#else
    key += name;
#endif
}

// Looks up the pending videos; false when one of them is not watched.
bool all_pending_watched(StatusWalk& w) {
    if (w.pending_ends.empty()) return true;
    w.views.clear();
    std::size_t start = 0;
    for (const std::size_t end : w.pending_ends) {
        w.views.emplace_back(w.pending.data() + start, end - start);
        start = end;
    }
    const bool all = w.st.watched.contains_all(w.views.data(), w.views.size());
    w.pending.clear();
    w.pending_ends.clear();
    return all;
}

}  // namespace

struct StatusWalkAccess {
    static const StatusMemo::Known* find(const StatusMemo* m, const std::string& key) {
        return m != nullptr ? m->find(key) : nullptr;
    }
    static void record(StatusMemo* m, const std::string& key, FolderStatus s, bool plain) {
        if (m != nullptr) m->record(key, s, plain);
    }
};

namespace {

ScanResult scan(Dir& d, StatusWalk& w) {
    ScanResult r;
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
            w.pending.append(w.key);
            push_name(w.pending, d.name_view());
            w.pending_ends.push_back(w.pending.size());
            // The first video alone at once: an unwatched one settles the
            // folder before the rest is even keyed.
            if ((!has_video || w.pending_ends.size() >= MAX_PENDING) && !all_pending_watched(w))
                all_watched = false;
            has_video = true;
        } else if (t == Type::dir) {
            // The videos met so far may settle the answer before this descent.
            if (!all_pending_watched(w)) all_watched = false;
            if (has_video && !all_watched) continue;
            if (link) r.plain = false;
            push_name(w.key, d.name_view());
            FolderStatus s;
            // A subfolder known to have no link below answers the same here
            // as on its own.
            const StatusMemo::Known* known = StatusWalkAccess::find(w.memo, w.key);
            if (known != nullptr && known->plain) {
                s = known->status;
            } else {
                Dir sub;
                if (!sub.open_child(d, d.name())) {  // unreadable: no video
                    w.key.resize(base);
                    continue;
                }
                const std::size_t back = leads_back(w, sub, link);
                if (back != NONE) {
                    r.plain = false;
                    r.cut_to = std::min(r.cut_to, back);
                    w.key.resize(base);
                    continue;
                }
                const std::size_t depth = w.path.size() - 1;
                if (link) ++w.below_link;
                const ScanResult sr = scan(sub, w);
                if (link) --w.below_link;
                w.path.pop_back();
                s = sr.status;
                r.plain = r.plain && sr.plain;
                r.cut_to = std::min(r.cut_to, sr.cut_to);
                // Its own walk would cut the same links only when none led
                // above it.
                if (w.below_link == 0 && !link && (sr.cut_to == NONE || sr.cut_to >= depth))
                    StatusWalkAccess::record(w.memo, w.key, s, sr.plain);
            }
            w.key.resize(base);
            if (s.has_video) {
                has_video = true;
                if (!s.all_watched) all_watched = false;
            }
        }
    }
    if (!all_pending_watched(w)) all_watched = false;
    r.status = d.error() != 0 ? FolderStatus{false, false} : FolderStatus{has_video, all_watched};
    return r;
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

void StatusMemo::sync(const state::AppState& st) {
    if (generation_ == st.watched.generation() && watched_size_ == st.watched.size()) return;
    known_.clear();
    generation_ = st.watched.generation();
    watched_size_ = st.watched.size();
}

const StatusMemo::Known* StatusMemo::find(const std::string& key) const {
    const auto it = known_.find(key);
    return it != known_.end() ? &it->second : nullptr;
}

void StatusMemo::record(const std::string& key, FolderStatus status, bool plain) {
    known_.try_emplace(key, Known{status, plain});
}

bool StatusMemo::set_watched(state::AppState& st, const std::string& key, bool watched) {
    sync(st);
    const bool changed = watched ? st.watched.insert(key) : st.watched.erase(key);
    if (!changed) return false;
    // A walk builds the keys it asks about from the folder's own key, so only
    // the folders above this key can have looked at its flag.
    std::string up = key;
    for (;;) {
        std::string next = paths::dirname(up, paths::native);
        if (next.empty() || next == up) break;
        known_.erase(next);
        up = std::move(next);
    }
    generation_ = st.watched.generation();
    watched_size_ = st.watched.size();
    return true;
}

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo) {
    std::string key = state::norm(path);
    if (memo != nullptr) {
        memo->sync(st);
        if (const StatusMemo::Known* known = memo->find(key)) return known->status;
    }
    Dir d;
    if (!d.open(path)) {
        if (memo != nullptr) memo->record(key, {false, false}, true);
        return {false, false};
    }
    StatusWalk w(st, memo);
    w.key = std::move(key);
    w.path.push_back({&d, {}, false});
    const ScanResult r = scan(d, w);
    if (memo != nullptr) memo->record(w.key, r.status, r.plain);
    return r.status;
}

bool folder_complete(const std::string& path, const state::AppState& st, StatusMemo* memo) {
    const FolderStatus s = folder_status(path, st, memo);
    return s.has_video && s.all_watched;
}

std::string folder_label(const std::string& path) { return label(path, is_season(path)); }

std::string search_label(const std::string& path) { return label(path, true); }

}  // namespace library
