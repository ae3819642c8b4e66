#include "folder_counts.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "library_dir.h"
#include "library_readahead.h"
#include "library_walker.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::SEP;
using detail::Step;
using detail::Type;
using readahead::Reader;

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;
constexpr std::uint32_t TOMB = 0xFFFFFFFFu;  // an erased slot (slots hold index + 1)
constexpr std::size_t CHUNK = 1024;          // nodes per allocation: no slack beyond one chunk

enum : std::uint16_t {
    USED = 1,
    DIRTY = 2,          // its own entries must be read (again)
    HAS_ID = 4,         // its stat worked: it is a folder a walk enters
    VIA_LINK = 8,       // its entry in the folder above is a link
    COUNTED = 16,       // videos / watched hold the walk from it
    PLAIN = 32,         // and no folder link lies below it, nor is it aliased: the same inside any walk
    RACY = 64,          // changed just before it was read
    TRUSTED = 128,      // covered by the watcher since it was read or checked
    SUB_TRUSTED = 256,  // the same for every folder of its walk
    TOLD = 512,         // on_known has been called
    TOP = 1024,         // no folder above is known: its name is its whole key
    KEPT = 2048,        // scratch mark of a listing being applied
    // Holds a link other than to a folder (to a file, or to nothing): what
    // it leads to may change with no trace in this folder's stamp.
    LINKS_OUT = 4096,
    // Its home is not its path (reached through a link, or under one): its
    // own watched count reads flags outside its path, and holds only while
    // no flag changed since (flag_gen).
    ALIASED = 8192,
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 31);
}

// A key is hashed as it is built, a part at a time: FNV-1a over its bytes,
// mixed with its length at the end.
constexpr std::uint64_t FNV_START = 0xcbf29ce484222325ull;

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

std::uint32_t hash_of(std::uint64_t fnv_state, std::size_t size) {
    return static_cast<std::uint32_t>(mix(fnv_state, size));
}

std::uint32_t hash_key(std::string_view key) { return hash_of(fnv(FNV_START, key), key.size()); }

bool racy(const detail::Stamp& s, std::int64_t start, std::int64_t window) {
#ifdef _WIN32
    const std::int64_t latest = s.mtime;  // ctime holds the attributes there
#else
    const std::int64_t latest = std::max(s.mtime, s.ctime);
#endif
    return latest > start - window;
}

// A failure of a read that says the file system itself went away or broke,
// not that the folder is unreadable: what lies below is not known at all.
bool fs_lost(unsigned long err) {
#ifdef _WIN32
    // ERROR_UNEXP_NET_ERR, ERROR_NETNAME_DELETED, ERROR_IO_DEVICE
    return err == 59 || err == 64 || err == 1117;
#else
    return err == EIO || err == ENOTCONN || err == ESTALE;
#endif
}

// Why the stamp just taken failed (errno on POSIX; nothing to tell elsewhere).
unsigned long stamp_error() {
#ifdef _WIN32
    return 0;
#else
    return static_cast<unsigned long>(errno);
#endif
}

}  // namespace

struct FolderCounts::Node {
    std::uint32_t parent = NONE;
    std::uint32_t first = NONE;  // first subfolder, in walk order
    std::uint32_t next = NONE;   // next subfolder of the same parent
    std::uint32_t name_at = 0;   // its key's last part in names_ (a top node: the whole key)
    std::uint16_t name_len = 0;
    std::uint16_t flags = 0;
    std::uint32_t own_videos = 0, own_watched = 0;
    std::uint32_t videos = 0, watched = 0;
    std::uint32_t hash = 0;  // of its key, for the index
    // The flag change its own count (aliased) or its walk's counts (not
    // plain) were made after.
    std::uint32_t flag_gen = 0;
    std::uint64_t id = 0;           // device and inode, mixed
    std::uint64_t stamp = 0;        // identity and times, mixed
    std::uint32_t checked = 0;      // the epoch its stamp was last found good in
    std::uint32_t sub_checked = 0;  // the epoch every folder of its walk was
};

// The counts' walk, by the shared walker: a level per folder entered, over
// the nodes kept from before. A folder whose entries hold is gone through
// without listing it (its Reader::Folder entered only once something below
// it must be stated or listed); one that does not is listed again. Either
// way every stamp and listing below the first folder is taken relative to
// the folder above it.
class FolderCounts::Walk {
    struct Level;

public:
    Walk(FolderCounts& c, const state::AppState& st, bool first_read)
        : c_(c), st_(st), reader_(options(first_read)), w_(reader_), homes_(st.roots()) {}

