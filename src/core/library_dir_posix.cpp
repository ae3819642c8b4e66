// Dir and the path tests on POSIX systems: getdents64 on Linux, readdir
// elsewhere; folders opened relative to their parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "library_dir.h"

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace library::detail {

namespace {

#if defined(O_PATH)
constexpr int PASS_THROUGH = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no right to read the folder
#elif defined(O_SEARCH)
constexpr int PASS_THROUGH = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
// With neither flag at hand, a folder that may be passed through but not read fails to open here,
// and so does a long path leading through it.
constexpr int PASS_THROUGH = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A path the system cannot take in one piece (PATH_MAX) is resolved piece
// by piece: the folders of all pieces but the last are opened in turn. Gives
// the descriptor to resolve `rest` against (AT_FDCWD for a short path), or -1
// with errno set. A NUL ends the text the system sees: such a path names
// nothing.
int resolve_long(const std::string& path, std::string& rest) {
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    // PATH_MAX counts the closing NUL, so with a limit of 4096 a text of 4095 bytes still goes to
    // the system whole. `rest` stays empty then, and the callers use `path` itself.
    if (path.size() < PATH_MAX) return AT_FDCWD;
    std::string_view left = path;
    int fd = AT_FDCWD;
    while (left.size() >= PATH_MAX) {
        // The slash is sought at index PATH_MAX - 1 or before, so the piece in front of it has at
        // most PATH_MAX - 1 bytes and fits with its NUL. A cut at 0 is the root of an absolute
        // path, which would otherwise become an empty piece.
        const std::size_t cut = left.rfind('/', PATH_MAX - 1);
        int next = -1;
        if (cut != std::string_view::npos) {
            const std::string piece(cut == 0 ? std::string_view("/") : left.substr(0, cut));
            next = ::openat(fd, piece.c_str(), PASS_THROUGH);
        } else {
            errno = ENAMETOOLONG;  // one name longer than any path
        }
        // Closing the previous folder may change errno, so the reason is kept first. Each round
        // drops the folder it started from, so at most two descriptors are open however long the
        // path is.
        const int e = errno;
        if (fd != AT_FDCWD) ::close(fd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        fd = next;
        // Slashes left at the front would make the next piece absolute, and openat would then
        // ignore fd and start at the root.
        left.remove_prefix(cut + 1);
        while (!left.empty() && left.front() == '/') left.remove_prefix(1);
    }
    // A path that ended in slashes has nothing left; "." then names the last folder opened.
    rest.assign(left.empty() ? std::string_view(".") : left);
    return fd;
}

// openat or fstatat of a path of any length.
int open_any(const std::string& path, int flags) {
    std::string rest;
    const int base = resolve_long(path, rest);
    // AT_FDCWD is itself a negative number, so it has to be told apart before the test for failure
    // below.
    if (base == AT_FDCWD) return ::open(path.c_str(), flags);
    if (base < 0) return -1;
    const int fd = ::openat(base, rest.c_str(), flags);
    const int e = errno;
    ::close(base);
    errno = e;
    return fd;
}

int stat_any(const std::string& path, struct stat& st) {
    std::string rest;
    const int base = resolve_long(path, rest);
    if (base == AT_FDCWD) return ::stat(path.c_str(), &st);
    if (base < 0) return -1;
    const int r = ::fstatat(base, rest.c_str(), &st, 0);
    const int e = errno;
    ::close(base);
    errno = e;
    return r;
}

}  // namespace

#if defined(__linux__)

namespace {
constexpr std::size_t BUF_SIZE = std::size_t{32} << 10;
// The fixed head of a struct linux_dirent64: d_ino, d_off, d_reclen, d_type.
constexpr std::size_t RECLEN_AT = 16, TYPE_AT = 18, NAME_AT = 19;
}  // namespace

// Can be called again at any time, also on a Dir never opened. err_ is left alone, so an error
// outlives the close; open() and open_child() clear it themselves.
void Dir::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::free(buf_);
    buf_ = nullptr;
    pos_ = end_ = 0;
    ent_ = nullptr;
}

// Takes over fd: it ends up in fd_ or is closed here. A negative fd means the open just failed and
// errno still holds the reason, so nothing that may change errno can come between the open and
// this call.
bool Dir::adopt(int fd) {
    if (fd < 0) {
        err_ = static_cast<unsigned long>(errno);
        return false;
    }
    buf_ = static_cast<char*>(std::malloc(BUF_SIZE));
    if (buf_ == nullptr) {
        err_ = ENOMEM;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool Dir::open(const std::string& path) {
    close();
    err_ = 0;
    return adopt(open_any(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool Dir::open_child(const Dir& parent, const char* name, bool nofollow) {
    close();
    err_ = 0;
    // This Dir was closed above, so one passed as its own parent ends here too: going down needs a
    // second Dir.
    if (parent.fd_ < 0) {
        err_ = EBADF;
        return false;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    return adopt(::openat(parent.fd_, name, flags));
}

bool Dir::next() {
    // err_ keeps its value here, so after a failed open the loop of a caller ends at once and
    // error() still tells why.
    if (fd_ < 0) return false;
    for (;;) {
        if (pos_ >= end_) {
            // The kernel hands out whole records only, so none is split between two fills. A fill
            // overwrites the buffer ent_ points into, which is why a name lasts only until the
            // next call.
            const long n = ::syscall(SYS_getdents64, fd_, buf_, BUF_SIZE);
            if (n <= 0) {
                err_ = n < 0 ? static_cast<unsigned long>(errno) : 0;
                ent_ = nullptr;
                return false;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        ent_ = buf_ + pos_;
        unsigned short reclen;
        std::memcpy(&reclen, ent_ + RECLEN_AT, sizeof reclen);
        // Moved on before the test for "." and "..", so that `continue` goes to the following
        // record. A reclen of 24 at position 0 puts the next record at 24.
        pos_ += reclen;
        const char* n = ent_ + NAME_AT;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        // The length is measured on the first name_size() and kept; without this reset the next
        // entry would report the length of the one before.
        name_len_ = std::string::npos;
        return true;
    }
}

const char* Dir::name() const { return ent_ + NAME_AT; }

std::size_t Dir::name_size() const {
    if (name_len_ == std::string::npos) name_len_ = std::strlen(name());
    return name_len_;
}

int Dir::native_fd() const { return fd_; }
unsigned char Dir::native_type() const { return static_cast<unsigned char>(ent_[TYPE_AT]); }

#else

void Dir::close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
    ent_ = nullptr;
}

// On success the descriptor belongs to the DIR, and closedir() closes it. When fdopendir() fails
// it is still ours, and the error is saved before closing it.
static bool adopt(int fd, DIR*& dir, unsigned long& err) {
    if (fd < 0) {
        err = static_cast<unsigned long>(errno);
        return false;
    }
    dir = ::fdopendir(fd);
    if (dir == nullptr) {
        err = static_cast<unsigned long>(errno);
        ::close(fd);
        return false;
    }
    return true;
}

bool Dir::open(const std::string& path) {
    close();
    err_ = 0;
    return adopt(open_any(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir_, err_);
}

bool Dir::open_child(const Dir& parent, const char* name, bool nofollow) {
    close();
    err_ = 0;
    if (parent.dir_ == nullptr) {
        err_ = EBADF;
        return false;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    return adopt(::openat(::dirfd(parent.dir_), name, flags), dir_, err_);
}

bool Dir::next() {
    if (dir_ == nullptr) return false;
    for (;;) {
        // readdir() returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        ent_ = ::readdir(dir_);
        if (ent_ == nullptr) {
            err_ = static_cast<unsigned long>(errno);
            return false;
        }
        const char* n = ent_->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        name_len_ = std::string::npos;
        return true;
    }
}

const char* Dir::name() const { return ent_->d_name; }

std::size_t Dir::name_size() const {
    if (name_len_ == std::string::npos) name_len_ = std::strlen(ent_->d_name);
    return name_len_;
}

int Dir::native_fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }
unsigned char Dir::native_type() const { return ent_->d_type; }

#endif

// Sockets, pipes and devices are `other`. A link is `unknown` because the listing knows nothing of
// its target.
Type Dir::type() const {
    switch (native_type()) {
        case DT_DIR:
            return Type::dir;
        case DT_REG:
            return Type::reg;
        case DT_LNK:
        case DT_UNKNOWN:
            return Type::unknown;
        default:
            return Type::other;
    }
}

static Type type_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Type::dir;
    if (S_ISREG(st.st_mode)) return Type::reg;
    return Type::other;
}

// For entries whose type() is `unknown`: of those, one that is not DT_UNKNOWN can only be a link,
// so no stat is spent. `out` is set only when the entry turns out to be no link; for a link the
// type has to come from follow().
bool Dir::examine(Type& out, bool& link) const {
    link = true;
    if (native_type() != DT_UNKNOWN) return true;
    // The file system did not say: look at the entry itself first.
    struct stat st;
    if (::fstatat(native_fd(), name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    link = S_ISLNK(st.st_mode);
    if (!link) out = type_of(st);
    return true;
}

// `missing` is written only on failure. A link to nothing gives ENOENT and counts as missing; a
// ring of links gives ELOOP and does not.
bool Dir::follow(Type& out, bool& missing) const {
    struct stat st;
    if (::fstatat(native_fd(), name(), &st, 0) != 0) {
        missing = errno == ENOENT;
        return false;
    }
    out = type_of(st);
    return true;
}

// Asks the open descriptor, not a path, so the answer is for the folder being listed even if it
// was renamed meanwhile.
bool Dir::id(FileId& out) const {
    struct stat st;
    if (native_fd() < 0 || ::fstat(native_fd(), &st) != 0) return false;
    out.dev = static_cast<std::uint64_t>(st.st_dev);
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

std::string Dir::describe(unsigned long err) {
    return std::generic_category().message(static_cast<int>(err));
}

static void stamp_from(const struct stat& st, Stamp& out) {
    out.id.dev = static_cast<std::uint64_t>(st.st_dev);
    out.id.ino = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
    // The LL factor makes the product 64 bits wide: 2 s and 5 ns give 2000000005. Such a count
    // lasts until the year 2262.
    out.mtime = st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
    out.ctime = st.st_ctimespec.tv_sec * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
    out.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    out.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
#endif
}

bool stamp_of(const std::string& path, Stamp& out) {
    struct stat st;
    if (stat_any(path, st) != 0) return false;
    stamp_from(st, out);
    return true;
}

// The name goes to the system as it is, without the splitting stat_any() does for long paths.
// Links are followed, and `out` is untouched on failure.
bool stamp_at(int dirfd, const char* name, Stamp& out) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, 0) != 0) return false;
    stamp_from(st, out);
    return true;
}

bool type_at(const std::string& path, Type& out) {
    struct stat st;
    if (stat_any(path, st) != 0) return false;
    out = type_of(st);
    return true;
}

// Same epoch and unit as the times in a Stamp, so they can be compared. This is the wall clock,
// which may step back when it is set.
std::int64_t now_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Empty on failure, with errno left for real_path() to read.
static std::string resolved(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return {};
    std::string out(r);
    std::free(r);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    return out;
}

std::string real_path(const std::string& path) {
    std::string out = resolved(path);
    // errno means something only when `out` is empty, hence the order of the tests. A relative
    // path is not retried, as the loop below builds up from the root.
    if (!out.empty() || errno != ELOOP || path.empty() || path.front() != '/') return out;
    // More links along it than one lookup follows (a ladder of them): one
    // component at a time, each from the real path of the ones before.
    out = "/";
    // For "/a/b//c" the rounds take a, b, an empty component that is skipped, and c. If "/a" leads
    // to "/x/y", the next lookup is "/x/y/b": the part in front holds no links any more, so each
    // lookup spends its limit on one component. A true ring of links still fails at its component
    // and gives an empty result.
    for (std::size_t at = 1; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            if (out.back() != '/') out += '/';
            out.append(path, at, end - at);
            out = resolved(out);
            if (out.empty()) return out;
        }
        at = end + 1;
    }
    return out;
}

// These tell of a process or system that ran short, not of the folder asked for; adopt() reports a
// failed buffer allocation this way too.
bool exhausted(unsigned long err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Errors that put the device or mount in doubt. ENOENT and EACCES are absent because they concern
// a single path.
bool file_system_lost(unsigned long err) {
    return err == EIO || err == ENOTCONN || err == ESTALE || err == ENODEV || err == ENXIO;
}

}  // namespace library::detail
