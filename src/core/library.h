// Reading the library folders: which files are videos, one-level listings,
// folder kinds and status, labels, the next episode and the folder search.
// Never writes anything.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "folder_watch.h"

namespace state {
class AppState;
}
namespace library::readahead {
class Reader;
}

namespace library {

inline constexpr std::array<std::string_view, 14> VIDEO_EXTS = {".3gp", ".avi", ".flv",  ".m2ts", ".m4v",
                                                                ".mkv", ".mov", ".mp4",  ".mpeg", ".mpg",
                                                                ".ogv", ".ts",  ".webm", ".wmv"};

bool is_video(std::string_view name);

// An existing directory, links followed; false when it cannot be tested.
bool is_existing_dir(const std::string& path);

// Stable sort by the lower-cased name, plain character order.
void sort_names(std::vector<std::string>& names);

// One level of a folder: subfolder names and video file names (links
// followed), each group sorted. On failure ok is false and error holds the
// system's description, naming the folder.
class StatusMemo;
struct FolderListing {
    bool ok = false;
    std::string error;
    // The failure was of the file system itself (the share or the device
    // went away), not of this folder alone.
    bool lost = false;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::string> links;  // the folders that are links, in the same order
};
FolderListing list_folder(const std::string& path);
// The same, read through the memo's pool when there is one; the subfolders
// are then read ahead, in this order, for a walk that lists them next.
FolderListing list_folder(const std::string& path, StatusMemo* memo);

// A video is the file where it really lies, however many folder links lead
// to it: its watched flag is the one under its home key, which every count,
// status, icon and marking reads and writes (a flag under the path shown
// counts too: older versions stored plays through a link there). The home of
// a folder is its real path (links resolved) written under the library
// folder that holds it: one that is no link itself first, else the first in
// the list; the real path where none does; the path itself when it cannot be
// resolved. A folder in the library reached through no link is its own home.
class Homes {
public:
    explicit Homes(const std::vector<std::string>& roots) : roots_(roots) {}
    // The home of the folder at path, as a path key.
    std::string key_of(const std::string& path);

private:
    struct Root {
        std::string key, real;  // real: its real path's key, empty when it cannot be resolved
    };
    const std::vector<std::string>& roots_;
    std::vector<Root> resolved_;  // filled at the first path through a link
};

bool is_season(const std::string& path);
bool is_show(const std::string& path);
bool folder_qualifies(const std::string& path);

struct FolderStatus {
    bool has_video = false;
    bool all_watched = false;
    bool operator==(const FolderStatus&) const = default;
};
// Folder statuses computed during one handler, by path key, so that the
// refreshes after one change walk each folder once. Never keep one longer
// than the handler: the disk may change between handlers, and every answer
// must follow it at the next ask. A walk records the subfolders it
// completed on its way, except those below which it skipped a folder it had
// entered before under another path (their answer would depend on the way
// there). It is tied to the watched flags it was filled against: any other
// change of them empties it at the next use, and set_watched() changes one
// flag dropping only the folders above it and those whose answer read flags
// outside their own path (a folder link below, or another home).
class StatusMemo {
public:
    StatusMemo();
    ~StatusMemo();
    StatusMemo(const StatusMemo&) = delete;
    StatusMemo& operator=(const StatusMemo&) = delete;

    // Sets (watched) or clears the flag of a path key, without saving.
    // Returns whether the flag changed.
    bool set_watched(state::AppState& st, const std::string& key, bool watched);
    std::size_t size() const { return known_.size(); }
    // Whether a walk through it has met a folder link, or a folder known by
    // another home (see Homes).
    bool met_links() const { return met_links_; }
    // The handler's walks and listings read through one pool of the core's,
    // started with the first.
    readahead::Reader& reader();
    // Folders whose status the handler will ask next, in that order: their
    // listings are read meanwhile.
    void read_ahead(const std::vector<std::string>& paths);