    // The progress of node top, keyed key; false when the walk could not
    // finish (out of descriptors or memory).
    bool run(std::uint32_t top, const std::string& key, Progress& out) {
        out_ = &out;
        top_home_ = homes_.key_of(key);
        return w_.twice(true, [&] { return walk(top, key); }) == Step::done && !stopped_;
    }
    // Whether a folder's reads failed as a lost file system's do.
    bool lost() const { return lost_; }

    // The walker's visitor.
    bool more(const Level& l) const { return l.next != NONE; }

    // The next subfolder of the folder on top: entered, answered by its own
    // counts, or passed over. Again when a link is met after counts were
    // reused.
    Step step(Level& l) {
        const std::uint32_t c = l.next;
        Node& cn = at(c);
        l.next = cn.next;
        detail::push_key(w_.path(), c_.name_of(cn));
        fnv_ = fnv(l.fnv, key().substr(l.path_len));
        const bool relinked = (cn.flags & VIA_LINK) != 0;
        if (relinked) {
            l.plain = false;
            if (!w_.link_met()) return Step::again;
            c_.met_links_ = true;
        } else if (w_.may_reuse() && (cn.flags & (COUNTED | PLAIN)) == (COUNTED | PLAIN) && fresh(cn)) {
            // Known to have no link below: it counts the same here as alone.
            w_.reused();
            l.acc.videos += cn.videos;
            l.acc.watched += cn.watched;
            l.trusted = l.trusted && (cn.flags & SUB_TRUSTED) != 0;
            w_.back();
            return Step::on;
        }
        const std::size_t home_len = home_.size();
        if (relinked) {
            // Known by its home from here down.
            homes_above_.push_back(home_);
            detail::push_key(home_, c_.name_of(cn));
            home_ = homes_.key_of(home_);
        } else {
            detail::push_key(home_, c_.name_of(cn));
        }
        set_aliased(c, l.aliased || (relinked && home_ != key()));
        bool relisted = false;
        Reader::Folder f = ensure(c, relisted);
        if ((cn.flags & HAS_ID) == 0 || !w_.first_visit(cn.id)) {
            if ((cn.flags & HAS_ID) != 0) l.clean = false;
            w_.back();
            home_back(relinked, home_len);
            return Step::on;
        }
        enter(c, std::move(f), relisted, relinked);
        return Step::on;
    }

    // The folder on top is done: its counts go to the one below, or out.
    void leave(Level& l) {
        Node& node = at(l.node);
        // What a walk of this folder alone would count, unless something
        // below was skipped for having been entered before.
        if (l.clean && !stopped_ && !lost_) {
            node.videos = l.acc.videos;
            node.watched = l.acc.watched;
            node.flags |= COUNTED;
            node.flags &= static_cast<std::uint16_t>(~(PLAIN | SUB_TRUSTED));
            if (l.plain) node.flags |= PLAIN;
            if (l.trusted) node.flags |= SUB_TRUSTED;
            node.sub_checked = c_.epoch_;
            node.flag_gen = c_.flag_gen_;
        }
        if (w_.depth() == 1) {
            *out_ = l.acc;
            return;
        }
        Level& up = w_.at(w_.depth() - 2);
        up.acc.videos += l.acc.videos;
        up.acc.watched += l.acc.watched;
        up.clean = up.clean && l.clean;
        up.plain = up.plain && l.plain;
        up.trusted = up.trusted && l.trusted;
        home_back(l.relinked, up.home_len);
    }

private:
    struct Level : detail::WalkLevel {
        std::uint32_t node = NONE;
        std::uint32_t next = NONE;  // the subfolder to enter next
        Progress acc;
        bool clean = true;    // nothing below was skipped as entered before
        bool plain = true;    // no folder link met below
        bool trusted = true;  // every folder so far covered, nothing reported
        // Its counts, those of the levels below and of every folder above
        // them, dropped in this walk (none set again while it is on the stack).
        bool dropped = false;
        std::uint64_t fnv = 0;  // its key hashed, before the length is mixed in
        std::size_t home_len = 0;
        bool aliased = false;   // its home is not its path
        bool relinked = false;  // entered through a link: the home above is on homes_above_
    };

