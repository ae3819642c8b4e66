// The folder watcher on Linux: one inotify descriptor for every folder, one
// watch per folder shared by the paths that reach it; network file systems
// are left uncovered.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "folder_watcher.h"

namespace library {

namespace {

constexpr unsigned long FUSE_MAGIC = 0x65735546UL;

// A FUSE mount is local when its source is a block device: what the mount
// table says of it, once per mounted file system.
bool fuse_is_network(const std::string& path, const struct statfs& fs) {
    static std::mutex mutex;  // places run on several threads
    static std::map<std::pair<int, int>, bool> known;
    int id[2];
    std::memcpy(id, &fs.f_fsid, sizeof id);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = known.find({id[0], id[1]});
        if (it != known.end()) return it->second;
    }
    std::string table;
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string where = real ? real : path;
    std::free(real);
    bool network = true;
    if (std::FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char buf[8192];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) table.append(buf, n);
        std::fclose(f);
        network = !local_fuse_source(mount_source(table, where));
    }
    const std::lock_guard<std::mutex> lock(mutex);
    known.emplace(std::make_pair(id[0], id[1]), network);
    return network;
}

// File systems whose folders change behind the kernel's back (the other end
// of a share writes): inotify sees only what this machine does there.
bool network_fs(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return true;
    if (static_cast<unsigned long>(fs.f_type) == FUSE_MAGIC) return fuse_is_network(path, fs);
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9p
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
        case 0x564CUL:      // NCP
            return true;
        default:
            return false;
    }
}

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

}  // namespace

struct FolderWatcher::Watch {
    int wd;
};

FolderWatcher::FolderWatcher() {
    if (!forced_off()) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderWatcher::~FolderWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderWatcher::live() const { return fd_ >= 0; }

bool FolderWatcher::watch(const std::string& path) {
    if (watches_.count(path) != 0) return true;
    return take(place(path));
}

FolderWatcher::Placed FolderWatcher::place(const std::string& path) const {
    Placed out{path};
    if (fd_ < 0 || path.empty() || network_fs(path)) return out;
    // ENOSPC (no watch left) and every other failure leave the folder uncovered.
    const int wd =
        simulate_no_watch_left_ ? (errno = ENOSPC, -1) : inotify_add_watch(fd_, path.c_str(), WATCH_MASK);
    out.id = wd;
    out.refused = wd < 0 && errno == ENOSPC;
    return out;
}

bool FolderWatcher::take(const Placed& placed) {
    if (watches_.count(placed.path) != 0) {
        forget(placed);  // taken meanwhile
        return true;
    }
    if (placed.id < 0) {
        if (placed.refused) exhausted_ = true;
        return false;
    }
    const int wd = static_cast<int>(placed.id);
    const auto at = watches_.emplace(placed.path, std::make_unique<Watch>(Watch{wd})).first;
    paths_of_[wd].push_back(&at->first);
    return true;
}

void FolderWatcher::forget(const Placed& placed) {
    // The watch is shared with the other paths to the folder, if any.
    if (placed.id >= 0 && paths_of_.count(static_cast<int>(placed.id)) == 0)
        inotify_rm_watch(fd_, static_cast<int>(placed.id));
}

void FolderWatcher::unwatch(const std::string& path) {
    const auto it = watches_.find(path);
    if (it == watches_.end()) return;
    const int wd = it->second->wd;
    std::vector<const std::string*>& paths = paths_of_[wd];
    std::erase(paths, &it->first);
    watches_.erase(it);
    // The watch is shared by every path to the folder: it goes with the last.
    if (paths.empty()) {
        paths_of_.erase(wd);
        inotify_rm_watch(fd_, wd);
    }
}

void* FolderWatcher::handle_of(const std::string&) const { return nullptr; }

void FolderWatcher::drop(int wd) {
    const auto it = paths_of_.find(wd);
    if (it == paths_of_.end()) return;
    const std::vector<const std::string*> paths = std::move(it->second);
    paths_of_.erase(it);
    for (const std::string* p : paths) watches_.erase(watches_.find(*p));
}

void FolderWatcher::add_event(int wd, std::uint32_t mask, std::unordered_set<std::string>& seen,
                              Changes& out) {
    const auto it = paths_of_.find(wd);
    if (it == paths_of_.end()) return;
    for (const std::string* p : it->second)
        if (seen.insert(*p).second) out.folders.push_back(*p);
    // A moved folder keeps its watch, but not under these paths; a deleted
    // one has lost it. Either way its paths are uncovered from now on.
    if ((mask & IN_MOVE_SELF) != 0) {
        inotify_rm_watch(fd_, wd);
        drop(wd);
    } else if ((mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        drop(wd);
    }
}

bool FolderWatcher::waiting() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

FolderWatcher::Changes FolderWatcher::read() {
    Changes out;
    if (fd_ < 0) return out;
    std::unordered_set<std::string> seen;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;  // EAGAIN: nothing more waits
        }
        for (ssize_t off = 0; off < n;) {
            inotify_event ev{};
            std::memcpy(&ev, buf + off, sizeof ev);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                out.lost = true;
                continue;
            }
            add_event(ev.wd, ev.mask, seen, out);
        }
    }
    settle(out);
    return out;
}

}  // namespace library
