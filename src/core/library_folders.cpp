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

// The path with every link resolved, as a path key; empty when it cannot be
// resolved.
std::string real_key(const std::string& path) {
    const std::string real = detail::real_path(state::norm(path));
    return real.empty() ? real : state::norm(real);
}

// Whether key lies at or below folder, both path keys.
bool holds(std::string_view folder, std::string_view key) {
    if (!key.starts_with(folder)) return false;
    return key.size() == folder.size() || key[folder.size()] == detail::SEP ||
           (!folder.empty() && folder.back() == detail::SEP);
}

}  // namespace

std::string Homes::key_of(const std::string& path) {
    std::string key = state::norm(path);
    std::string real = real_key(path);
    if (real.empty()) return key;
    // Through no link below a library folder: that folder is no link either.
    if (real == key)
        for (const std::string& r : roots_)
            if (holds(state::norm(r), key)) return key;
    if (resolved_.empty())
        for (const std::string& r : roots_) {
            const std::string root_key = state::norm(r);
            resolved_.push_back({root_key, real_key(r)});
        }
    const Root* best = nullptr;
    for (const Root& r : resolved_) {
        if (r.real.empty() || !holds(r.real, real)) continue;
        // Under a library folder that is no link, the real path is the one the tree shows.
        if (r.real == r.key) return real;
        if (best == nullptr) best = &r;
    }
    if (best == nullptr) return real;
    std::string home = best->key;
    const std::string_view rest = std::string_view(real).substr(best->real.size());
    if (!rest.empty() && rest.front() != detail::SEP && !home.empty() && home.back() != detail::SEP)
        home += detail::SEP;
    home += rest;
    return home;
}

struct StatusWalkAccess {
    static const StatusMemo::Known* find(const StatusMemo* m, const std::string& key) {
        return m != nullptr ? m->find(key) : nullptr;
    }
    static void record(StatusMemo* m, const std::string& key, FolderStatus s, bool plain) {
        if (m != nullptr) m->record(key, s, plain);
    }
    static void sync(StatusMemo& m, const state::AppState& st) { m.sync(st); }
    static void met_links(StatusMemo* m) {
        if (m != nullptr) m->met_links_ = true;
    }
};

namespace {

using detail::Step;

// The recursive folder status as one walk of the shared walker: every
// listing comes whole from the read-ahead reader, which is told before each
// descent which subfolders follow. The memo's answers for subfolders stand
// in by the walker's rules. Its videos are keyed by the folder's home (see
// Homes): a folder reached through a link or under one (aliased) looks up
// both its home's key and the path's own.
class StatusWalk {
    struct Level;

public:
    StatusWalk(const state::AppState& st, StatusMemo* memo, Reader& reader)
        : st_(st), memo_(memo), w_(reader), homes_(st.roots()) {}

