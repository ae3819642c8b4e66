// Folder kinds (season, show), the recursive folder status and the labels.
// Every answer is read from the disk anew; only a caller's StatusMemo, which
// lives for one handler, lets walks share what they found.
#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "library_walks.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::Type;
using readahead::Reader;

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

void push_name(std::string& key, std::string_view name) {
    if (!key.empty() && key.back() != detail::SEP) key += detail::SEP;
#ifdef _WIN32
    detail::append_lower(key, name);
#else
    key += name;
#endif
}

constexpr std::size_t MAX_PENDING = 64;

}  // namespace

struct StatusWalkAccess {
    static const StatusMemo::Known* find(const StatusMemo* m, const std::string& key) {
        return m != nullptr ? m->find(key) : nullptr;
    }
    static void record(StatusMemo* m, const std::string& key, FolderStatus s, bool plain) {
        if (m != nullptr) m->record(key, s, plain);
    }
    static void sync(StatusMemo& m, const state::AppState& st) { m.sync(st); }
};

namespace {

// The recursive folder status as one depth-first walk without recursion:
// any depth takes no more stack, and every listing comes whole from the
// read-ahead reader, which is told before each descent which subfolders
// follow. Each real folder is entered once, under the path met first in the
// tree's order; a folder reached again (through a link, or a loop of them)
// is skipped, which also ends every loop.
//
// A memo answer for a subfolder holds for this walk only while it has met no
// folder link: a link could lead into the folder that answer stood for, and
// a fresh walk would skip it there. A link met after an answer was taken
// makes the walk start again without the memo's answers.
class StatusWalk {
public:
    StatusWalk(const state::AppState& st, StatusMemo* memo, Reader& reader)
        : st_(st), memo_(memo), reader_(reader) {}

    // The status of the folder at path, whose key is key; false when the walk
    // could not finish (out of descriptors or memory).
    bool run(const std::string& path, const std::string& key, FolderStatus& out, bool& plain) {
        for (const bool reuse : {memo_ != nullptr, false}) {
            reuse_ = reuse;
            const Outcome o = walk(path, key, out, plain);
            for (const auto& l : levels_) l->folder = Reader::Folder{};
            switch (o) {
                case Outcome::done:
                    return true;
                case Outcome::stopped:
                    return false;
                case Outcome::again:
                case Outcome::go_on:
                    break;
            }
        }
        return false;  // not reached: a walk without reuse never starts again
    }

private:
    enum class Outcome { done, stopped, again, go_on };

    struct Level {
        Reader::Folder folder;
        detail::Subfolders subs;
        std::vector<std::uint32_t> at;  // each subfolder's index in the listing
        std::size_t next = 0;
        std::size_t key_len = 0;
        bool has_video = false;
        bool all_watched = true;
        bool failed = false;  // the listing could not be read whole
        bool plain = true;    // no folder link met below
        bool clean = true;    // nothing below was skipped as entered before
        bool settled() const { return has_video && !all_watched; }
    };

    Level& level(std::size_t i) {
        while (levels_.size() <= i) levels_.push_back(std::make_unique<Level>());
        return *levels_[i];
    }

    // Looks up the pending videos; false when one of them is not watched.
    bool all_pending_watched() {
        if (pending_ends_.empty()) return true;
        views_.clear();
        std::size_t start = 0;
        for (const std::size_t end : pending_ends_) {
            views_.emplace_back(pending_.data() + start, end - start);
            start = end;
        }
        const bool all = st_.watched().contains_all(views_.data(), views_.size());
        pending_.clear();
        pending_ends_.clear();
        return all;
    }

    // The memo's answer for the subfolder keyed key_, when it holds here.
    const StatusMemo::Known* reusable() const {
        if (!reuse_ || links_met_) return nullptr;
        const StatusMemo::Known* known = StatusWalkAccess::find(memo_, key_);
        return known != nullptr && known->plain ? known : nullptr;
    }