    // Below a folder read again most subfolders are known already: only
    // what is hinted then. A first count reads ahead below too.
    static Reader::Options options(bool first_read) {
        Reader::Options o;
        o.below = first_read;
        return o;
    }

    Node& at(std::uint32_t n) { return c_.at(n); }

    bool covered() const { return c_.covered(key()); }
    const std::string& key() const { return w_.path(); }

    // The folder on top, entered through the reader when the walk holds no
    // listing of it: the levels below it that hold none enter theirs first.
    const Reader::Folder& folder() {
        std::size_t d = w_.depth() - 1;
        while (d > 0 && !w_.at(d).folder.held()) --d;
        if (!w_.at(d).folder.held()) w_.at(d).folder = reader_.enter(key().substr(0, w_.at(d).path_len));
        for (++d; d < w_.depth(); ++d)
            w_.at(d).folder = reader_.enter(w_.at(d - 1).folder, c_.name_of(at(w_.at(d).node)));
        return w_.top().folder;
    }

    // The stamp of node n, keyed key(): by its path for the folder a walk
    // starts from, relative to the folder on top for any other.
    bool stamp(std::uint32_t n, detail::Stamp& s) {
        if (c_.on_read) c_.on_read(key());
        const bool ok =
            w_.depth() == 0 ? detail::stamp_of(key(), s) : reader_.stamp(folder(), c_.name_of(at(n)), s);
        stamp_error_ = ok ? 0 : stamp_error();
        return ok;
    }

    // The node's own entries are as on the disk, read again when its stamp
    // says they may not be; what was read again comes back.
    Reader::Folder ensure(std::uint32_t n, bool& relisted) {
        switch (c_.check(n, w_.depth() == 0)) {
            case Check::holds:
                return {};
            case Check::stamp: {
                detail::Stamp s;
                const bool ok = stamp(n, s);
                if (c_.stamp_holds(n, key(), ok ? &s : nullptr)) return {};
                break;
            }
            case Check::stale:
                break;
        }
        relisted = true;
        return relist(n);
    }

    // The counts of n and of every folder above it go. Those below the
    // first level on the stack dropped already in this walk are dropped
    // still: only a folder left sets its counts again.
    void drop_above(std::uint32_t n) {
        std::size_t d = w_.depth();
        for (; d > 0 && !w_.at(d - 1).dropped; --d) w_.at(d - 1).dropped = true;
        c_.drop_above(n, d > 0 ? w_.at(d - 1).node : NONE);
    }

    Reader::Folder relist(std::uint32_t n) {
        Node& node = at(n);
        // Told first, so that a watch is in place before the folder is read.
        if ((node.flags & TOLD) == 0) {
            node.flags |= TOLD;
            if (c_.on_known) c_.on_known(key());
        }
        drop_above(n);
        const bool had_id = (node.flags & HAS_ID) != 0;
        node.flags &= static_cast<std::uint16_t>(~(DIRTY | RACY | TRUSTED | HAS_ID | LINKS_OUT));
        node.checked = c_.epoch_;
        node.own_videos = node.own_watched = 0;
        detail::Stamp s;
        if (!stamp(n, s)) {
            node.stamp = 0;
            if (fs_lost(stamp_error_)) fail(node);
            set_children(n, nullptr);
            return {};
        }
        // Another folder under the same path now: its watch is another one.
        if (had_id && node.id != mix(s.id.dev, s.id.ino) && c_.on_known) c_.on_known(key());
        node.flags |= HAS_ID;
        node.id = mix(s.id.dev, s.id.ino);
        node.stamp = c_.stamp_hash(s);
        if (racy(s, c_.start_, c_.racy_ns_))
            node.flags |= RACY;
        else if (covered())
            node.flags |= TRUSTED;
        if (c_.on_read) c_.on_read(key());
        Reader::Folder f = w_.depth() == 0 ? reader_.list(key()) : reader_.list(folder(), c_.name_of(at(n)));
        const readahead::Listing& li = f.listing;
        if (li.error != 0) {
            // Unreadable, or read in part: nothing counts. Out of descriptors:
            // no answer at all, and read again next time.
            if (detail::exhausted(li.error)) {
                stopped_ = true;
                node.flags |= DIRTY;
            } else if (fs_lost(li.error)) {
                fail(node);
            }
            set_children(n, nullptr);
            return {};
        }
        subs_.clear();
        std::string& key = w_.path();
        const std::size_t key_len = key.size(), home_len = home_.size();
        const bool aliased = (node.flags & ALIASED) != 0;
        node.flag_gen = c_.flag_gen_;
        for (std::size_t i = 0; i < li.size(); ++i) {
            Type t;
            bool link = false;
            // An entry that could not be tested may be testable later.
            const bool tested = li.resolve(i, t, &link);
            if (!tested || (link && t != Type::dir)) node.flags |= LINKS_OUT;
            if (!tested) continue;
            if (t == Type::reg) {
                if (!is_video(li.name(i))) continue;
                ++node.own_videos;
                detail::push_key(key, li.name(i));
                bool on = st_.is_watched_key(key);
                key.resize(key_len);
                if (!on && aliased) {
                    detail::push_key(home_, li.name(i));
                    on = st_.is_watched_key(home_);
                    home_.resize(home_len);
                }
                if (on) ++node.own_watched;
            } else if (t == Type::dir) {
                subs_.add(li.name(i), link);
            }
        }
        subs_.sort();
        set_children(n, &subs_, &f);
        return f;
    }

