// The read-ahead reader's system calls on POSIX systems: folders opened
// relative to an open ancestor, listed with getdents64 on Linux and readdir
// elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "library_readahead_native.h"

#ifdef __linux__
#include <pthread.h>
#include <sys/syscall.h>
#endif

namespace library::readahead {

namespace native {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;  // passing through needs search rights only
#else
constexpr int STEP_FLAGS = DIR_FLAGS;
#endif

// Opens rel, relative to base (or absolute), whatever its length: a path the
// system would refuse as too long is opened a piece at a time, each piece
// resolved as the system resolves a whole path.
int open_dir(int base, const std::string& rel, int flags) {
    if (rel.size() < PATH_MAX) return ::openat(base, rel.c_str(), flags);
    int cur = base;
    bool own = false;
    std::size_t start = 0;
    auto fail = [&](int err) {
        if (own) ::close(cur);
        errno = err;
        return -1;
    };
    while (rel.size() - start >= PATH_MAX) {
        const std::size_t cut = rel.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut < start) return fail(ENAMETOOLONG);  // one name that long
        const std::size_t from = start;
        start = cut + 1;
        if (cut == from && cut != 0) continue;  // a doubled separator
        const std::string head = cut == 0 ? std::string(1, '/') : rel.substr(from, cut - from);
        const int fd = ::openat(cur, head.c_str(), STEP_FLAGS);
        if (fd < 0) return fail(errno);
        if (own) ::close(cur);
        cur = fd;
        own = true;
    }
    const int fd = ::openat(cur, rel.c_str() + start, flags);
    const int err = errno;
    if (own) ::close(cur);
    errno = err;
    return fd;
}

void add_posix(Listing& l, int fd, const char* name, std::size_t size, unsigned char dt) {
    Type t = Type::other;
    switch (dt) {
        case DT_DIR:
            t = Type::dir;
            break;
        case DT_REG:
            t = Type::reg;
            break;
        case DT_LNK:
        case DT_UNKNOWN:
            t = Type::unknown;
            break;
        default:
            break;
    }
    Entry& e = add_entry(l, name, size, t);
    if (t != Type::unknown) return;
    Stat s;
    struct stat st;
    bool have = false;
    if (dt == DT_UNKNOWN) {
        // The file system did not say: the entry itself first.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            s.error = static_cast<unsigned long>(errno);
        else
            have = !S_ISLNK(st.st_mode);
    }
    if (s.error == 0 && !have) {
        s.link = true;
        if (::fstatat(fd, name, &st, 0) != 0)
            s.error = static_cast<unsigned long>(errno);
        else
            have = true;
    }
    if (have) {
        s.mode = static_cast<std::uint32_t>(st.st_mode & S_IFMT);
        s.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    add_stat(l, e, s);
}

// Reads the whole listing of an open folder; the descriptor stays open.
void read_open(int fd, Listing& l) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        l.has_id = true;
        l.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    auto dots = [](const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); };
#ifdef __linux__
    // getdents64 straight into a buffer of our own, as Dir does.
    constexpr std::size_t BUF_SIZE = std::size_t{32} << 10;
    constexpr std::size_t RECLEN_AT = 16, TYPE_AT = 18, NAME_AT = 19;
    alignas(8) static thread_local char buf[BUF_SIZE];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, BUF_SIZE);
        if (n <= 0) {
            if (n < 0) l.error = static_cast<unsigned long>(errno);
            return;
        }
        for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
            const char* ent = buf + pos;
            unsigned short reclen;
            std::memcpy(&reclen, ent + RECLEN_AT, sizeof reclen);
            pos += reclen;
            const char* name = ent + NAME_AT;
            if (!dots(name))
                add_posix(l, fd, name, std::strlen(name), static_cast<unsigned char>(ent[TYPE_AT]));
        }
    }
#else
    const int own = ::dup(fd);
    DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
    if (d == nullptr) {
        l.error = static_cast<unsigned long>(errno);
        if (own >= 0) ::close(own);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            l.error = static_cast<unsigned long>(errno);
            break;
        }
        if (!dots(e->d_name)) add_posix(l, fd, e->d_name, std::strlen(e->d_name), e->d_type);
    }
    ::closedir(d);
#endif
}

}  // namespace

int read(int base, const std::string& rel, bool nofollow, Listing& l) {
    const int fd = open_dir(base < 0 ? AT_FDCWD : base, rel, DIR_FLAGS | (nofollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        l.error = static_cast<unsigned long>(errno);
        return -1;
    }
    l.opened = true;
    read_open(fd, l);
    return fd;
}

void close(int fd) {
    if (fd >= 0) ::close(fd);
}

int open_folder(int base, const std::string& rel) {
    return open_dir(base < 0 ? AT_FDCWD : base, rel, STEP_FLAGS);
}

bool stamp(int base, const std::string& rel, detail::Stamp& out) {
    const int at = base < 0 ? AT_FDCWD : base;
    if (rel.size() < PATH_MAX) return detail::stamp_at(at, rel.c_str(), out);
    // Longer than the system takes: the folder a piece at a time, then the name.
    const std::size_t cut = rel.rfind('/');
    if (cut == std::string::npos) return false;
    const int fd = open_dir(at, cut == 0 ? std::string(1, '/') : rel.substr(0, cut), STEP_FLAGS);
    if (fd < 0) return false;
    const bool ok = detail::stamp_at(fd, rel.c_str() + cut + 1, out);
    ::close(fd);
    return ok;
}

namespace {
// The soft limit of descriptors; 0 when it cannot be told.
std::size_t descriptor_limit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}
}  // namespace

std::size_t kept_descriptors() { return std::min<std::size_t>(64, descriptor_limit() / 16); }

void join(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
}

std::size_t last_separator(std::string_view path) { return path.rfind('/'); }

bool target_missing(const Stat& s) { return s.link && s.error == ENOENT; }

unsigned long not_held() { return EBADF; }

void name_thread() {
#ifdef __linux__
    ::pthread_setname_np(::pthread_self(), "kinoloom-read");
#endif
}

}  // namespace native

// Each thread holds a descriptor or two while it lists; the walk, the kept
// folders and the rest of the program keep far more than that.
std::size_t default_threads() { return std::min<std::size_t>(16, native::descriptor_limit() / 64); }

}  // namespace library::readahead