    // Takes the listing of the folder just entered: its videos are looked
    // up at once, its subfolders kept for the descent and hinted to the
    // reader in the order they will be entered.
    void read(Level& l) {
        const readahead::Listing& li = l.folder.listing;
        l.subs.clear();
        l.at.clear();
        l.next = 0;
        l.key_len = key_.size();
        l.has_video = false;
        l.all_watched = true;
        l.failed = li.error != 0;
        l.plain = true;
        l.clean = true;
        if (l.failed) return;
        // Once settled nothing below can change the answer.
        for (std::size_t i = 0; i < li.size() && !l.settled(); ++i) {
            Type t;
            bool link = false;
            if (!li.resolve(i, t, &link)) continue;
            if (t == Type::reg) {
                if (!is_video(li.name(i))) continue;
                pending_.append(key_);
                push_name(pending_, li.name(i));
                pending_ends_.push_back(pending_.size());
                // The first video alone at once: an unwatched one settles the
                // folder before the rest is even keyed.
                if ((!l.has_video || pending_ends_.size() >= MAX_PENDING) && !all_pending_watched())
                    l.all_watched = false;
                l.has_video = true;
            } else if (t == Type::dir) {
                l.subs.add(li.name(i), link);
                l.at.push_back(static_cast<std::uint32_t>(i));
            }
        }
        if (!all_pending_watched()) l.all_watched = false;
        if (l.settled()) return;
        l.subs.sort();
        for (std::size_t i = 0; i < l.subs.size(); ++i) {
            const detail::Subfolders::Entry& sub = l.subs[i];
            if (!sub.link) {
                push_name(key_, l.subs.name_view(sub));
                const bool known = reusable() != nullptr;
                key_.resize(l.key_len);
                if (known) continue;
            }
            reader_.hint(l.folder, l.at[sub.idx]);
        }
    }

    // The folder at depth is done: its answer goes to the one above, or out.
    bool finish(std::size_t depth, FolderStatus& out, bool& plain) {
        Level& l = level(depth);
        const FolderStatus s =
            l.failed ? FolderStatus{false, false} : FolderStatus{l.has_video, l.all_watched};
        l.folder = Reader::Folder{};
        if (depth == 0) {
            out = s;
            plain = l.plain;
            return true;
        }
        // What a walk of this folder alone would answer, unless something
        // below was skipped for having been entered before.
        if (l.clean) StatusWalkAccess::record(memo_, key_, s, l.plain);
        Level& up = level(depth - 1);
        up.plain = up.plain && l.plain;
        up.clean = up.clean && l.clean;
        if (s.has_video) {
            up.has_video = true;
            if (!s.all_watched) up.all_watched = false;
        }
        key_.resize(up.key_len);
        return false;
    }

    // The next subfolder of the folder at depth: entered (depth grows), or
    // answered by the memo, or skipped.
    Outcome step(std::size_t& depth) {
        Level& l = level(depth);
        const detail::Subfolders::Entry& sub = l.subs[l.next++];
        push_name(key_, l.subs.name_view(sub));
        if (sub.link) {
            l.plain = false;
            if (reused_) return Outcome::again;
            links_met_ = true;
        } else if (const StatusMemo::Known* known = reusable()) {
            // A subfolder known to have no link below answers the same
            // here as on its own.
            reused_ = true;
            if (known->status.has_video) {
                l.has_video = true;
                if (!known->status.all_watched) l.all_watched = false;
            }
            key_.resize(l.key_len);
            return Outcome::go_on;
        }
        Level& down = level(depth + 1);
        down.folder = reader_.list(l.folder, l.at[sub.idx]);
        const readahead::Listing& li = down.folder.listing;
        if (!li.has_id && li.error != 0) {
            // Unreadable: no video. Out of descriptors: no answer at all.
            if (detail::exhausted(li.error)) return Outcome::stopped;
            down.folder = Reader::Folder{};
            key_.resize(l.key_len);
            return Outcome::go_on;
        }
        if (li.has_id && !ids_.insert(li.id).second) {
            l.clean = false;
            down.folder = Reader::Folder{};
            key_.resize(l.key_len);
            return Outcome::go_on;
        }
        ++depth;
        read(down);
        return Outcome::go_on;
    }

    Outcome walk(const std::string& path, const std::string& key, FolderStatus& out, bool& plain) {
        key_ = key;
        pending_.clear();
        pending_ends_.clear();
        ids_.clear();
        reused_ = false;
        links_met_ = false;
        Level& top = level(0);
        top.folder = reader_.list(path);
        const readahead::Listing& li = top.folder.listing;
        if (!li.has_id && li.error != 0) {
            if (detail::exhausted(li.error)) return Outcome::stopped;
            out = {false, false};
            plain = true;
            return Outcome::done;
        }
        if (li.has_id) ids_.insert(li.id);
        read(top);
        std::size_t depth = 0;
        for (;;) {
            const Level& l = level(depth);
            if (l.failed || l.settled() || l.next == l.subs.size()) {
                if (finish(depth, out, plain)) return Outcome::done;
                --depth;
                continue;
            }
            const Outcome o = step(depth);
            if (o != Outcome::go_on) return o;
        }
    }

