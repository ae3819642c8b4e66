// The read-ahead reader's system calls on Windows: every folder listed by
// its whole path through Dir, no descriptor kept.
#include <sys/stat.h>
#include <windows.h>

#include "library_readahead_native.h"
#include "platform.h"

namespace library::readahead {

namespace native {

namespace {

void read_path(const std::string& path, Listing& l) {
    detail::Dir d;
    if (!d.open(path)) {
        l.error = d.error();
        return;
    }
    l.opened = true;
    detail::FileId id;
    if (d.id(id)) {
        l.has_id = true;
        l.id = id;
    }
    while (d.next()) {
        Entry& e = add_entry(l, d.name(), d.name_size(), d.type());
        if (e.type != Type::unknown) continue;
        Stat s;
        Type t;
        const bool ok = d.resolve(t, &s.link);
        // The target's own identity, for cutting loops.
        std::string target = path;
        join(target, d.name_view());
        const std::wstring w = platform::to_wide(target);
        HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool have = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
        const DWORD err = have ? 0 : ::GetLastError();
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        if (!ok) {
            s.error = err != 0 ? err : ERROR_ACCESS_DENIED;
        } else {
            s.mode = t == Type::dir ? S_IFDIR : t == Type::reg ? S_IFREG : 0;
            if (have)
                s.id = {info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
        }
        add_stat(l, e, s);
    }
    if (d.error() != 0) l.error = d.error();
}

}  // namespace

int read(int base, const std::string& rel, bool nofollow, Listing& l) {
    (void)base;      // never a descriptor here: rel is the whole path
    (void)nofollow;  // the walks decide from the entry's own type on Windows
    read_path(rel, l);
    return -1;
}

void close(int) {}

int open_folder(int, const std::string&) { return -1; }

bool stamp(int base, const std::string& rel, detail::Stamp& out) {
    (void)base;  // never a descriptor here: rel is the whole path
    return detail::stamp_of(rel, out);
}

std::size_t kept_descriptors() { return 0; }

void join(std::string& path, std::string_view name) {
    const bool bare_drive = path.size() == 2 && path[1] == ':';
    if (!path.empty() && path.back() != '\\' && path.back() != '/' && !bare_drive) path += '\\';
    path += name;
}

std::size_t last_separator(std::string_view path) { return path.find_last_of("\\/"); }

bool target_missing(const Stat& s) {
    return s.error == ERROR_FILE_NOT_FOUND || s.error == ERROR_PATH_NOT_FOUND;
}

unsigned long not_held() { return ERROR_INVALID_HANDLE; }

void name_thread() {}

}  // namespace native

std::size_t default_threads() { return 16; }

}  // namespace library::readahead
