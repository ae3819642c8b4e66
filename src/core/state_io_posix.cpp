// The state store's file work on POSIX systems: a new file written in
// gathered pieces and fsynced, renames made durable by a sync of the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "paths.h"
#include "state_io_native.h"

namespace state::io {

using native::Keep;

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

}  // namespace

bool native::already_kept(const std::string& file, const std::string& dir, std::string_view prefix) {
    struct stat mine;
    if (::lstat(file.c_str(), &mine) != 0) return false;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (!native::starts_with(name, prefix) || !native::ends_with(name, ".json")) continue;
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

native::Keep native::keep_one(const std::string& from, const std::string& to, std::string& failure) {
    if (::link(from.c_str(), to.c_str()) == 0) return Keep::kept;
    if (errno == EEXIST) return Keep::name_taken;
    const Keep copied = copy_exclusive(from, to);
    if (copied != Keep::failed) return copied;
    // Neither a link nor a copy (no hard links here, the disk full, the file
    // unreadable): the file itself goes aside, its bytes whole.
    const int err = rename_noreplace(from, to);
    if (err == 0) return Keep::kept;
    if (err == EEXIST) return Keep::name_taken;
    failure = why(err, from);
    return Keep::failed;
}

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
    const bool ok = native::read_into(size, out, [&](char* buf, std::size_t room) {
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

}  // namespace state::io
