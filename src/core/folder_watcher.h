// Tells which folders changed on the disk: inotify on Linux (one descriptor
// for every folder), ReadDirectoryChangesW on Windows (one handle each);
// elsewhere nothing is covered. A folder it does not cover (the watches ran
// out, a network share, no watcher at all) has to be checked by its stamp.
// Only reads: it never writes anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "folder_watch.h"

namespace library {

// What tells that a folder's own entries may have changed: its identity and
// its modification and change times.
struct FolderStamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};
// None when the folder cannot be tested.
std::optional<FolderStamp> folder_stamp(const std::string& path);

// Linux: the source of the mount that holds path (the device, or what a
// network file system names its server by), read from the text of
// /proc/self/mountinfo; empty when no mount holds it.
std::string mount_source(std::string_view mountinfo, std::string_view path);
// Whether a FUSE mount of that source reads a local disk (ntfs-3g, exFAT:
// a block device), which only this machine changes; else it is taken for a
// network file system (sshfs, rclone, a share).
bool local_fuse_source(std::string_view source);

class FolderWatcher : public WatchCoverage {
public:
    // Set to 1, the environment variable KINOLOOM_NO_INOTIFY keeps every
    // folder uncovered, as on a system without events.
    FolderWatcher();
    ~FolderWatcher() override;
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Starts watching the folder's own entries, once however often asked.
    // False when it is not covered: no watcher, no watch left, a network
    // share, or a folder that cannot be opened.
    bool watch(const std::string& path);
    // watch() in two steps, for a caller that must not wait on the disk:
    // place() asks the system for the watch (resolving the path can hang on
    // a share that does not answer) and may run on any thread, beside the
    // watcher's other calls; take() records it on the watcher's own thread,
    // or forget() lets it go when the folder is no longer wanted.
    struct Placed {
        std::string path;
        long long id = -1;     // Linux: the watch descriptor
        bool refused = false;  // no watch left
    };
    Placed place(const std::string& path) const;
    bool take(const Placed& placed);
    void forget(const Placed& placed);
    void unwatch(const std::string& path);
    // Whether the path has a watch.
    bool has(const std::string& path) const { return watches_.count(path) != 0; }
    bool covers(const std::string& folder) const override;
    // Every path watched now.
    std::vector<std::string> watched() const;
    // Whether events can come at all.
    bool live() const;
    // Whether a watch was refused because the system has none left for this
    // user (inotify's limit): folders are then left uncovered.
    bool exhausted() const { return exhausted_; }

    // Linux: the descriptor that becomes readable when events wait; -1 without one.
    int descriptor() const { return fd_; }
    // Windows: the event handle signalled when the folder's watch has news;
    // null when it has none.
    void* handle_of(const std::string& path) const;

    struct Changes {
        std::vector<std::string> folders;  // each path of each changed folder, once
        bool lost = false;                 // events were dropped: anything may have changed
    };
    // Whether events wait to be read.
    bool waiting() const;
    // What has come since the last read, without waiting.
    Changes read();
    // After lost events, every folder counts as uncovered until the caller
    // has checked what it keeps against the disk and says so here.
    void lost_handled() { lost_ = false; }
    bool lost_pending() const { return lost_; }

    // For tests: every read from now on drops its events and reports them lost.
    void simulate_overflow(bool on) { simulate_overflow_ = on; }
    // For tests: every new watch from now on is refused as if none were left.
    void simulate_no_watch_left(bool on) { simulate_no_watch_left_ = on; }

private:
    // A path's watch: its inotify watch descriptor, or on Windows the folder
    // opened for change reports.
    struct Watch;
    static bool forced_off();
    // The end of every read: a simulated overflow drops what came, and lost
    // events leave every folder uncovered.
    void settle(Changes& out);
    void drop(int wd);
    void add_event(int wd, std::uint32_t mask, std::unordered_set<std::string>& seen, Changes& out);

    int fd_ = -1;
    bool lost_ = false;
    bool simulate_overflow_ = false;
    bool simulate_no_watch_left_ = false;
    bool exhausted_ = false;
    std::unordered_map<std::string, std::unique_ptr<Watch>> watches_;
    // Linux: several paths can reach one folder (links): one watch, every path.
    std::unordered_map<int, std::vector<const std::string*>> paths_of_;  // keys of watches_
};

}  // namespace library