    const state::AppState& st_;
    StatusMemo* memo_;
    Reader& reader_;
    bool reuse_ = false;
    bool reused_ = false;     // a memo answer stood for a subfolder in this walk
    bool links_met_ = false;  // a folder link was met in this walk
    std::unordered_set<detail::FileId, detail::FileIdHash> ids_;  // real folders entered
    std::vector<std::unique_ptr<Level>> levels_;
    std::string key_;  // the path key of the folder being read
    // Keys of the videos of the folder being read that are not looked up
    // yet, end to end; looked up together.
    std::string pending_;
    std::vector<std::size_t> pending_ends_;
    std::vector<std::string_view> views_;
};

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

StatusMemo::StatusMemo() = default;
StatusMemo::~StatusMemo() = default;

readahead::Reader& StatusMemo::reader() {
    if (!reader_) reader_ = std::make_unique<Reader>();
    return *reader_;
}

void StatusMemo::read_ahead(const std::vector<std::string>& paths) {
    Reader& r = reader();
    for (const std::string& p : paths) r.hint(p);
}

void StatusMemo::sync(const state::AppState& st) {
    if (generation_ == st.watched().generation() && watched_size_ == st.watched().size()) return;
    known_.clear();
    shortest_ = static_cast<std::size_t>(-1);
    generation_ = st.watched().generation();
    watched_size_ = st.watched().size();
}

const StatusMemo::Known* StatusMemo::find(const std::string& key) const {
    const auto it = known_.find(key);
    return it != known_.end() ? &it->second : nullptr;
}

void StatusMemo::record(const std::string& key, FolderStatus status, bool plain) {
    if (known_.try_emplace(key, Known{status, plain}).second) shortest_ = std::min(shortest_, key.size());
}

bool StatusMemo::set_watched(state::AppState& st, const std::string& key, bool watched) {
    sync(st);
    const bool changed = st.set_watched_key(key, watched);
    if (!changed) return false;
    // A walk builds the keys it asks about from the folder's own key, so only
    // the folders above this key can have looked at its flag; and none with
    // a key shorter than every key known. (Marking a deep tree bottom-up
    // knows only the folders below the one being marked: no climb at all.)
    std::string up = key;
    for (;;) {
        std::string next = paths::dirname(up, paths::native);
        if (next.empty() || next == up || next.size() < shortest_) break;
        known_.erase(next);
        up = std::move(next);
    }
    generation_ = st.watched().generation();
    watched_size_ = st.watched().size();
    return true;
}

namespace detail {

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo,
                           Reader& reader) {
    const std::string key = state::norm(path);
    if (memo != nullptr) {
        StatusWalkAccess::sync(*memo, st);
        if (const StatusMemo::Known* known = StatusWalkAccess::find(memo, key)) return known->status;
    }
    StatusWalk w(st, memo, reader);
    FolderStatus s;
    bool plain = true;
    const bool finished = w.run(path, key, s, plain);
    // What was read ahead for this folder is not wanted by the next walk.
    reader.forget(path);
    // A walk that could not finish answers as an unreadable folder does,
    // and is not remembered.
    if (!finished) return {false, false};
    StatusWalkAccess::record(memo, key, s, plain);
    return s;
}

}  // namespace detail

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo) {
    if (memo != nullptr) return detail::folder_status(path, st, memo, memo->reader());
    Reader reader;
    return detail::folder_status(path, st, nullptr, reader);
}

bool folder_complete(const std::string& path, const state::AppState& st, StatusMemo* memo) {
    const FolderStatus s = folder_status(path, st, memo);
    return s.has_video && s.all_watched;
}

namespace {
void add_progress(const std::string& path, const state::AppState& st, FolderSet& seen, Progress& out) {
    if (!seen.first_visit(path)) return;
    const FolderListing l = list_folder(path);
    if (!l.ok) return;
    for (const std::string& f : l.files) {
        const std::string p = paths::join(path, f, paths::native);
        ++out.videos;
        if (st.is_watched(p)) ++out.watched;
    }
    for (const std::string& d : l.folders) add_progress(paths::join(path, d, paths::native), st, seen, out);
}
}  // namespace

Progress folder_progress(const std::string& path, const state::AppState& st) {
    FolderSet seen;
    Progress out;
    add_progress(path, st, seen, out);
    return out;
}

bool FolderSet::first_visit(const std::string& path) {
    detail::FileId id;
    if (!detail::id_of(path, id)) return true;
    return ids_.emplace(id.dev, id.ino).second;
}

std::string folder_label(const std::string& path) { return label(path, is_season(path)); }

std::string search_label(const std::string& path) { return label(path, true); }

}  // namespace library
