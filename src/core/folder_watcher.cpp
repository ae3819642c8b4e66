// What the folder watcher does the same everywhere; the events themselves
// come in folder_watcher_linux.cpp, folder_watcher_windows.cpp, or nowhere
// (folder_watcher_none.cpp).
#include "folder_watcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

std::string mount_source(std::string_view mountinfo, std::string_view path) {
    // Each line: id parent major:minor root mount-point options [optional…] - type source super-options,
    // with spaces and the like in names written as octal escapes.
    const auto unescape = [](std::string_view field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
                out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                                (field[i + 3] - '0')));
                i += 3;
                continue;
            }
            out.push_back(field[i]);
        }
        return out;
    };
    std::string best_point, best_source;
    bool found = false;
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at <= line.size();) {
            const std::size_t sp = std::min(line.find(' ', at), line.size());
            fields.push_back(line.substr(at, sp - at));
            at = sp + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
        const std::string point = unescape(fields[4]);
        const bool holds =
            path == point || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                              (point.back() == '/' || path[point.size()] == '/'));
        // The deepest mount holding the path; a later one over the same point hides an earlier.
        if (!holds || (found && point.size() < best_point.size())) continue;
        best_point = point;
        best_source = unescape(*(dash + 2));
        found = true;
    }
    return best_source;
}

bool local_fuse_source(std::string_view source) { return source.substr(0, 5) == "/dev/"; }

}  // namespace library
