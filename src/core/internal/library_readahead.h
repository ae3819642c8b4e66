// Directory listings read ahead of a walk, by a small pool of threads.
// Internal to the core.
//
// The walk stays single-threaded and in its own order. It asks for the whole
// listing of each folder as it gets there: a root by its path, a subfolder as
// an entry of its parent's listing or by its path. Before descending it says which
// subfolders it will ask for, in its order (hints), and the pool lists them
// meanwhile, and below them the plain subfolders it finds, so that on a slow
// disk or a network share many listings wait at once instead of one after
// another. A listing the pool has ready is handed over; one it is reading is
// waited for; one it has not begun, the walk reads itself. A listing that
// failed in the pool is read again by the walk, so every answer, error
// included, is the walk's own.
//
// Threads only read the disk into memory. They start when a walk proves big
// or slow, and end with the reader: between walks nothing is left running or
// held. What they hold ready is bounded (Options::budget); what the walk has
// passed by is dropped as soon as its order shows it will not come back.
// Descriptors are bounded too: a few folders stay open so that subfolders are
// opened relative to them, and any path, whatever its length, can be listed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "library_dir.h"

namespace library::readahead {

using detail::FileId;
using detail::Type;

// What a stat of an entry said, links followed. Only for the entries whose
// type the listing did not settle: links, and entries of unknown type.
struct Stat {
    bool link = false;        // the entry itself is a link (a reparse point of the link kinds on Windows)
    unsigned long error = 0;  // why the stat failed (errno, or a Win32 code); 0 when it worked
    std::uint32_t mode = 0;   // the file type bits of st_mode (S_IFDIR, S_IFREG, ...)
    FileId id;                // device and inode
};

struct Entry {
    std::uint32_t name = 0;        // offset of the NUL-terminated name in Listing::names
    std::uint32_t size = 0;        // length of the name
    Type type = Type::other;       // as the listing gave it: unknown for links and untold types
    std::uint32_t stat = NO_STAT;  // index in Listing::stats, for type unknown
    static constexpr std::uint32_t NO_STAT = 0xffffffffu;
};

// What a walk makes of each listing it will take (its subfolders sorted, its
// names matched...), made on the thread that read the listing, so that a
// pool's threads do that work too and the walk only takes it.
struct Digest {
    virtual ~Digest() = default;
    virtual std::size_t bytes() const = 0;
};

// The whole listing of one folder, in the system's order, without "." and "..".
struct Listing {
    // Why opening or reading the folder failed; 0 when it did not. The
    // entries read before a failure are kept.
    unsigned long error = 0;
    bool opened = false;  // the folder was opened: a failure came while reading it
    bool has_id = false;  // the folder's own identity could be taken
    FileId id;
    std::string names;
    std::vector<Entry> entries;
    std::vector<Stat> stats;
    std::unique_ptr<Digest> digest;  // of a listing read whole, when the reader makes them

    std::size_t size() const { return entries.size(); }
    std::string_view name(std::size_t i) const { return {names.data() + entries[i].name, entries[i].size}; }
    const char* c_name(std::size_t i) const { return names.c_str() + entries[i].name; }
    Type type(std::size_t i) const { return entries[i].type; }
    const Stat* stat(std::size_t i) const {
        return entries[i].stat == Entry::NO_STAT ? nullptr : &stats[entries[i].stat];
    }
    // The entry's type with links followed (dir, reg or other), by the rules
    // of Dir::resolve: false when testing it failed; a link to nothing is
    // `other`, no failure.
    bool resolve(std::size_t i, Type& out, bool* is_link = nullptr) const;
    // Memory it holds.
    std::size_t bytes() const;
};

// Lists a folder now, on the calling thread; nofollow refuses a link. The
// reference the reader is measured against.
Listing list_now(const std::string& path, bool nofollow = false);

// Threads for a walk: suited to I/O rather than to cores, bounded by the
// descriptor limit; 0 (everything read by the walk) where it is too low.
std::size_t default_threads();

class Reader {
    struct Node;

public:
    struct Options {
        std::size_t threads = default_threads();
        // Bytes of listings and bookkeeping held for the walk at most; the
        // pool waits when it is reached (one listing may pass it).
        std::size_t budget = std::size_t{32} << 20;
        // The pool starts once the walk has read this many listings itself,
        // or sooner when one of them was slow: small walks on a warm disk
        // start no thread at all.
        std::size_t start_after = 16;
        // Below each folder listed, its plain subfolders (no links) are read
        // ahead too, before the walk gets there to hint them. Off: only what
        // is hinted.
        bool below = true;
        // Made of every listing read whole, by whichever thread read it.
        std::function<std::unique_ptr<Digest>(const Listing&)> digest;
    };

    // A listing handed to the walk, and the way to the listings of its
    // entries. Must not outlive its reader.
    class Folder {
    public:
        Folder() = default;
        Folder(Folder&& o) noexcept;
        Folder& operator=(Folder&& o) noexcept;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();

        // Whether it stands for a folder of its reader (a failed ask gives none).
        bool held() const { return node_ != nullptr; }

        Listing listing;

    private:
        friend class Reader;
        void reset();
        Reader* owner_ = nullptr;
        Node* node_ = nullptr;
    };