    // The file system failed under the node: the answer is not the whole,
    // nothing above it is kept as counted, and it is read again next time.
    void fail(Node& node) {
        lost_ = true;
        node.flags |= DIRTY;
    }

    // Makes the node's subfolders those listed (none when null), in walk
    // order, keeping the nodes of those still there; those to be read again
    // are hinted to the reader, below the listing of n.
    void set_children(std::uint32_t n, const detail::Subfolders* subs,
                      const Reader::Folder* listed = nullptr) {
        old_.clear();
        for (std::uint32_t c = at(n).first; c != NONE; c = at(c).next) {
            old_.push_back(c);
            at(c).flags &= static_cast<std::uint16_t>(~KEPT);
        }
        std::uint32_t prev = NONE;
        at(n).first = NONE;
        std::string& key = w_.path();
        const std::size_t key_len = key.size();
        for (std::size_t i = 0; subs != nullptr && i < subs->size(); ++i) {
            const detail::Subfolders::Entry& e = (*subs)[i];
            detail::push_key(key, subs->name_view(e));
            const std::uint32_t c = child(n, key_len);
            if (c != NONE && (at(c).flags & KEPT) == 0) {
                Node& cn = at(c);
                cn.flags |= KEPT;
                if (((cn.flags & VIA_LINK) != 0) != e.link) {
                    cn.flags ^= VIA_LINK;
                    cn.flags |= DIRTY;
                    c_.links_ += e.link ? 1 : -1;
                }
                if ((cn.flags & DIRTY) != 0) reader_.hint(*listed, subs->name_view(e));
                (prev == NONE ? at(n).first : at(prev).next) = c;
                prev = c;
            }
            key.resize(key_len);
        }
        if (prev != NONE) at(prev).next = NONE;
        for (const std::uint32_t c : old_)
            if ((at(c).flags & KEPT) == 0) c_.free_subtree(c);
    }

    // The node of the subfolder keyed key(), made or taken over; NONE when
    // the key cannot be kept. fnv_ is n's key hashed.
    std::uint32_t child(std::uint32_t n, std::size_t parent_len) {
        const std::string& key = this->key();
        const std::size_t name_at = parent_len + (key[parent_len] == SEP ? 1 : 0);
        if (key.size() - name_at > 0xFFFF) return NONE;
        const std::uint32_t h = hash_of(fnv(fnv_, std::string_view(key).substr(parent_len)), key.size());
        std::uint32_t c = c_.find(key, h, n, name_at);
        if (c == NONE) return c_.add_node(n, key, name_at, h);
        Node& cn = at(c);
        if (cn.parent != n && (cn.flags & TOP) != 0) {
            // Asked about before its parent: now below it, named by its last part.
            const std::size_t drop = cn.name_len - (key.size() - name_at);
            cn.name_at += static_cast<std::uint32_t>(drop);
            cn.name_len = static_cast<std::uint16_t>(key.size() - name_at);
            c_.dead_name_bytes_ += drop;
            cn.flags &= static_cast<std::uint16_t>(~TOP);
            cn.parent = n;
            cn.next = NONE;
        }
        return cn.parent == n ? c : NONE;
    }

