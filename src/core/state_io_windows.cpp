// The state store's file work on Windows: wide paths, CreateFileW and
// MoveFileExW with write-through.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "paths.h"
#include "platform.h"
#include "state_io_native.h"

namespace state::io {

using native::Keep;

namespace {

// Callers pass GetLastError() as the argument, so the code is read before any call made in here
// can overwrite it.
std::string why(DWORD code, const std::string& path) {
    return platform::win32_error_text(code) + ": " + path;
}

std::wstring wide(const std::string& s) { return platform::to_wide(s); }

// Sharing read, write and delete lets the open succeed beside other handles on the file and lets
// others rename or delete it meanwhile. Failure is INVALID_HANDLE_VALUE, not null, and the caller
// closes the handle.
HANDLE open_for_reading(const std::wstring& p) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// INVALID_FILE_ATTRIBUTES has every bit set, so the folder bit alone would call a missing path a
// folder.
bool is_dir(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The identity of whatever is at p (the entry itself, a link not followed).
bool identity(const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
    // Backup semantics are what allow a folder to be opened at all; the reparse flag opens a link
    // instead of its target.
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

// Compares in blocks of 64 KiB. A file that cannot be opened or read counts as different, so
// already_kept never takes it for a kept copy on that ground.
bool same_bytes(const std::wstring& a, const std::wstring& b) {
    HANDLE ha = open_for_reading(a);
    if (ha == INVALID_HANDLE_VALUE) return false;
    HANDLE hb = open_for_reading(b);
    if (hb == INVALID_HANDLE_VALUE) {
        CloseHandle(ha);
        return false;
    }
    std::string ba(65536, '\0'), bb(65536, '\0');
    bool same = true;
    for (;;) {
        DWORD ga = 0, gb = 0;
        if (!ReadFile(ha, ba.data(), static_cast<DWORD>(ba.size()), &ga, nullptr) ||
            !ReadFile(hb, bb.data(), static_cast<DWORD>(bb.size()), &gb, nullptr) || ga != gb ||
            std::memcmp(ba.data(), bb.data(), ga) != 0) {
            same = false;
            break;
        }
        // Both reads gave nothing after equal blocks, so both files ended together: two equal
        // files of 70000 bytes pass as 65536, 4464, then 0.
        if (ga == 0) break;
    }
    CloseHandle(ha);
    CloseHandle(hb);
    return same;
}

}  // namespace

// Looks through dir for a name with this prefix and ".json" that is either the same file under
// another name or an equal copy. Any failure along the way means "not found", and keep_aside then
// goes on to keep one.
bool native::already_kept(const std::string& file, const std::string& dir, std::string_view prefix) {
    BY_HANDLE_FILE_INFORMATION mine{};
    const std::wstring wfile = wide(file);
    if (!identity(wfile, mine)) return false;
    const bool regular =
        (mine.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((wide(dir) + L"\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        const std::string name = platform::to_utf8(fd.cFileName);
        // In a do-while, continue jumps to the condition, so a skipped entry still moves the
        // search on.
        if (!native::starts_with(name, prefix) || !native::ends_with(name, ".json")) continue;
        const std::wstring other = wide(paths::join(dir, name, paths::native));
        BY_HANDLE_FILE_INFORMATION theirs{};
        if (!identity(other, theirs)) continue;
        // Volume serial and file index together identify a file, so a hard link made by keep_one
        // is recognised without reading any bytes.
        if (theirs.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
            theirs.nFileIndexHigh == mine.nFileIndexHigh && theirs.nFileIndexLow == mine.nFileIndexLow) {
            // Sizes are compared first, so that only candidates of equal length are read.
            found = true;
        } else if (regular && (theirs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   theirs.nFileSizeHigh == mine.nFileSizeHigh && theirs.nFileSizeLow == mine.nFileSizeLow) {
            found = same_bytes(wfile, other);
        }
    } while (!found && FindNextFileW(find, &fd));
    FindClose(find);
    return found;
}

// Tries a hard link, then a copy, then a move, none of which replaces an existing name; name_taken
// sends keep_aside to its next number. After a link both names share one file, so the original
// must later be replaced by a new file, never rewritten in place. After a move the original name
// is gone.
native::Keep native::keep_one(const std::string& from, const std::string& to, std::string& failure) {
    const std::wstring f = wide(from), t = wide(to);
    // The calls below differ in which of these two codes they report for an existing target.
    const auto taken = [](DWORD e) { return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS; };
    if (CreateHardLinkW(t.c_str(), f.c_str(), nullptr)) return Keep::kept;
    if (taken(GetLastError())) return Keep::name_taken;
    if (CopyFileW(f.c_str(), t.c_str(), TRUE)) return Keep::kept;
    if (taken(GetLastError())) return Keep::name_taken;
    // Neither a link nor a copy: the file itself goes aside, its bytes whole.
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return Keep::kept;
    const DWORD err = GetLastError();
    if (taken(err)) return Keep::name_taken;
    failure = why(err, from);
    return Keep::failed;
}

// True for a folder as well as a file.
bool exists(const std::string& p) { return GetFileAttributesW(wide(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Appends to out without clearing it; after a failure out may hold the part read so far.
bool read_whole(const std::string& p, std::string& out) {
    HANDLE h = open_for_reading(wide(p));
    if (h == INVALID_HANDLE_VALUE) return false;
    // Refuses a pipe or a console before ReadFile could wait on it.
    bool ok = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (ok && GetFileSizeEx(h, &size) && size.QuadPart > 0)
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    std::string buf(65536, '\0');
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        out.append(buf.data(), got);
    }
    CloseHandle(h);
    return ok;
}

bool read_whole(const std::string& p, SharedText& out) {
    HANDLE h = open_for_reading(wide(p));
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size);
    if (ok)
        ok =
            native::read_into(static_cast<std::size_t>(size.QuadPart), out, [&](char* buf, std::size_t room) {
                DWORD got = 0;
                // ReadFile takes a 32-bit count, so a larger room is asked for at most 1 GiB at a
                // time.
                const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
                return ReadFile(h, buf, ask, &got, nullptr) ? static_cast<long long>(got) : -1LL;
            });
    CloseHandle(h);
    return ok;
}

// Creates missing parents first; the recursion ends at an existing folder, or where dirname gives
// nothing or the path itself.
Failure make_dirs(const std::string& dir) {
    const std::wstring w = wide(dir);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
        return why(ERROR_DIRECTORY, dir);
    }
    const std::string parent = paths::dirname(dir, paths::native);
    if (!parent.empty() && parent != dir)
        if (Failure f = make_dirs(parent)) return f;
    // Someone else may have created the entry since the check above; the is_dir test then decides
    // whether it is a folder.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return why(GetLastError(), dir);
    if (!is_dir(w)) return why(ERROR_DIRECTORY, dir);
    return std::nullopt;
}

// Clears whatever stands at p and writes the parts in order to a new file. On a write error the
// partial file stays at p.
Failure write_fresh(const std::string& p, const std::vector<std::string_view>& parts) {
    const std::wstring w = wide(p);
    if (!DeleteFileW(w.c_str())) {
        // Kept now, because the attribute query below may overwrite the last error.
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
            const DWORD a = GetFileAttributesW(w.c_str());
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
                // A folder, or a link to one: the entry itself goes if it can.
                if (!RemoveDirectoryW(w.c_str())) return why(GetLastError(), p);
            } else if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
                // DeleteFileW refuses a read-only file, so that one bit is cleared and the others
                // are kept.
                SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
                if (!DeleteFileW(w.c_str())) return why(GetLastError(), p);
            } else {
                return why(e, p);
            }
        }
    }
    // CREATE_NEW fails if something has reappeared at p, and share mode 0 keeps other openers out
    // while the file is written.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return why(GetLastError(), p);
    DWORD err = 0;
    for (std::string_view data : parts) {
        while (err == 0 && !data.empty()) {
            // WriteFile also counts in 32 bits: a part of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
            DWORD put = 0;
            if (!WriteFile(h, data.data(), chunk, &put, nullptr))
                err = GetLastError();
            else if (put == 0)
                err = ERROR_DISK_FULL;
            else
                data.remove_prefix(put);
        }
    }
    // The bytes must reach the disk before replace() puts this file in the old one's place.
    if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
    // CloseHandle stands first so that it runs after an error too; the earlier error is the one
    // reported.
    if (!CloseHandle(h) && err == 0) err = GetLastError();
    if (err != 0) return why(err, p);
    return std::nullopt;
}

// Write-through returns only once the move is on disk. Without MOVEFILE_COPY_ALLOWED, both paths
// must be on the same volume.
Failure replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return why(GetLastError(), to);
    return std::nullopt;
}

// The result is ignored, so a missing file is no error.
void remove(const std::string& p) { DeleteFileW(wide(p).c_str()); }

}  // namespace state::io
