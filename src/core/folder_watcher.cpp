#include "folder_watcher.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#elif defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#else
#include <sys/stat.h>
#endif

#include "library_dir.h"

namespace library {

namespace {

bool forced_off() {
    const char* v = std::getenv("KINOLOOM_NO_INOTIFY");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

#ifdef __linux__
// File systems whose folders change behind the kernel's back (the other end
// of a share writes): inotify sees only what this machine does there.
bool network_fs(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9p
        case 0x65735546UL:  // FUSE: sshfs, rclone and the like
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
#endif

}  // namespace

std::optional<FolderStamp> folder_stamp(const std::string& path) {
    detail::Stamp st;
    if (!detail::stamp_of(path, st)) return std::nullopt;
    FolderStamp s;
    s.dev = st.id.dev;
    s.ino = st.id.ino;
    s.mtime_ns = st.mtime;
    s.ctime_ns = st.ctime;
    return s;
}

#ifdef _WIN32

// One folder opened for overlapped change reports, with the buffer the
// system fills and the event it signals.
struct FolderWatcher::Watch {
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    alignas(DWORD) unsigned char buffer[16384];
    bool pending = false;

    bool arm() {
        ResetEvent(ov.hEvent);
        pending = ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE,
                                        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                            FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY,
                                        nullptr, &ov, nullptr) != 0;
        return pending;
    }
    ~Watch() {
        if (pending) {
            CancelIoEx(dir, &ov);
            DWORD n = 0;
            GetOverlappedResult(dir, &ov, &n, TRUE);
        }
        if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
};

FolderWatcher::FolderWatcher() = default;

FolderWatcher::~FolderWatcher() {
    for (auto& [path, w] : watches_) delete w;
}

bool FolderWatcher::live() const { return !forced_off(); }

bool FolderWatcher::watch(const std::string& path) {
    if (watches_.count(path) != 0) return true;
    if (forced_off()) return false;
    // Network shares report only some changes, and only while the server cares to.
    const std::wstring wide = platform::to_wide(path);
    if (GetDriveTypeW((wide.substr(0, 3)).c_str()) == DRIVE_REMOTE || wide.rfind(L"\\\\", 0) == 0)
        return false;
    auto* w = new Watch;
    w->dir =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    w->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE || !w->ov.hEvent || !w->arm()) {
        delete w;
        return false;
    }
    watches_[path] = w;
    return true;
}

void FolderWatcher::unwatch(const std::string& path) {
    const auto it = watches_.find(path);
    if (it == watches_.end()) return;
    delete it->second;
    watches_.erase(it);
}

bool FolderWatcher::covers(const std::string& folder) const { return !lost_ && watches_.count(folder) != 0; }

std::vector<std::string> FolderWatcher::watched() const {
    std::vector<std::string> out;
    out.reserve(watches_.size());
    for (const auto& [path, w] : watches_) out.push_back(path);
    return out;
}

void* FolderWatcher::handle_of(const std::string& path) const {
    const auto it = watches_.find(path);
    return it == watches_.end() ? nullptr : it->second->ov.hEvent;
}

bool FolderWatcher::waiting() const {
    for (const auto& [path, w] : watches_)
        if (WaitForSingleObject(w->ov.hEvent, 0) == WAIT_OBJECT_0) return true;
    return false;
}

FolderWatcher::Changes FolderWatcher::read() {
    Changes out;
    std::vector<std::string> gone;
    for (auto& [path, w] : watches_) {
        DWORD bytes = 0;
        if (!w->pending) continue;
        if (!GetOverlappedResult(w->dir, &w->ov, &bytes, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
            // The folder went away or can no longer be read: changed, and no longer watched.
            w->pending = false;
            out.folders.push_back(path);
            gone.push_back(path);
            continue;
        }
        w->pending = false;
        // No bytes: more changed than the buffer could hold.
        if (bytes == 0) out.lost = true;
        out.folders.push_back(path);
        if (!w->arm()) gone.push_back(path);
    }
    for (const std::string& path : gone) unwatch(path);
    if (simulate_overflow_ && !out.folders.empty()) {
        out.folders.clear();
        out.lost = true;
    }
    if (out.lost) lost_ = true;
    return out;
}

void FolderWatcher::drop(int) {}
void FolderWatcher::add_event(int, std::uint32_t, std::unordered_set<std::string>&, Changes&) {}

#else  // POSIX

struct FolderWatcher::Watch {};

#ifdef __linux__

FolderWatcher::FolderWatcher() {
    if (!forced_off()) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderWatcher::~FolderWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderWatcher::live() const { return fd_ >= 0; }

bool FolderWatcher::watch(const std::string& path) {
    if (wd_of_.count(path) != 0) return true;
    if (fd_ < 0 || path.empty() || network_fs(path)) return false;
    // ENOSPC (no watch left) and every other failure leave the folder uncovered.
    const int wd = inotify_add_watch(fd_, path.c_str(), WATCH_MASK);
    if (wd < 0) return false;
    const auto placed = wd_of_.emplace(path, wd).first;
    paths_of_[wd].push_back(&placed->first);
    return true;
}

void FolderWatcher::unwatch(const std::string& path) {
    const auto it = wd_of_.find(path);
    if (it == wd_of_.end()) return;
    const int wd = it->second;
    std::vector<const std::string*>& paths = paths_of_[wd];
    std::erase(paths, &it->first);
    wd_of_.erase(it);
    // The watch is shared by every path to the folder: it goes with the last.
    if (paths.empty()) {
        paths_of_.erase(wd);
        inotify_rm_watch(fd_, wd);
    }
}

bool FolderWatcher::covers(const std::string& folder) const { return !lost_ && wd_of_.count(folder) != 0; }

std::vector<std::string> FolderWatcher::watched() const {
    std::vector<std::string> out;
    out.reserve(wd_of_.size());
    for (const auto& [path, wd] : wd_of_) out.push_back(path);
    return out;
}

void* FolderWatcher::handle_of(const std::string&) const { return nullptr; }

void FolderWatcher::drop(int wd) {
    const auto it = paths_of_.find(wd);
    if (it == paths_of_.end()) return;
    const std::vector<const std::string*> paths = std::move(it->second);
    paths_of_.erase(it);
    for (const std::string* p : paths) wd_of_.erase(wd_of_.find(*p));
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
    if (simulate_overflow_ && !out.folders.empty()) {
        out.folders.clear();
        out.lost = true;
    }
    if (out.lost) lost_ = true;
    return out;
}

#else  // no events on this system

FolderWatcher::FolderWatcher() = default;
FolderWatcher::~FolderWatcher() = default;
bool FolderWatcher::live() const { return false; }
bool FolderWatcher::watch(const std::string&) { return false; }
void FolderWatcher::unwatch(const std::string&) {}
bool FolderWatcher::covers(const std::string&) const { return false; }
std::vector<std::string> FolderWatcher::watched() const { return {}; }
void* FolderWatcher::handle_of(const std::string&) const { return nullptr; }
bool FolderWatcher::waiting() const { return false; }
FolderWatcher::Changes FolderWatcher::read() { return {}; }
void FolderWatcher::drop(int) {}
void FolderWatcher::add_event(int, std::uint32_t, std::unordered_set<std::string>&, Changes&) {}

#endif
#endif

}  // namespace library