    bool fresh(const Node& node) const {
        return (node.flags & DIRTY) == 0 &&
               ((node.flags & SUB_TRUSTED) != 0 || node.sub_checked == c_.epoch_);
    }

    void enter(std::uint32_t n, Reader::Folder f, bool dropped, bool relinked) {
        const Node& node = at(n);
        Level& l = w_.push(std::move(f));
        l.dropped = dropped;
        l.fnv = fnv_;
        l.node = n;
        l.next = node.first;
        l.acc = {node.own_videos, node.own_watched};
        l.home_len = home_.size();
        l.aliased = (node.flags & ALIASED) != 0;
        l.relinked = relinked;
        l.clean = true;
        // Its counts depend on flags outside its path.
        l.plain = !l.aliased;
        l.trusted = (node.flags & (TRUSTED | VIA_LINK | LINKS_OUT)) == TRUSTED;
    }

    // Marks the node aliased or not, as the way there says; a change means
    // its own count was made under the other rule.
    void set_aliased(std::uint32_t n, bool aliased) {
        Node& node = at(n);
        if (((node.flags & ALIASED) != 0) == aliased) return;
        node.flags ^= ALIASED;
        node.flags |= DIRTY;
    }

    // Back to the home of the level above, from that of a level left (or of
    // a subfolder not entered, relinked when through a link).
    void home_back(bool relinked, std::size_t len) {
        if (relinked) {
            home_ = std::move(homes_above_.back());
            homes_above_.pop_back();
        } else {
            home_.resize(len);
        }
    }

    Step walk(std::uint32_t top, const std::string& key) {
        w_.start(key);
        fnv_ = fnv(FNV_START, key);
        home_ = top_home_;
        homes_above_.clear();
        // Below a folder known by another home no count holds as it was made.
        const bool aliased = home_ != key;
        if (aliased) {
            w_.link_met();
            c_.met_links_ = true;
        }
        set_aliased(top, aliased);
        bool relisted = false;
        Reader::Folder f = ensure(top, relisted);
        if ((at(top).flags & HAS_ID) != 0) w_.first_visit(at(top).id);
        enter(top, std::move(f), relisted, false);
        return w_.run(*this);
    }

    FolderCounts& c_;
    const state::AppState& st_;
    Reader reader_;
    detail::Walker<Level, std::uint64_t, std::hash<std::uint64_t>>
        w_;  // its path: the key of the folder on top
    Progress* out_ = nullptr;
    bool stopped_ = false;
    bool lost_ = false;
    unsigned long stamp_error_ = 0;
    std::uint64_t fnv_ = 0;  // the key of the folder being tried, hashed
    std::string home_;       // the key of the home of the folder being tried
    std::vector<std::string> homes_above_;
    std::string top_home_;
    Homes homes_;
    detail::Subfolders subs_;
    std::vector<std::uint32_t> old_;
};

FolderCounts::FolderCounts() = default;
FolderCounts::~FolderCounts() = default;

FolderCounts::Node& FolderCounts::at(std::uint32_t n) { return chunks_[n / CHUNK][n % CHUNK]; }
const FolderCounts::Node& FolderCounts::at(std::uint32_t n) const { return chunks_[n / CHUNK][n % CHUNK]; }

std::string_view FolderCounts::name_of(const Node& node) const {
    return std::string_view(names_).substr(node.name_at, node.name_len);
}

bool FolderCounts::key_is(std::uint32_t n, std::string_view key) const {
    std::size_t end = key.size();
    for (;;) {
        const Node& node = at(n);
        const std::string_view name = name_of(node);
        if ((node.flags & TOP) != 0) return end == name.size() && key.substr(0, end) == name;
        if (end < name.size() || key.substr(end - name.size(), name.size()) != name) return false;
        end -= name.size();
        const Node& up = at(node.parent);
        const bool sep_ends_parent =
            (up.flags & TOP) != 0 && !name_of(up).empty() && name_of(up).back() == SEP;
        if (!sep_ends_parent) {
            if (end == 0 || key[end - 1] != SEP) return false;
            --end;
        }
        n = node.parent;
    }
}