    Reader() : Reader(Options{}) {}
    explicit Reader(Options options);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The listing of a folder by its path: a root, or any folder of a walk
    // that goes by paths (each joined to the one above with the separator).
    Folder list(const std::string& path);
    // The listing of entry i of a folder the walk holds; nofollow refuses a
    // link (the folder was replaced by one since it was listed).
    Folder list(const Folder& parent, std::size_t i, bool nofollow = false);
    // The same by the entry's name, for a parent whose listing the walk did
    // not take (entered with enter()).
    Folder list(const Folder& parent, std::string_view name, bool nofollow = false);

    // A folder the walk goes through without its listing (it knows its
    // entries from before): a Folder with nothing listed, through which the
    // listings and stamps of what lies below are taken relative to it. A
    // root by its path, or an entry of a folder the walk holds. Nothing is
    // opened until something below it is stamped.
    Folder enter(const std::string& path);
    Folder enter(const Folder& parent, std::string_view name);
    // The stamp of the entry `name` of a folder the walk holds, links
    // followed; false when it cannot be taken.
    bool stamp(const Folder& parent, std::string_view name, detail::Stamp& out);

    // Hints: what the walk will ask for soon. Called after taking a folder's
    // listing, for the entries it may enter, in the order it will enter them
    // (roots likewise, before the first). Asking for one of them tells that
    // those hinted before it were passed by, and that the entries never
    // hinted are not wanted: what was read for them is dropped. Hints only
    // steer the pool; the answers never depend on them.
    void hint(const std::string& path);
    void hint(const Folder& parent, std::size_t i, bool nofollow = false);
    void hint(const Folder& parent, std::string_view name, bool nofollow = false);

    // The walk that listed path by its path is over: what was read or
    // queued for it and below it goes. Later asks read it anew.
    void forget(const std::string& path);

    struct Stats {
        std::size_t threads = 0;     // started so far
        std::size_t held_bytes = 0;  // listings and bookkeeping held now
        std::size_t ready = 0;       // listings read ahead and not taken yet
        std::size_t fds = 0;         // descriptors kept open now
        std::size_t pool_reads = 0;  // listings the pool read
        std::size_t walk_reads = 0;  // listings the walk read itself
        std::size_t handed = 0;      // listings handed over from the pool
        std::size_t waits = 0;       // times the walk waited for one in progress
        long long wait_ns = 0;       // and how long, in all
    };
    Stats stats() const;
    // Waits until the pool has nothing queued or in progress (for tests).
    void settle();
    // The walk is over: the pool takes no more work and the descriptors
    // kept are closed (one in use as soon as it is not). Waits at most
    // `wait` for the reads under way; true when none is left, so that the
    // reader goes without waiting and holds no descriptor.
    bool end(std::chrono::milliseconds wait);
    // The path of the folder the walk has asked for and not got yet; empty
    // when it is not waiting. Any thread may ask.
    std::string waiting_for() const;

private:
    struct Plan;
    // Held for moments at a time by many threads: a short spin before
    // sleeping spares the walk a sleep and a wake-up for each of them.
    struct Mutex {
        std::mutex m;
        void lock();
        bool try_lock() { return m.try_lock(); }
        void unlock() { m.unlock(); }
    };

    Node* new_node(Node* parent, std::string name, bool nofollow);
    Node* child(Node* parent, std::string_view name) const;
    Node* by_path(const std::string& path);
    void queue_hint(Node* n, Node* parent);
    Folder take(std::unique_lock<Mutex>& lk, Node* n, bool nofollow);
    Folder hold(Node* n);
    void anchor(std::unique_lock<Mutex>& lk, Node* n);
    Node* child_of(const Folder& parent, std::string_view name, bool nofollow);
    static int read_by(const Plan& p, Listing& l);
    Plan plan(Node* n, std::string_view below = {});
    void finish(Node* n, Listing&& l, int fd, bool for_walk);
    void speculate(Node* n, std::list<Node*>::iterator at);
    void pass_by(Node* parent, Node* taken);
    void evict(Node* n);
    void release(Node* n);
    void keep_fd(Node* n, int fd);
    void drop_fd(Node* n);
    void unpin(Node* n);
    Node* pick();
    void room_made();
    static std::size_t node_bytes(const std::string& name);
    void maybe_start();
    void work();
    void digest(Listing& l) const;

    Options opt_;
    std::size_t fd_cap_ = 0;
    mutable Mutex mu_;
    std::condition_variable_any work_cv_;  // something to read, or stop
    std::condition_variable_any done_cv_;  // a listing finished
    std::vector<std::thread> threads_;
    bool stop_ = false;
    std::size_t idle_ = 0;
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    bool slow_ = false;
    Node* asked_ = nullptr;  // what the walk waits for

    std::list<Node*> queue_;  // in walk order as far as known; nullptr marks where hints go
    std::list<Node*>::iterator hints_at_;
    Node* hint_parent_ = nullptr;
    bool hints_open_ = false;
    std::list<Node*> fds_;                          // nodes holding a descriptor, most recently used first
    std::unordered_map<std::string, Node*> paths_;  // folders asked for or hinted by path
    std::list<Node*> all_;                          // every live node, for the end

    Stats stats_;
};

}  // namespace library::readahead
