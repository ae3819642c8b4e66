// Folder kinds (season, show), the recursive folder status and the labels.
// Every answer is read from the disk anew; only a caller's StatusMemo, which
// lives for one handler, lets walks share what they found.
#include <algorithm>
#include <memory>
#include <vector>

#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "library_walker.h"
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

using detail::Step;

// The recursive folder status as one walk of the shared walker: every
// listing comes whole from the read-ahead reader, which is told before each
// descent which subfolders follow. The memo's answers for subfolders stand
// in by the walker's rules.
class StatusWalk {
    struct Level;

public:
    StatusWalk(const state::AppState& st, StatusMemo* memo, Reader& reader)
        : st_(st), memo_(memo), w_(reader) {}

    // The status of the folder at path, whose key is key; false when the walk
    // could not finish (out of descriptors or memory).
    bool run(const std::string& path, const std::string& key, FolderStatus& out, bool& plain) {
        out_ = &out;
        plain_ = &plain;
        return w_.twice(memo_ != nullptr, [&] { return walk(path, key); }) == Step::done;
    }

    // The walker's visitor.
    bool more(const Level& l) const { return !l.failed && !l.settled() && l.next < l.subs.size(); }

    // The next subfolder of the folder on top: entered, answered by the
    // memo, or passed over.
    Step step(Level& l) {
        const detail::Subfolders::Entry& sub = l.subs[l.next++];
        detail::push_key(w_.path(), l.subs.name_view(sub));
        if (sub.link) {
            l.plain = false;
            if (!w_.link_met()) return Step::again;
        } else if (const StatusMemo::Known* known = reusable()) {
            // A subfolder known to have no link below answers the same
            // here as on its own.
            w_.reused();
            add(l, known->status);
            w_.back();
            return Step::on;
        }
        Reader::Folder f = w_.reader().list(l.folder, l.at[sub.idx]);
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                return Step::stopped;  // out of descriptors: no answer at all
            case detail::Admit::seen:
                l.clean = false;
                [[fallthrough]];
            case detail::Admit::unreadable:  // no video
                w_.back();
                return Step::on;
            case detail::Admit::enter:
                break;
        }
        read(w_.push(std::move(f)));
        return Step::on;
    }

    // The folder on top is done: its answer goes to the one below, or out.
    void leave(Level& l) {
        const FolderStatus s =
            l.failed ? FolderStatus{false, false} : FolderStatus{l.has_video, l.all_watched};
        if (w_.depth() == 1) {
            *out_ = s;
            *plain_ = l.plain;
            return;
        }
        // What a walk of this folder alone would answer, unless something
        // below was skipped for having been entered before.
        if (l.clean) StatusWalkAccess::record(memo_, w_.path(), s, l.plain);
        Level& up = w_.at(w_.depth() - 2);
        up.plain = up.plain && l.plain;
        up.clean = up.clean && l.clean;
        add(up, s);
    }

private:
    struct Level : detail::WalkLevel {
        detail::Subfolders subs;
        std::vector<std::uint32_t> at;  // each subfolder's index in the listing
        std::size_t next = 0;
        bool has_video = false;
        bool all_watched = true;
        bool failed = false;  // the listing could not be read whole
        bool plain = true;    // no folder link met below
        bool clean = true;    // nothing below was skipped as entered before
        bool settled() const { return has_video && !all_watched; }
    };

    static void add(Level& l, const FolderStatus& s) {
        if (!s.has_video) return;
        l.has_video = true;
        if (!s.all_watched) l.all_watched = false;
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

    // The memo's answer for the subfolder keyed w_.path(), when it holds here.
    const StatusMemo::Known* reusable() {
        if (!w_.may_reuse()) return nullptr;
        const StatusMemo::Known* known = StatusWalkAccess::find(memo_, w_.path());
        return known != nullptr && known->plain ? known : nullptr;
    }

    // Takes the listing of the folder just entered: its videos are looked
    // up at once, its subfolders kept for the descent and hinted to the
    // reader in the order they will be entered.
    void read(Level& l) {
        const readahead::Listing& li = l.folder.listing;
        std::string& key = w_.path();
        l.subs.clear();
        l.at.clear();
        l.next = 0;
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
                pending_.append(key);
                detail::push_key(pending_, li.name(i));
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
                detail::push_key(key, l.subs.name_view(sub));
                const bool known = reusable() != nullptr;
                w_.back();
                if (known) continue;
            }
            w_.reader().hint(l.folder, l.at[sub.idx]);
        }
    }

    Step walk(const std::string& path, const std::string& key) {
        w_.start(key);
        pending_.clear();
        pending_ends_.clear();
        Reader::Folder f = w_.reader().list(path);
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                return Step::stopped;
            case detail::Admit::unreadable:
                *out_ = {false, false};
                *plain_ = true;
                return Step::done;
            default:
                break;
        }
        read(w_.push(std::move(f)));
        return w_.run(*this);
    }

    const state::AppState& st_;
    StatusMemo* memo_;
    detail::Walker<Level> w_;  // its path: the key of the folder being read
    FolderStatus* out_ = nullptr;
    bool* plain_ = nullptr;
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