std::uint32_t FolderCounts::find(std::string_view key, std::uint32_t hash, std::uint32_t parent,
                                 std::size_t name_at) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == 0) return NONE;
        if (s == TOMB || at(s - 1).hash != hash) continue;
        const Node& node = at(s - 1);
        // Below the parent its key extends, a node is the key by its last part.
        if (parent != NONE && node.parent == parent && (node.flags & TOP) == 0) {
            if (name_of(node) == key.substr(name_at)) return s - 1;
        } else if (key_is(s - 1, key)) {
            return s - 1;
        }
    }
}

std::uint32_t FolderCounts::find(std::string_view key, std::uint32_t hash) const {
    return find(key, hash, NONE, 0);
}

std::uint32_t FolderCounts::find(std::string_view key) const { return find(key, hash_key(key)); }

void FolderCounts::index_place(std::uint32_t n, std::uint32_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0 && slots_[i] != TOMB) i = (i + 1) & mask;
    if (slots_[i] == TOMB) --tombs_;
    slots_[i] = n + 1;
}

void FolderCounts::index_insert(std::uint32_t n, std::uint32_t hash) {
    if ((live_ + tombs_ + 1) * 5 > slots_.size() * 3) {
        // Rebuilt at twice the size, or at the same size when erased slots
        // fill it.
        std::size_t size = slots_.empty() ? 64 : slots_.size();
        while ((live_ + 1) * 2 > size) size *= 2;
        slots_.assign(size, 0);
        tombs_ = 0;
        for (std::uint32_t m = 0; m < used_; ++m)
            if (m != n && (at(m).flags & USED) != 0) index_place(m, at(m).hash);
    }
    index_place(n, hash);
}

void FolderCounts::index_erase(std::uint32_t n) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = at(n).hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) return;
        if (slots_[i] == n + 1) {
            slots_[i] = TOMB;
            ++tombs_;
            return;
        }
    }
}

std::uint32_t FolderCounts::add_node(std::uint32_t parent, std::string_view key, std::size_t name_at,
                                     std::uint32_t hash) {
    std::uint32_t n;
    if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
    } else {
        if (used_ % CHUNK == 0) chunks_.push_back(std::make_unique<Node[]>(CHUNK));
        n = static_cast<std::uint32_t>(used_++);
    }
    Node& node = at(n);
    node = Node{};  // NOLINT(bugprone-use-after-move): a node slot reused
    node.parent = parent;
    node.name_at = static_cast<std::uint32_t>(names_.size());
    node.name_len = static_cast<std::uint16_t>(key.size() - name_at);
    names_.append(key.substr(name_at));
    node.flags = USED | DIRTY | (parent == NONE ? TOP : 0);
    node.hash = hash;
    ++live_;
    index_insert(n, hash);
    return n;
}

void FolderCounts::free_subtree(std::uint32_t n) {
    stack_.assign(1, n);
    while (!stack_.empty()) {
        const std::uint32_t m = stack_.back();
        stack_.pop_back();
        for (std::uint32_t c = at(m).first; c != NONE; c = at(c).next) stack_.push_back(c);
        index_erase(m);
        Node& node = at(m);
        if ((node.flags & VIA_LINK) != 0) --links_;
        dead_name_bytes_ += node.name_len;
        node.flags = 0;
        free_.push_back(m);
        --live_;
    }
}

void FolderCounts::drop_above(std::uint32_t n, std::uint32_t until) {
    for (; n != until && n != NONE; n = at(n).parent) {
        Node& node = at(n);
        node.flags &= static_cast<std::uint16_t>(~(COUNTED | SUB_TRUSTED));
        node.sub_checked = 0;
    }
}

void FolderCounts::forget_all_counts() {
    ++flag_gen_;
    for (std::uint32_t m = 0; m < used_; ++m) {
        Node& node = at(m);
        if ((node.flags & USED) == 0) continue;
        node.flags = static_cast<std::uint16_t>((node.flags & ~(COUNTED | SUB_TRUSTED)) | DIRTY);
        node.sub_checked = 0;
    }
}

void FolderCounts::sync(const state::AppState& st) {
    // Other library folders give other homes.
    if (roots_ != st.roots()) {
        forget_all_counts();
        roots_ = st.roots();
    }
    if (generation_ == st.watched().generation() && watched_size_ == st.watched().size()) return;
    forget_all_counts();
    generation_ = st.watched().generation();
    watched_size_ = st.watched().size();
}