    struct Known {
        FolderStatus status;
        bool plain;  // no folder link met below, its home its path: the same answer inside any walk
    };

private:
    friend struct StatusWalkAccess;
    void sync(const state::AppState& st);  // empties it when the flags changed behind its back
    const Known* find(const std::string& key) const;
    void record(const std::string& key, FolderStatus status, bool plain);
    std::unique_ptr<readahead::Reader> reader_;
    std::unordered_map<std::string, Known> known_;
    std::size_t shortest_ = static_cast<std::size_t>(-1);  // the length of the shortest key known
    std::size_t not_plain_ = 0;                            // answers whose plain is false
    bool met_links_ = false;
    std::uint64_t generation_ = 0;
    std::size_t watched_size_ = 0;
};

FolderStatus folder_status(const std::string& path, const state::AppState& st, StatusMemo* memo = nullptr);

// How many videos lie below a folder, and how many of them are watched, by
// the same rules as the status: an unreadable folder counts nothing, an
// unreadable entry is skipped, each real folder is entered once.
struct Progress {
    std::uint32_t videos = 0;
    std::uint32_t watched = 0;
    bool operator==(const Progress&) const = default;
};
// A fresh walk of the disk, every time.
Progress folder_progress(const std::string& path, const state::AppState& st);
bool folder_complete(const std::string& path, const state::AppState& st, StatusMemo* memo = nullptr);

std::string folder_label(const std::string& path);  // "Drama  ›  Season 1" for a season
std::string search_label(const std::string& path);  // never looks inside the folder

// Folder text (a directory part, not a key) to its sorted video names.
using DirCache = std::unordered_map<std::string, std::vector<std::string>>;
std::optional<std::string> next_in_dir(const std::string& path, DirCache* cache = nullptr);

// next_in_dir's answers kept between refreshes, one listing per folder. A
// listing is taken as it is while the watcher covers its folder and has
// reported nothing since (changes: a count that grows with every report);
// otherwise while the folder's stamp holds and was not too recent to tell.
class NextCache {
public:
    NextCache();
    ~NextCache();
    NextCache(const NextCache&) = delete;
    NextCache& operator=(const NextCache&) = delete;

    std::optional<std::string> next(const std::string& path, const WatchCoverage* coverage,
                                    std::uint64_t changes);

    // next() in three steps, so that the disk is read on another thread:
    // ask() answers from what the cache holds when it can without the disk;
    // otherwise its check is read() on any thread (it touches only itself),
    // and answer() takes what was read into the cache, on the cache's thread.
    class Check;
    struct Asked {
        bool known = false;
        std::optional<std::string> next;  // when known
        std::shared_ptr<Check> check;     // when not
    };
    Asked ask(const std::string& path, const WatchCoverage* coverage, std::uint64_t changes);
    static void read(Check& check);
    std::optional<std::string> answer(const Check& check, const WatchCoverage* coverage,
                                      std::uint64_t changes);
    // The answer for another episode of a folder just answered for, from
    // what was read then; none when the cache holds nothing of its folder.
    std::optional<std::optional<std::string>> held(const std::string& path);
    // Drops the folders not asked about since the last sweep.
    void sweep();
    // Drops the folder and every folder below it: a library folder that came
    // or went, whatever its stamps say.
    void forget(const std::string& folder);
    // Stamps newer than this before a listing are not trusted (the disk's
    // clock may not have moved since).
    void set_racy_window(std::int64_t ns) { racy_ns_ = ns; }

private:
    struct Entry;
    // Asks for the trust of every entry to go when the count of reports moved.
    void untrust_if_changed(std::uint64_t changes);

    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
    std::uint64_t changes_ = 0;
    std::uint64_t forgotten_ = 0;  // grows with every forget(): a check begun before is not kept
    std::int64_t racy_ns_ = 1000000000;
};

// The real folders a walk made of separate listings (the tree's bulk
// marking) has entered, by device and inode (the file id on Windows), so
// that it enters each once, under the path met first, however many links
// lead there.
class FolderSet {
public:
    // True the first time a real folder is met; a path that cannot be
    // resolved counts as new (its listing will fail on its own).
    bool first_visit(const std::string& path);
    void clear() { ids_.clear(); }

private:
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids_;
};

// The folder search: the folders below the roots whose names hold the
// query, each once, walking the roots in their order, each folder's
// subfolders sorted by lower-cased name, matched before any is entered;
// links to folders are matched, never entered. query: already trimmed and
// lower-cased, non-empty.
struct FolderSearch {
    std::vector<std::string> found;  // at most the limit
    // Why the list may be short, naming the folder where it can: a walk
    // without a descriptor or memory left ends the search there (the
    // system's reason alone); a root whose file system went (an I/O error,
    // a share gone, a listing that failed once open) or that stopped
    // answering ends only its own walk. Reasons of several roots are joined
    // by "; ". Empty when nothing was left out.
    std::string stopped;
    bool cancelled = false;
};
struct SearchControl {
    // Asked every few milliseconds: true ends the search at once, with nothing.
    std::function<bool()> cancelled;
    // The folders looked at so far, kept up to date while it runs.
    std::atomic<std::size_t>* folders = nullptr;
    // A root whose walk has looked at no folder for this long is given up
    // ("Not responding: " and the folder it waits for): the search ends
    // without waiting for it, with what it had found.
    std::chrono::milliseconds not_responding{5000};
};
// Each root is walked by a thread of its own, which the search never waits
// for past not_responding: one stuck in a read ends when the read does.
FolderSearch search_folders(const std::vector<std::string>& roots, std::string_view query,
                            std::size_t limit = 300, const SearchControl& control = {});
// The same, with the reason in *stopped when given (emptied otherwise),
// returning once the walks hold no descriptor (a stuck read aside).
std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit = 300, std::string* stopped = nullptr);

}  // namespace library
