// What the folder watcher does the same everywhere; the events themselves
// come in folder_watcher_linux.cpp, folder_watcher_windows.cpp, or nowhere
// (folder_watcher_none.cpp).
#include "folder_watcher.h"

#include <cstdlib>
#include <cstring>

#include "library_dir.h"

namespace library {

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

bool FolderWatcher::forced_off() {
    const char* v = std::getenv("KINOLOOM_NO_INOTIFY");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool FolderWatcher::covers(const std::string& folder) const { return !lost_ && watches_.count(folder) != 0; }

std::vector<std::string> FolderWatcher::watched() const {
    std::vector<std::string> out;
    out.reserve(watches_.size());
    for (const auto& [path, w] : watches_) out.push_back(path);
    return out;
}

void FolderWatcher::settle(Changes& out) {
    if (simulate_overflow_ && !out.folders.empty()) {
        out.folders.clear();
        out.lost = true;
    }
    if (out.lost) lost_ = true;
}

}  // namespace library