void FolderCounts::squeeze_names() {
    if (dead_name_bytes_ < 4096 || dead_name_bytes_ * 2 < names_.size()) return;
    std::string kept;
    kept.reserve(names_.size() - dead_name_bytes_);
    for (std::uint32_t m = 0; m < used_; ++m) {
        Node& node = at(m);
        if ((node.flags & USED) == 0) continue;
        const std::string_view name = name_of(node);
        node.name_at = static_cast<std::uint32_t>(kept.size());
        kept.append(name);
    }
    names_.swap(kept);
    dead_name_bytes_ = 0;
}

std::uint64_t FolderCounts::stamp_hash(const detail::Stamp& s) {
    return mix(mix(mix(mix(1, s.id.dev), s.id.ino), static_cast<std::uint64_t>(s.mtime)),
               static_cast<std::uint64_t>(s.ctime));
}

bool FolderCounts::covered(const std::string& key) const {
    return coverage_ != nullptr && coverage_->covers(key);
}

FolderCounts::Check FolderCounts::check(std::uint32_t n, bool asked) const {
    const Node& node = at(n);
    if ((node.flags & DIRTY) != 0) return Check::stale;
    if ((node.flags & ALIASED) != 0 && node.flag_gen != flag_gen_) return Check::stale;
    // A watch sees a folder's own entries, not the way to it: the folder
    // asked about (the folders above it may have changed unseen, links
    // among them), or one reached through a link (whose target's path may
    // change), is stated in every epoch.
    if (node.checked == epoch_) return Check::holds;
    if ((node.flags & LINKS_OUT) != 0) return Check::stale;
    if (!asked && (node.flags & (TRUSTED | VIA_LINK)) == TRUSTED) return Check::holds;
    return Check::stamp;
}

bool FolderCounts::stamp_holds(std::uint32_t n, const std::string& key, const detail::Stamp* s) {
    Node& node = at(n);
    const bool same = s != nullptr ? (node.flags & HAS_ID) != 0 && stamp_hash(*s) == node.stamp
                                   : (node.flags & HAS_ID) == 0;
    if (!same || (node.flags & RACY) != 0) return false;
    node.checked = epoch_;
    if (covered(key)) node.flags |= TRUSTED;
    return true;
}

bool FolderCounts::holds(std::uint32_t n, const std::string& key, bool asked) {
    const Check c = check(n, asked);
    if (c != Check::stamp) return c == Check::holds;
    detail::Stamp s;
    return stamp_holds(n, key, detail::stamp_of(key, s) ? &s : nullptr);
}

bool FolderCounts::counts_hold(const Node& node) const {
    return (node.flags & PLAIN) != 0 || node.flag_gen == flag_gen_;
}

FolderCounts::Known FolderCounts::known(const std::string& path, const state::AppState& st) {
    sync(st);
    const std::string key = state::norm(path);
    const std::uint32_t n = key.empty() || key.size() > 0xFFFF ? NONE : find(key);
    if (n == NONE || (at(n).flags & COUNTED) == 0 || !counts_hold(at(n))) return {};
    const Node& node = at(n);
    const Progress p{node.videos, node.watched};
    start_ = detail::now_ns();
    if (on_read) on_read(key);
    const bool fresh = holds(n, key, true) && ((node.flags & SUB_TRUSTED) != 0 || node.sub_checked == epoch_);
    return {fresh ? Known::fresh : Known::stale, p};
}

Progress FolderCounts::progress(const std::string& path, const state::AppState& st) {
    incomplete_ = false;
    sync(st);
    const std::string key = state::norm(path);
    if (key.empty() || key.size() > 0xFFFF) return folder_progress(path, st);
    const auto h = hash_key(key);
    std::uint32_t n = find(key, h);
    if (n == NONE) n = add_node(NONE, key, 0, h);
    start_ = detail::now_ns();
    const Node& node = at(n);
    if (on_read) on_read(key);
    if ((node.flags & COUNTED) != 0 && counts_hold(node) && holds(n, key, true) &&
        ((node.flags & SUB_TRUSTED) != 0 || node.sub_checked == epoch_))
        return {node.videos, node.watched};
    Walk w(*this, st, (node.flags & DIRTY) != 0 && node.first == NONE);
    Progress out;
    const bool finished = w.run(n, key, out);
    incomplete_ = w.lost();
    squeeze_names();
    // A walk that could not finish answers as an unreadable folder does.
    return finished ? out : Progress{};
}

