#include "state_io.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "paths.h"

#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace state::io {

namespace {

enum class Keep { kept, name_taken, failed };

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Reads to the end with read_some(buffer, room) (bytes read, 0 at the end,
// negative on an error) into a buffer sized for `expected` bytes, grown if
// the file grew meanwhile.
template <typename ReadSome>
bool read_into(std::size_t expected, SharedText& out, ReadSome read_some) {
    std::size_t cap = expected + 1, got = 0;
    std::shared_ptr<char[]> buf = big_text(cap);
    for (;;) {
        if (got == cap) {
            std::shared_ptr<char[]> bigger = big_text(cap * 2);
            std::memcpy(bigger.get(), buf.get(), got);
            buf = std::move(bigger);
            cap *= 2;
        }
        const long long n = read_some(buf.get() + got, cap - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out = {std::move(buf), got};
    return true;
}

}  // namespace

#ifdef _WIN32

namespace {

std::string why(DWORD code, const std::string& path) {
    return platform::win32_error_text(code) + ": " + path;
}

std::wstring wide(const std::string& s) { return platform::to_wide(s); }

HANDLE open_for_reading(const std::wstring& p) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_dir(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The identity of whatever is at p (the entry itself, a link not followed).
bool identity(const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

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
        if (ga == 0) break;
    }
    CloseHandle(ha);
    CloseHandle(hb);
    return same;
}

bool already_kept(const std::string& file, const std::string& dir, std::string_view prefix) {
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
        if (!starts_with(name, prefix) || !ends_with(name, ".json")) continue;
        const std::wstring other = wide(paths::join(dir, name, paths::native));
        BY_HANDLE_FILE_INFORMATION theirs{};
        if (!identity(other, theirs)) continue;
        if (theirs.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
            theirs.nFileIndexHigh == mine.nFileIndexHigh && theirs.nFileIndexLow == mine.nFileIndexLow) {
            found = true;
        } else if (regular && (theirs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   theirs.nFileSizeHigh == mine.nFileSizeHigh && theirs.nFileSizeLow == mine.nFileSizeLow) {
            found = same_bytes(wfile, other);
        }
    } while (!found && FindNextFileW(find, &fd));
    FindClose(find);
    return found;
}

Keep keep_one(const std::string& from, const std::string& to, DWORD& err) {
    const std::wstring f = wide(from), t = wide(to);
    const auto taken = [](DWORD e) { return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS; };
    if (CreateHardLinkW(t.c_str(), f.c_str(), nullptr)) return Keep::kept;
    if (taken(GetLastError())) return Keep::name_taken;
    if (CopyFileW(f.c_str(), t.c_str(), TRUE)) return Keep::kept;
    if (taken(GetLastError())) return Keep::name_taken;
    // Neither a link nor a copy: the file itself goes aside, its bytes whole.
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return Keep::kept;
    err = GetLastError();
    return taken(err) ? Keep::name_taken : Keep::failed;
}

}  // namespace

bool exists(const std::string& p) { return GetFileAttributesW(wide(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool read_whole(const std::string& p, std::string& out) {
    HANDLE h = open_for_reading(wide(p));
    if (h == INVALID_HANDLE_VALUE) return false;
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
        ok = read_into(static_cast<std::size_t>(size.QuadPart), out, [&](char* buf, std::size_t room) {
            DWORD got = 0;
            const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
            return ReadFile(h, buf, ask, &got, nullptr) ? static_cast<long long>(got) : -1LL;
        });
    CloseHandle(h);
    return ok;
}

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
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return why(GetLastError(), dir);
    if (!is_dir(w)) return why(ERROR_DIRECTORY, dir);
    return std::nullopt;
}

Failure write_fresh(const std::string& p, const std::vector<std::string_view>& parts) {
    const std::wstring w = wide(p);
    if (!DeleteFileW(w.c_str())) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
            const DWORD a = GetFileAttributesW(w.c_str());
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
                // A folder, or a link to one: the entry itself goes if it can.
                if (!RemoveDirectoryW(w.c_str())) return why(GetLastError(), p);
            } else if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
                SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
                if (!DeleteFileW(w.c_str())) return why(GetLastError(), p);
            } else {
                return why(e, p);
            }
        }
    }
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return why(GetLastError(), p);
    DWORD err = 0;
    for (std::string_view data : parts) {
        while (err == 0 && !data.empty()) {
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
    if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
    if (!CloseHandle(h) && err == 0) err = GetLastError();
    if (err != 0) return why(err, p);
    return std::nullopt;
}

Failure replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return why(GetLastError(), to);
    return std::nullopt;
}

void remove(const std::string& p) { DeleteFileW(wide(p).c_str()); }

#else  // POSIX

namespace {

std::string why(int err, const std::string& path) {
    return std::generic_category().message(err) + ": " + path;
}

// A regular file opened for reading; O_NONBLOCK so that a pipe or a device
// in its place can never hang the caller.
int open_regular(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// 0, or the error that stopped the writing.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return ENOSPC;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// The pieces one after the other in as few system calls as the system
// allows: a file written in one call is laid out as one write would, which
// is measurably faster than a call per piece. 0, or the error that stopped it.
int write_gathered(int fd, std::vector<std::string_view> pieces) {
    std::size_t first = 0;
    for (;;) {
        while (first < pieces.size() && pieces[first].empty()) ++first;
        if (first == pieces.size()) return 0;
        iovec iov[256];
        int n = 0;
        for (std::size_t i = first; i < pieces.size() && n < 256; ++i)
            if (!pieces[i].empty()) iov[n++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
        const ssize_t put = ::writev(fd, iov, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return ENOSPC;
        auto left = static_cast<std::size_t>(put);
        while (left > 0 && left >= pieces[first].size()) left -= pieces[first++].size();
        if (left > 0) pieces[first].remove_prefix(left);
    }
}

// A full read(), or -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool same_bytes(const std::string& a, const std::string& b) {
    const int fa = open_regular(a);
    if (fa < 0) return false;
    const int fb = open_regular(b);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    std::string ba(65536, '\0'), bb(65536, '\0');
    bool same = true;
    for (;;) {
        const ssize_t ga = read_full(fa, ba.data(), ba.size()), gb = read_full(fb, bb.data(), bb.size());
        if (ga < 0 || ga != gb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ga)) != 0) {
            same = false;
            break;
        }
        if (ga == 0) break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// A kept file of that prefix that is the file itself (a hard link) or holds
// the same bytes.
bool already_kept(const std::string& file, const std::string& dir, std::string_view prefix) {
    struct stat mine;
    if (::lstat(file.c_str(), &mine) != 0) return false;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (!starts_with(name, prefix) || !ends_with(name, ".json")) continue;
        const std::string other = paths::join(dir, name, paths::native);
        struct stat theirs;
        if (::lstat(other.c_str(), &theirs) != 0) continue;
        if (theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino)
            found = true;
        else if (S_ISREG(mine.st_mode) && S_ISREG(theirs.st_mode) && theirs.st_size == mine.st_size)
            found = same_bytes(file, other);
    }
    ::closedir(d);
    return found;
}

Keep copy_exclusive(const std::string& from, const std::string& to) {
    const int in = open_regular(from);
    if (in < 0) return Keep::failed;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        const bool taken = errno == EEXIST;
        ::close(in);
        return taken ? Keep::name_taken : Keep::failed;
    }
    int err = 0;
    std::string buf(65536, '\0');
    for (;;) {
        const ssize_t got = read_full(in, buf.data(), buf.size());
        if (got < 0) err = errno;
        if (got <= 0) break;
        err = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(got)));
        if (err != 0) break;
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    if (err != 0) ::unlink(to.c_str());
    return err == 0 ? Keep::kept : Keep::failed;
}

// rename that never replaces: renameat2 where the file system knows it.
int rename_noreplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Keep keep_one(const std::string& from, const std::string& to, int& err) {
    if (::link(from.c_str(), to.c_str()) == 0) return Keep::kept;
    if (errno == EEXIST) return Keep::name_taken;
    const Keep copied = copy_exclusive(from, to);
    if (copied != Keep::failed) return copied;
    // Neither a link nor a copy (no hard links here, the disk full, the file
    // unreadable): the file itself goes aside, its bytes whole.
    err = rename_noreplace(from, to);
    if (err == 0) return Keep::kept;
    return err == EEXIST ? Keep::name_taken : Keep::failed;
}

}  // namespace

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool read_whole(const std::string& p, std::string& out) {
    const int fd = open_regular(p);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    bool ok = true;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

bool read_whole(const std::string& p, SharedText& out) {
    const int fd = open_regular(p);
    if (fd < 0) return false;
    struct stat st;
    const std::size_t size =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    const bool ok = read_into(size, out, [&](char* buf, std::size_t room) {
        for (;;) {
            const ssize_t got = ::read(fd, buf, room);
            if (got < 0 && errno == EINTR) continue;
            return static_cast<long long>(got);
        }
    });
    ::close(fd);
    return ok;
}

Failure make_dirs(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return why(ENOTDIR, dir);
    }
    const std::string parent = paths::dirname(dir, paths::native);
    if (!parent.empty() && parent != dir)
        if (Failure f = make_dirs(parent)) return f;
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return why(errno, dir);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return why(ENOTDIR, dir);
    return std::nullopt;
}

Failure write_fresh(const std::string& p, const std::vector<std::string_view>& parts) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        // unlink refuses a folder (EISDIR on Linux, EPERM elsewhere); an empty one may go.
        if (e != EISDIR && e != EPERM) return why(e, p);
        if (::rmdir(p.c_str()) != 0) return why(errno == ENOTDIR ? e : errno, p);
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return why(errno, p);
    int err = 0;
#ifdef SYNC_FILE_RANGE_WRITE
    // A long file is written in pieces, each handed to the disk at once, so
    // that the disk works while the rest is still being copied and fsync
    // waits only for the last piece.
    constexpr std::size_t PIECE = 4u << 20;
    std::vector<std::string_view> piece;
    std::size_t in_piece = 0;
    off_t done = 0;
    const auto flush = [&] {
        if (err == 0) err = write_gathered(fd, piece);
        if (err == 0 && in_piece >= PIECE)
            ::sync_file_range(fd, done, static_cast<off_t>(in_piece), SYNC_FILE_RANGE_WRITE);
        done += static_cast<off_t>(in_piece);
        piece.clear();
        in_piece = 0;
    };
    for (std::string_view data : parts) {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), PIECE - in_piece);
            piece.push_back(data.substr(0, n));
            data.remove_prefix(n);
            in_piece += n;
            if (in_piece == PIECE) flush();
        }
    }
    flush();
#else
    err = write_gathered(fd, parts);
#endif
    // A full disk shows at write, fsync or close, never after the rename.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return why(err, p);
    return std::nullopt;
}

Failure replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return why(errno, to);
    // Make the rename itself durable. Some file systems cannot sync a
    // directory; the new file is in place either way.
    const std::string dir = paths::dirname(to, paths::native);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return std::nullopt;
}

void remove(const std::string& p) { ::unlink(p.c_str()); }

#endif

Failure keep_aside(const std::string& file, const std::string& dir, std::string_view prefix,
                   std::string_view stamp) {
    if (already_kept(file, dir, prefix)) return std::nullopt;
    for (int n = 1; n <= 1000; ++n) {
        std::string name = std::string(prefix).append(stamp);
        if (n > 1) name += "-" + std::to_string(n);
        name += ".json";
#ifdef _WIN32
        DWORD err = 0;
#else
        int err = 0;
#endif
        switch (keep_one(file, paths::join(dir, name, paths::native), err)) {
            case Keep::kept:
                return std::nullopt;
            case Keep::name_taken:
                continue;
            case Keep::failed:
                return why(err, file);
        }
    }
    return "No free name to keep a copy of " + file;
}

}  // namespace state::io