    // The status of the folder at path, whose key is key; false when the walk
    // could not finish (out of descriptors or memory).
    bool run(const std::string& path, const std::string& key, FolderStatus& out, bool& plain) {
        out_ = &out;
        plain_ = &plain;
        top_home_ = homes_.key_of(path);
        const Step s = w_.twice(memo_ != nullptr, [&] { return walk(path, key); });
        if (links_met_ || top_home_ != key) StatusWalkAccess::met_links(memo_);
        return s == Step::done;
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
            links_met_ = true;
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
        const std::size_t home_len = home_.size();
        if (sub.link) {
            // Reached through a link: known by its home from here down.
            homes_above_.push_back(home_);
            detail::push_key(home_, l.subs.name_view(sub));
            home_ = homes_.key_of(home_);
        } else {
            detail::push_key(home_, l.subs.name_view(sub));
        }
        Level& down = w_.push(std::move(f));
        down.home_len = home_len;
        down.relinked = sub.link;
        down.aliased = l.aliased || (sub.link && home_ != w_.path());
        read(down);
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
        // Back to the home of the folder below.
        if (l.relinked) {
            home_ = std::move(homes_above_.back());
            homes_above_.pop_back();
        } else {
            home_.resize(l.home_len);
        }
    }

private:
    struct Level : detail::WalkLevel {
        detail::Subfolders subs;
        std::vector<std::uint32_t> at;  // each subfolder's index in the listing
        std::size_t next = 0;
        bool has_video = false;
        bool all_watched = true;
        bool failed = false;       // the listing could not be read whole
        bool plain = true;         // no folder link met below
        bool clean = true;         // nothing below was skipped as entered before
        std::size_t home_len = 0;  // the length of the home of the folder below it
        bool aliased = false;      // its home is not its path
        bool relinked = false;     // entered through a link: the home below is on homes_above_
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
        // Its answer depends on flags outside its own path.
        l.plain = !l.aliased;
        l.clean = true;
        if (l.failed) return;
        // Once settled nothing below can change the answer.
        for (std::size_t i = 0; i < li.size() && !l.settled(); ++i) {
            Type t;
            bool link = false;
            if (!li.resolve(i, t, &link)) continue;
            if (t == Type::reg) {
                if (!is_video(li.name(i))) continue;
                if (l.aliased) {
                    if (!watched_here(li.name(i))) l.all_watched = false;
                    l.has_video = true;
                    continue;
                }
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

    // The video named name of the aliased folder being read: its home's flag
    // or the path's own.
    bool watched_here(std::string_view name) {
        std::string& key = w_.path();
        const std::size_t key_len = key.size(), home_len = home_.size();
        detail::push_key(key, name);
        detail::push_key(home_, name);
        const bool on = st_.is_watched_key(home_) || st_.is_watched_key(key);
        key.resize(key_len);
        home_.resize(home_len);
        return on;
    }

    Step walk(const std::string& path, const std::string& key) {
        w_.start(key);
        home_ = top_home_;
        homes_above_.clear();
        // Below a folder known by another home no memo answer holds.
        const bool aliased = home_ != key;
        if (aliased) w_.link_met();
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
        Level& top = w_.push(std::move(f));
        top.aliased = aliased;
        top.relinked = false;
        read(top);
        return w_.run(*this);
    }

    const state::AppState& st_;
    StatusMemo* memo_;
    detail::Walker<Level> w_;  // its path: the key of the folder being read
    FolderStatus* out_ = nullptr;
    bool* plain_ = nullptr;
    bool links_met_ = false;  // a folder link was met
    std::string home_;        // the key of the home of the folder being read
    std::vector<std::string> homes_above_;
    std::string top_home_;
    Homes homes_;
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
    not_plain_ = 0;
    shortest_ = static_cast<std::size_t>(-1);
    generation_ = st.watched().generation();
    watched_size_ = st.watched().size();
}

const StatusMemo::Known* StatusMemo::find(const std::string& key) const {
    const auto it = known_.find(key);
    return it != known_.end() ? &it->second : nullptr;
}

void StatusMemo::record(const std::string& key, FolderStatus status, bool plain) {
    if (!known_.try_emplace(key, Known{status, plain}).second) return;
    shortest_ = std::min(shortest_, key.size());
    if (!plain) ++not_plain_;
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
        const auto it = known_.find(next);
        if (it != known_.end()) {
            if (!it->second.plain) --not_plain_;
            known_.erase(it);
        }
        up = std::move(next);
    }
    // A folder link, or a folder known by another home, below one of the
    // others: it may have looked at this flag under another path.
    if (not_plain_ > 0) {
        std::erase_if(known_, [](const auto& k) { return !k.second.plain; });
        not_plain_ = 0;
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
// home: the key of the folder's home.
void add_progress(const std::string& path, const std::string& home, const state::AppState& st, Homes& homes,
                  FolderSet& seen, Progress& out) {
    if (!seen.first_visit(path)) return;
    const FolderListing l = list_folder(path);
    if (!l.ok) return;
    const std::string own = state::norm(path);
    const auto key = [](std::string k, std::string_view name) {
        detail::push_key(k, name);
        return k;
    };
    for (const std::string& f : l.files) {
        ++out.videos;
        if (st.is_watched_key(key(home, f)) || st.is_watched_key(key(own, f))) ++out.watched;
    }
    std::size_t link = 0;
    for (const std::string& d : l.folders) {
        const bool is_link = link < l.links.size() && l.links[link] == d;
        if (is_link) ++link;
        const std::string sub = paths::join(path, d, paths::native);
        add_progress(sub, is_link ? homes.key_of(key(home, d)) : key(home, d), st, homes, seen, out);
    }
}
}  // namespace

Progress folder_progress(const std::string& path, const state::AppState& st) {
    FolderSet seen;
    Homes homes(st.roots());
    Progress out;
    add_progress(path, homes.key_of(path), st, homes, seen, out);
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
