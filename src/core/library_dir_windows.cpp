// Dir and the path tests on Windows: FindFirstFileExW listings, wide paths
// in the long form past MAX_PATH.
#include <windows.h>

#include <cwchar>

#include "library_dir.h"

namespace library::detail {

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

static FileId id_from(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

static Type type_from(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Type::dir : Type::reg;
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

bool Dir::examine(Type& out, bool& link) const {
    (void)out;  // a reparse point's type is that of its target, even when it is no link
    // For a reparse point the find data tells its tag in dwReserved0.
    link = data_.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data_.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
    return true;
}

bool Dir::follow(Type& out, bool& missing) const {
    std::wstring full = wpath_;
    if (!ends_with_separator(full)) full += L'\\';
    full += data_.cFileName;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(full, info, e)) {
        missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return false;
    }
    out = type_from(info);
    return true;
}

bool Dir::id(FileId& out) const {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD e = 0;
    if (!info_followed(wpath_, info, e)) return false;
    out = id_from(info);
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

static std::int64_t ns_of(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) * 100;
}

// What a path names, links followed; false when it cannot be tested.
static bool info_at(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    DWORD e = 0;
    return info_followed(widen(path), info, e);
}

bool stamp_of(const std::string& path, Stamp& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!info_at(path, info)) return false;
    out.id = id_from(info);
    out.mtime = ns_of(info.ftLastWriteTime);
    out.ctime = info.dwFileAttributes;
    return true;
}

bool type_at(const std::string& path, Type& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!info_at(path, info)) return false;
    out = type_from(info);
    return true;
}

std::int64_t now_ns() {
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    return ns_of(t);
}

std::string real_path(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    const HANDLE h = open_followed(widen(path));
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n =
        ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(h);
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\...": the forms the rest of the program writes.
    if (buf.starts_with(L"\\\\?\\UNC\\"))
        buf.replace(0, 8, L"\\\\");
    else if (buf.starts_with(L"\\\\?\\"))
        buf.erase(0, 4);
    std::string out;
    narrow_into(out, buf.c_str());
    return out;
}

bool exhausted(unsigned long err) {
    return err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY ||
           err == ERROR_NO_SYSTEM_RESOURCES;
}

bool file_system_lost(unsigned long err) {
    return err == ERROR_NETNAME_DELETED || err == ERROR_UNEXP_NET_ERR || err == ERROR_BAD_NETPATH ||
           err == ERROR_NETWORK_UNREACHABLE || err == ERROR_DEV_NOT_EXIST ||
           err == ERROR_DEVICE_NOT_CONNECTED || err == ERROR_IO_DEVICE || err == ERROR_NOT_READY ||
           err == ERROR_SEM_TIMEOUT;
}

}  // namespace library::detail