void FolderCounts::watched_changed(const std::string& key, const state::AppState& st) {
    const std::uint64_t gen = st.watched().generation();
    const std::size_t size = st.watched().size();
    if (gen == generation_ && size == watched_size_) return;
    const bool watched = st.is_watched_key(key);
    const bool one_change = size == (watched ? watched_size_ + 1 : watched_size_ - 1);
    generation_ = gen;
    watched_size_ = size;
    // Counts that read flags outside their own path (aliased, or not plain)
    // may have read this one under another path.
    ++flag_gen_;
    if (!one_change) {
        forget_all_counts();
        return;
    }
    // Only a video listed in a known folder is counted.
    const std::string dir = paths::dirname(key, paths::native);
    if (dir.empty() || dir == key || !is_video(paths::basename(key, paths::native))) return;
    const std::uint32_t n = find(dir);
    if (n == NONE) return;
    Node& node = at(n);
    // A folder known by another home counts this flag among others: counted again.
    if ((node.flags & (DIRTY | HAS_ID | ALIASED)) != HAS_ID) {
        drop_above(n, NONE);
        return;
    }
    Type type;
    const bool tested = detail::type_at(key, type);
    if (tested && type != Type::reg) return;
    const auto adjust = [watched](std::uint32_t& w, std::uint32_t total) {
        if (watched ? w >= total : w == 0) return false;
        w += watched ? 1 : static_cast<std::uint32_t>(-1);
        return true;
    };
    // A file that cannot be tested (in a folder listed but not entered) may
    // be among what was listed or not; one that is not was added since the
    // listing. Either way the folder is read again.
    if (!tested || !adjust(node.own_watched, node.own_videos)) {
        node.flags |= DIRTY;
        drop_above(n, NONE);
        return;
    }
    // Above a folder link the file may lie in a folder the walk skips:
    // those counts go, the plain ones follow.
    for (std::uint32_t m = n; m != NONE; m = at(m).parent) {
        Node& up = at(m);
        if ((up.flags & (COUNTED | PLAIN)) != (COUNTED | PLAIN) || !adjust(up.watched, up.videos))
            up.flags &= static_cast<std::uint16_t>(~COUNTED);
    }
}

void FolderCounts::folder_changed(const std::string& folder) {
    ++epoch_;
    const std::string key = state::norm(folder);
    const std::uint32_t n = find(key);
    if (n != NONE) {
        at(n).flags |= DIRTY;
        drop_above(n, NONE);
    }
    // Folders above it that were asked about before their parents: above
    // the top of its own chain, which drop_above went up already.
    std::uint32_t top = n;
    while (top != NONE && (at(top).flags & TOP) == 0) top = at(top).parent;
    const std::string from = top != NONE ? std::string(name_of(at(top))) : key;
    for (std::string up = paths::dirname(from, paths::native); !up.empty();) {
        const std::uint32_t m = find(up);
        if (m != NONE) drop_above(m, NONE);
        std::string next = paths::dirname(up, paths::native);
        if (next == up) break;
        up = std::move(next);
    }
    // The same folder reached through links, under other keys.
    if (links_ == 0) return;
    detail::FileId id;
    if (!detail::id_of(key, id)) return;
    const std::uint64_t mixed = mix(id.dev, id.ino);
    for (std::uint32_t m = 0; m < used_; ++m) {
        Node& node = at(m);
        if ((node.flags & (USED | HAS_ID)) != (USED | HAS_ID) || node.id != mixed) continue;
        node.flags |= DIRTY;
        drop_above(m, NONE);
    }
}

void FolderCounts::recheck_all() {
    ++epoch_;
    for (std::uint32_t m = 0; m < used_; ++m)
        at(m).flags &= static_cast<std::uint16_t>(~(TRUSTED | SUB_TRUSTED));
}

void FolderCounts::set_coverage(const WatchCoverage* coverage) {
    coverage_ = coverage;
    recheck_all();
}

std::size_t FolderCounts::bytes() const {
    return sizeof(*this) + chunks_.size() * (CHUNK * sizeof(Node) + sizeof(chunks_[0])) + names_.capacity() +
           slots_.capacity() * sizeof(std::uint32_t) + free_.capacity() * sizeof(std::uint32_t) +
           stack_.capacity() * sizeof(std::uint32_t);
}

}  // namespace library
