// The folder watcher on Windows: one folder handle per path, read with
// overlapped ReadDirectoryChangesW; network shares are left uncovered.
#include <windows.h>

#include "folder_watcher.h"
#include "platform.h"

namespace library {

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
FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::live() const { return !forced_off(); }

// The folder is opened and its reports asked for on the watcher's thread:
// a pending report belongs to the handle that asked for it.
FolderWatcher::Placed FolderWatcher::place(const std::string& path) const { return {path}; }
bool FolderWatcher::take(const Placed& placed) { return watch(placed.path); }
void FolderWatcher::forget(const Placed&) {}

bool FolderWatcher::watch(const std::string& path) {
    if (watches_.count(path) != 0) return true;
    if (forced_off()) return false;
    // Network shares report only some changes, and only while the server cares to.
    const std::wstring wide = platform::to_wide(path);
    if (GetDriveTypeW((wide.substr(0, 3)).c_str()) == DRIVE_REMOTE || wide.rfind(L"\\\\", 0) == 0)
        return false;
    auto w = std::make_unique<Watch>();
    w->dir =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    w->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE || !w->ov.hEvent || !w->arm()) return false;
    watches_[path] = std::move(w);
    return true;
}

void FolderWatcher::unwatch(const std::string& path) { watches_.erase(path); }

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
    settle(out);
    return out;
}

}  // namespace library
