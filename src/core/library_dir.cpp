#include "library_dir.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "paths.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#endif
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace library::detail {

void append_lower(std::string& out, std::string_view name) {
    bool ascii = true;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (!ascii) {
        out += paths::fold_case(name);
        return;
    }
    const std::size_t at = out.size();
    out.append(name);
    for (std::size_t i = at; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

#ifndef _WIN32

namespace {

#if defined(O_PATH)
constexpr int PASS_THROUGH = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no right to read the folder
#elif defined(O_SEARCH)
constexpr int PASS_THROUGH = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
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
    if (path.size() < PATH_MAX) return AT_FDCWD;
    std::string_view left = path;
    int fd = AT_FDCWD;
    while (left.size() >= PATH_MAX) {
        const std::size_t cut = left.rfind('/', PATH_MAX - 1);
        int next = -1;
        if (cut != std::string_view::npos) {
            const std::string piece(cut == 0 ? std::string_view("/") : left.substr(0, cut));
            next = ::openat(fd, piece.c_str(), PASS_THROUGH);
        } else {
            errno = ENAMETOOLONG;  // one name longer than any path
        }
        const int e = errno;
        if (fd != AT_FDCWD) ::close(fd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        fd = next;
        left.remove_prefix(cut + 1);
        while (!left.empty() && left.front() == '/') left.remove_prefix(1);
    }
    rest.assign(left.empty() ? std::string_view(".") : left);
    return fd;
}

// openat or fstatat of a path of any length.
int open_any(const std::string& path, int flags) {
    std::string rest;
    const int base = resolve_long(path, rest);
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

#endif

#if defined(__linux__)

namespace {
constexpr std::size_t BUF_SIZE = std::size_t{32} << 10;
// The fixed head of a struct linux_dirent64: d_ino, d_off, d_reclen, d_type.
constexpr std::size_t RECLEN_AT = 16, TYPE_AT = 18, NAME_AT = 19;
}  // namespace

void Dir::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::free(buf_);
    buf_ = nullptr;
    pos_ = end_ = 0;
    ent_ = nullptr;
}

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
    if (parent.fd_ < 0) {
        err_ = EBADF;
        return false;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    return adopt(::openat(parent.fd_, name, flags));
}

bool Dir::next() {
    if (fd_ < 0) return false;
    for (;;) {
        if (pos_ >= end_) {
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
        pos_ += reclen;
        const char* n = ent_ + NAME_AT;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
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

#elif !defined(_WIN32)

void Dir::close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
    ent_ = nullptr;
}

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

#ifndef _WIN32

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

bool Dir::resolve(Type& out, bool* is_link) const {
    if (is_link != nullptr) *is_link = false;
    const Type t = type();
    if (t != Type::unknown) {
        out = t;
        return true;
    }
    struct stat st;
    const int fd = native_fd();
    if (native_type() == DT_UNKNOWN) {
        // The file system did not say: look at the entry itself first.
        if (::fstatat(fd, name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            out = type_of(st);
            return true;
        }
    }
    if (is_link != nullptr) *is_link = true;
    if (::fstatat(fd, name(), &st, 0) != 0) {
        // A link to nothing is neither a file nor a folder, not a failure:
        // one broken link must not spoil the tests of its whole folder.
        if (errno != ENOENT) return false;
        out = Type::other;
        return true;
    }
    out = type_of(st);
    return true;
}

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

std::string Dir::message(std::string_view path) const {
    std::string text = describe(err_);
    text += ": ";
    text += path;
    return text;
}

bool is_existing_dir(const std::string& path) {
    struct stat st;
    return stat_any(path, st) == 0 && S_ISDIR(st.st_mode);
}

bool id_of(const std::string& path, FileId& out) {
    struct stat st;
    if (stat_any(path, st) != 0) return false;
    out.dev = static_cast<std::uint64_t>(st.st_dev);
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool stamp_of(const std::string& path, Stamp& out) {
    struct stat st;
    if (stat_any(path, st) != 0) return false;
    out.id.dev = static_cast<std::uint64_t>(st.st_dev);
    out.id.ino = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
    out.mtime = st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
    out.ctime = st.st_ctimespec.tv_sec * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
    out.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    out.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
#endif
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat_any(path, st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t now_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#else  // _WIN32

static std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

static void narrow_into(std::string& out, const wchar_t* w) {
    const int len = static_cast<int>(std::wcslen(w));
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    out.assign(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
}

static bool ends_with_separator(const std::wstring& w) {
    return !w.empty() && (w.back() == L'\\' || w.back() == L'/');
}

// A path past MAX_PATH in the form that lifts the limit: \\?\C:\... or
// \\?\UNC\server\share\..., separators all backslashes. Shorter and
// relative paths stay as they are.
static std::wstring long_form(const std::wstring& p) {
    if (p.size() < 240 || p.rfind(L"\\\\?\\", 0) == 0) return p;
    const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    std::wstring out;
    if (p.size() >= 3 && p[1] == L':' && sep(p[2])) {
        out = L"\\\\?\\" + p;
    } else if (sep(p[0]) && sep(p[1])) {
        out = L"\\\\?\\UNC\\" + p.substr(2);
    } else {
        return p;
    }
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

// Opens a file or folder following links, for its attributes and identity.
static HANDLE open_followed(const std::wstring& wpath) {
    return ::CreateFileW(long_form(wpath).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static bool info_followed(const std::wstring& wpath, BY_HANDLE_FILE_INFORMATION& info, DWORD& err) {
    HANDLE h = open_followed(wpath);
    if (h == INVALID_HANDLE_VALUE) {
        err = ::GetLastError();
        return false;
    }
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    if (!ok) err = ::GetLastError();
    ::CloseHandle(h);
    return ok != 0;
}

void Dir::close() {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
    find_ = INVALID_HANDLE_VALUE;
    pending_ = false;
}

bool Dir::open_wide(std::wstring wpath) {
    close();
    err_ = 0;
    wpath_ = std::move(wpath);
    if (wpath_.empty()) {
        err_ = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::wstring pattern = wpath_;
    if (!ends_with_separator(pattern) && pattern.back() != L':') pattern += L'\\';
    pattern += L'*';
    find_ = ::FindFirstFileExW(long_form(pattern).c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch,
                               nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find_ == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // An empty drive root has not even "." to report.
        if (e == ERROR_FILE_NOT_FOUND) {
            const DWORD attrs = ::GetFileAttributesW(long_form(wpath_).c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
        }
        err_ = e;
        return false;
    }
    pending_ = true;
    return true;
}

bool Dir::open(const std::string& path) {
    // A NUL ends the text the system sees: such a path names nothing.
    if (path.find('\0') != std::string::npos) {
        close();
        err_ = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return open_wide(widen(path));
}

// Windows opens a child by its full path: no handle of the parent is needed.
bool Dir::open_child(const Dir& parent, const char* name, bool nofollow) {
    (void)nofollow;  // the callers decide from the entry's own type on Windows
    std::wstring w = parent.wpath_;
    if (!ends_with_separator(w) && !(w.size() == 2 && w[1] == L':')) w += L'\\';
    w += widen(name);
    return open_wide(std::move(w));
}

bool Dir::next() {
    if (find_ == INVALID_HANDLE_VALUE) return false;
    for (;;) {
        if (pending_) {
            pending_ = false;
        } else if (!::FindNextFileW(find_, &data_)) {
            const DWORD e = ::GetLastError();
            err_ = e == ERROR_NO_MORE_FILES ? 0 : e;
            // Done with the listing: the handle goes, the path stays for the children.
            ::FindClose(find_);
            find_ = INVALID_HANDLE_VALUE;
            return false;
        }
        const wchar_t* n = data_.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        narrow_into(name_, n);
        return true;
    }
}

const char* Dir::name() const { return name_.c_str(); }
std::size_t Dir::name_size() const { return name_.size(); }

Type Dir::type() const {
    const DWORD a = data_.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Type::unknown;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return Type::dir;
    if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return Type::other;
    return Type::reg;
}

bool Dir::resolve(Type& out, bool* is_link) const {
    if (is_link != nullptr) *is_link = false;
    const Type t = type();
    if (t != Type::unknown) {
        out = t;
        return true;
    }
    // For a reparse point the find data tells its tag in dwReserved0.
    if (is_link != nullptr)
        *is_link =
            data_.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data_.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
    std::wstring full = wpath_;
    if (!ends_with_separator(full)) full += L'\\';
    full += data_.cFileName;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(full, info, e)) {
        // A link to nothing is neither a file nor a folder, not a failure.
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return false;
        out = Type::other;
        return true;
    }
    out = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Type::dir : Type::reg;
    return true;
}

bool Dir::id(FileId& out) const {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(wpath_, info, e)) return false;
    out.dev = info.dwVolumeSerialNumber;
    out.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

std::string Dir::describe(unsigned long err) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) narrow_into(text, buf);
    if (buf != nullptr) ::LocalFree(buf);
    // System texts end in ".\r\n"; a colon and the path may follow instead.
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "Error " + std::to_string(err);
    return text;
}

std::string Dir::message(std::string_view path) const {
    std::string text = describe(err_);
    text += ": ";
    text += path;
    return text;
}

bool is_existing_dir(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    return info_followed(widen(path), info, e) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool id_of(const std::string& path, FileId& out) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(widen(path), info, e)) return false;
    out.dev = info.dwVolumeSerialNumber;
    out.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

static std::int64_t ns_of(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) * 100;
}

bool stamp_of(const std::string& path, Stamp& out) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(widen(path), info, e)) return false;
    out.id.dev = info.dwVolumeSerialNumber;
    out.id.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.mtime = ns_of(info.ftLastWriteTime);
    out.ctime = info.dwFileAttributes;
    return true;
}

bool is_regular_file(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    return info_followed(widen(path), info, e) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::int64_t now_ns() {
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    return ns_of(t);
}

#endif

// ---- Subfolders

void Subfolders::clear() {
    names_.clear();
    lowered_.clear();
    list_.clear();
}

void Subfolders::add(std::string_view name, bool link) {
    Entry e;
    e.name_off = static_cast<std::uint32_t>(names_.size());
    e.name_len = static_cast<std::uint32_t>(name.size());
    names_.append(name);
    names_ += '\0';  // for open_child
    e.low_off = static_cast<std::uint32_t>(lowered_.size());
    append_lower(lowered_, name);
    e.low_len = static_cast<std::uint32_t>(lowered_.size() - e.low_off);
    e.idx = static_cast<std::uint32_t>(list_.size());
    e.link = link;
    list_.push_back(e);
}

void Subfolders::sort() {
    if (list_.size() < 2) return;
    const std::string_view low(lowered_);
    std::sort(list_.begin(), list_.end(), [low](const Entry& a, const Entry& b) {
        const int c = low.substr(a.low_off, a.low_len).compare(low.substr(b.low_off, b.low_len));
        return c != 0 ? c < 0 : a.idx < b.idx;
    });
}

bool exhausted(unsigned long err) {
#ifdef _WIN32
    return err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY ||
           err == ERROR_NO_SYSTEM_RESOURCES;
#else
    return err == EMFILE || err == ENFILE || err == ENOMEM;
#endif
}

}  // namespace library::detail
