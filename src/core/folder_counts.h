// Progress per folder (videos below it, how many watched) kept between
// handlers, by the rules of the folder status: each real folder entered once
// per walk under the path met first in the tree's order, its videos counted
// by their homes (see Homes), an unreadable folder counting nothing, an
// unreadable entry skipped.
//
// One node per folder reached by a walk, by path key: its own videos and
// watched ones, its subfolders in walk order, its stamp (identity and
// times), and the counts of the walk from it. A count is used as is only
// while every folder of its walk is covered by the watcher and nothing was
// reported; otherwise each folder's stamp is checked (once per epoch) and
// only what changed is listed again. A flag change adjusts the counts above
// the file, except where they depend on the way there (a folder link
// below), which are dropped; counts that read flags outside their own path
// hold until the next flag change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "folder_watch.h"
#include "library.h"

namespace state {
class AppState;
}
namespace library::detail {
struct Stamp;
}

namespace library {

class FolderCounts {
public:
    FolderCounts();
    ~FolderCounts();
    FolderCounts(const FolderCounts&) = delete;
    FolderCounts& operator=(const FolderCounts&) = delete;

    Progress progress(const std::string& path, const state::AppState& st);
    // Videos below and every one watched: what folder_complete answers.
    bool complete(const std::string& path, const state::AppState& st) {
        const Progress p = progress(path, st);
        return p.videos > 0 && p.watched == p.videos;
    }

    // What is known of a folder's counts without reading it: fresh (exact,
    // at most its own stamp checked), stale (counted once, the disk may have
    // changed since) or unknown.
    struct Known {
        enum State { unknown, stale, fresh } state = unknown;
        Progress progress;
    };
    Known known(const std::string& path, const state::AppState& st);

    // After a watched flag changed (key: a path key): the counts above it
    // follow. A change of the flags it was not told of empties the counts at
    // the next use.
    void watched_changed(const std::string& key, const state::AppState& st);

    // The folder's own entries changed: it is read again, and the counts of
    // the folders above it (and of its other paths) are dropped.
    void folder_changed(const std::string& folder);
    // Every folder is checked against the disk before it is trusted again.
    void recheck_all();
    void set_coverage(const WatchCoverage* coverage);
    // Told each folder the counts come to know, before it is first read.
    std::function<void(const std::string& folder)> on_known;
    // Told each folder a walk is about to read (its stamp or its listing):
    // the one it waits on, should a read hang.
    std::function<void(const std::string& folder)> on_read;
    // Whether the last progress() met a folder whose reads failed the way
    // a file system that went away fails (EIO, ENOTCONN, ESTALE): its answer
    // is not the whole. Such a folder is read again at the next ask.
    bool incomplete() const { return incomplete_; }

    // A stamp checked in this epoch is not checked again until the next: the
    // disk is taken not to change within one (a handler).
    void next_epoch() { ++epoch_; }
    // A folder changed less than this before a walk began is read again at
    // its next check: it may change again within its clock's tick, or after
    // the read-ahead took its listing (tests set 0).
    void set_racy_window(std::int64_t ns) { racy_ns_ = ns; }

    // Whether a count has met a folder link, or a folder known by another
    // home (see Homes): then a flag may count in folders it is not below.
    bool met_links() const { return met_links_; }

    std::size_t folders() const { return live_; }
    std::size_t bytes() const;  // memory held

private:
    struct Node;
    class Walk;

    Node& at(std::uint32_t n);
    const Node& at(std::uint32_t n) const;
    std::string_view name_of(const Node& node) const;
    // The node keyed key (hashed hash), or NONE; a parent given is the node
    // whose key the key extends by its last part, from name_at on.
    std::uint32_t find(std::string_view key, std::uint32_t hash, std::uint32_t parent,
                       std::size_t name_at) const;
    std::uint32_t find(std::string_view key, std::uint32_t hash) const;
    std::uint32_t find(std::string_view key) const;
    std::uint32_t add_node(std::uint32_t parent, std::string_view key, std::size_t name_at,
                           std::uint32_t hash);
    void free_subtree(std::uint32_t n);
    void index_place(std::uint32_t n, std::uint32_t hash);
    void index_insert(std::uint32_t n, std::uint32_t hash);
    void index_erase(std::uint32_t n);
    bool key_is(std::uint32_t n, std::string_view key) const;
    // The counts of n and of every folder above it, up to until (not
    // dropped; NONE: every one).
    void drop_above(std::uint32_t n, std::uint32_t until);
    void forget_all_counts();
    void sync(const state::AppState& st);
    void squeeze_names();
    static std::uint64_t stamp_hash(const detail::Stamp& s);
    bool covered(const std::string& key) const;
    // Whether the node's own entries may be taken as they are (its stamp
    // checked when it must be); key is its key, asked whether it is the
    // folder a walk starts from.
    bool holds(std::uint32_t n, const std::string& key, bool asked);
    // holds() in two halves, for a walk that takes stamps its own way: what
    // is known without a stamp, then what the stamp (null: none could be
    // taken) says.
    enum class Check { holds, stale, stamp };
    Check check(std::uint32_t n, bool asked) const;
    bool stamp_holds(std::uint32_t n, const std::string& key, const detail::Stamp* s);
    // Whether its walk's counts were made after the last flag change, or
    // cannot depend on it but through its own path.
    bool counts_hold(const Node& node) const;

    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::size_t used_ = 0;  // nodes ever handed out, free ones included
    std::vector<std::uint32_t> free_;
    std::string names_;
    std::size_t dead_name_bytes_ = 0;
    std::vector<std::uint32_t> slots_;  // open addressing: node index + 1, 0 empty
    std::size_t tombs_ = 0;
    std::size_t live_ = 0;
    std::size_t links_ = 0;       // nodes reached through a folder link
    std::uint32_t flag_gen_ = 1;  // grows with every flag change
    bool met_links_ = false;
    bool incomplete_ = false;
    std::vector<std::string> roots_;  // the library folders the homes were found under

    const WatchCoverage* coverage_ = nullptr;
    std::uint32_t epoch_ = 1;
    std::int64_t racy_ns_ = 1000000000;
    std::int64_t start_ = 0;  // when the walk in progress began
    std::uint64_t generation_ = 0;
    std::size_t watched_size_ = static_cast<std::size_t>(-1);
    std::vector<std::uint32_t> stack_;
};

}  // namespace library
