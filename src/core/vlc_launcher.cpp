#include "vlc_launcher.h"

#include <utility>

#include "paths.h"

#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace vlc_launcher {

namespace {

LaunchResult failure(std::string message) { return {false, std::move(message)}; }

#ifdef _WIN32

// An existing regular file, links followed: opening the path (without asking
// for any access) resolves links; a directory or a device does not count.
bool is_regular_file(const std::string& p) {
    // A NUL ends the text the system sees: such a path names no file.
    if (p.empty() || p.find('\0') != std::string::npos) return false;
    const std::wstring w = platform::to_wide(p);
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return regular;
}

// Whether the file to play is there: an existing regular file (`here`), no
// such file (`gone`), or a test that failed for another reason (`unreachable`,
// with the system's description in why).
enum class Presence { here, gone, unreachable };

Presence presence(const std::string& p, std::string& why) {
    if (p.empty() || p.find('\0') != std::string::npos) return Presence::gone;
    const std::wstring w = platform::to_wide(p);
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // Past MAX_PATH the system says "path not found" of a file that may well exist.
        if (e == ERROR_PATH_NOT_FOUND && w.size() >= MAX_PATH) e = ERROR_FILENAME_EXCED_RANGE;
        switch (e) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
            case ERROR_BAD_PATHNAME:
            case ERROR_INVALID_DRIVE:
                return Presence::gone;
            default:
                why = platform::win32_error_text(e);
                return Presence::unreachable;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return regular ? Presence::here : Presence::gone;
}

// Only these are started: CreateProcessW runs a .bat or .cmd through
// cmd.exe, which would read % and & in the file's path as its own syntax.
bool runnable(std::wstring_view path) {
    const std::size_t dot = path.find_last_of(L".\\/");
    if (dot == std::wstring_view::npos || path[dot] != L'.') return false;
    const std::wstring_view ext = path.substr(dot);
    return CompareStringOrdinal(ext.data(), static_cast<int>(ext.size()), L".exe", 4, TRUE) == CSTR_EQUAL ||
           CompareStringOrdinal(ext.data(), static_cast<int>(ext.size()), L".com", 4, TRUE) == CSTR_EQUAL;
}

// The process environment as Win32 holds it (the C runtime's copy and its
// ANSI strings would lose non-ASCII directory names).
std::wstring env_var(const wchar_t* name, bool& present) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    present = n != 0;
    if (!present) return {};
    std::wstring value(n, L'\0');
    for (;;) {
        DWORD got = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) return {};
        if (got < value.size()) {
            value.resize(got);
            return value;
        }
        value.resize(got);  // grew meanwhile
    }
}

std::vector<std::wstring> split_list(std::wstring_view text) {
    std::vector<std::wstring> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L';', start);
        if (end == std::wstring_view::npos) end = text.size();
        std::wstring part(text.substr(start, end - start));
        // The command shell accepts a directory written in quotes.
        if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"')
            part = part.substr(1, part.size() - 2);
        if (!part.empty()) out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view tail) {
    if (tail.size() > text.size()) return false;
    return CompareStringOrdinal(text.data() + (text.size() - tail.size()), static_cast<int>(tail.size()),
                                tail.data(), static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

// As the command shell finds a program: each PATH directory in turn, the name
// with each PATHEXT extension; the name as given only when it already carries
// one of them. Only the program extensions among them count, .com and .exe
// (see runnable): a vlc.bat earlier on PATH is passed over. Extensions are
// compared without regard to case (Wine's PATHEXT is lower-case, the usual
// one upper-case).
std::optional<std::string> search_path(std::wstring_view name) {
    bool has_path = false;
    bool has_ext = false;
    const std::wstring path = env_var(L"PATH", has_path);
    const std::wstring pathext = env_var(L"PATHEXT", has_ext);
    if (!has_path) return std::nullopt;
    std::vector<std::wstring> exts;
    for (std::wstring& ext : split_list(pathext))
        if (runnable(ext)) exts.push_back(std::move(ext));
    if (exts.empty()) exts = {L".COM", L".EXE"};

    std::vector<std::wstring> names;
    for (const auto& ext : exts) {
        if (ends_with_ignoring_case(name, ext)) {
            names.emplace_back(name);
            break;
        }
    }
    for (const auto& ext : exts) names.push_back(std::wstring(name) + ext);

    for (const auto& dir : split_list(path)) {
        const std::string dir8 = platform::to_utf8(dir);
        for (const auto& n : names) {
            std::string candidate = paths::join(dir8, platform::to_utf8(n), paths::Style::Windows);
            if (is_regular_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// "InstallDir" of one key as stored; nothing when the key or the value is
// missing, access is refused, or the value is not text.
std::optional<std::wstring> install_dir(HKEY root, const wchar_t* subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    std::optional<std::wstring> result;
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS st = RegQueryValueExW(key, L"InstallDir", nullptr, &type, nullptr, &size);
    for (int attempt = 0; attempt < 3 && st == ERROR_SUCCESS; ++attempt) {
        // Text as stored: an expandable string is read without expanding it.
        if (type != REG_SZ && type != REG_EXPAND_SZ) break;
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        st = RegQueryValueExW(key, L"InstallDir", nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &got);
        if (st == ERROR_MORE_DATA) {
            size = got;
            st = ERROR_SUCCESS;
            continue;
        }
        if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
        buf.resize(got / sizeof(wchar_t));
        // The stored text may or may not end in a terminator; it ends at the first one.
        if (auto nul = buf.find(L'\0'); nul != std::wstring::npos) buf.resize(nul);
        result = std::move(buf);
        break;
    }
    RegCloseKey(key);
    return result;
}

std::string system_error(DWORD code) { return platform::win32_error_text(code); }

LaunchResult start_player(const std::string& exe, const std::string& arg) {
    const std::wstring exe_w = platform::to_wide(exe);
    // The program name is parsed without escapes, up to the closing quote; a
    // Windows path holds no quotation mark.
    std::wstring cmdline = L"\"" + exe_w + L"\" " + quote_windows_arg(platform::to_wide(arg));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle of ours is inherited; no wait: the handles are closed at once.
    if (!CreateProcessW(exe_w.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return failure("Failed to start VLC:\n" + system_error(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {true, {}};
}

#else  // POSIX

bool is_regular_file(const std::string& p) {
    // A NUL ends the text the system sees: such a path names no file.
    if (p.empty() || p.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file to play is there: an existing regular file (`here`), no
// such file (`gone`), or a test that failed for another reason (`unreachable`:
// a folder on the way refused, a path longer than the system takes; the
// system's description in why).
enum class Presence { here, gone, unreachable };

Presence presence(const std::string& p, std::string& why) {
    if (p.empty() || p.find('\0') != std::string::npos) return Presence::gone;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Presence::here : Presence::gone;
    if (errno == ENOENT || errno == ENOTDIR) return Presence::gone;
    why = std::strerror(errno);
    return Presence::unreachable;
}

// As the shell finds a program: each PATH directory in turn (an empty entry
// is the current directory), a regular file that may be executed.
std::optional<std::string> search_path(const std::string& name) {
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            path.resize(n);
            ::confstr(_CS_PATH, path.data(), n);
            path.resize(n - 1);
        } else {
            path = "/bin:/usr/bin";
        }
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string system_error(int err) { return std::strerror(err); }

// Closes (or marks close-on-exec) every descriptor above standard error; the
// report pipe is close-on-exec already and lives until the exec. Runs between
// fork and exec: async-signal-safe calls only.
void close_inherited(int report_fd, int max_fd) {
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (report_fd >= 3) {
        if ((report_fd == 3 || ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) == 0) &&
            ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0) == 0)
            return;
    } else if (::close_range(3, ~0U, 0) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != report_fd) ::close(fd);
}

void report_errno(int fd, int err) {
    const char* p = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int open_report_pipe(int fds[2]) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// Double fork: the middle child exits at once and is reaped here, so the
// player is adopted by init and never lingers as our zombie. An exec failure
// comes back as errno through a close-on-exec pipe; end of file means the exec
// happened.
LaunchResult start_player(const std::string& exe, const std::string& arg) {
    // Everything the children need is prepared before fork.
    std::string exe_copy = exe;
    std::string arg_copy = arg;
    char* argv[] = {exe_copy.data(), arg_copy.data(), nullptr};
    int max_fd = 65536;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536u)
        max_fd = static_cast<int>(rl.rlim_cur);

    int fds[2];
    if (open_report_pipe(fds) != 0) return failure("Failed to start VLC:\n" + system_error(errno));

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return failure("Failed to start VLC:\n" + system_error(err));
    }
    if (middle == 0) {
        const pid_t player = ::fork();
        if (player < 0) {
            report_errno(fds[1], errno);
            ::_exit(1);
        }
        if (player > 0) ::_exit(0);
        ::close(fds[0]);
        close_inherited(fds[1], max_fd);
        ::execv(exe_copy.c_str(), argv);
        report_errno(fds[1], errno);
        ::_exit(127);
    }

    ::close(fds[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    std::size_t got = 0;
    char* p = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        ssize_t n = ::read(fds[0], p + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    if (got == sizeof err) return failure("Failed to start VLC:\n" + system_error(err));
    return {true, {}};
}

#endif

const std::vector<std::string>& platform_candidates() {
#if defined(_WIN32)
    return windows_candidates();
#elif defined(__APPLE__)
    return mac_candidates();
#else
    return linux_candidates();
#endif
}

}  // namespace

const std::vector<std::string>& windows_candidates() {
    static const std::vector<std::string> list = {
        "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe",
        "C:\\Program Files (x86)\\VideoLAN\\VLC\\vlc.exe",
    };
    return list;
}

const std::vector<std::string>& mac_candidates() {
    static const std::vector<std::string> list = {"/Applications/VLC.app/Contents/MacOS/VLC"};
    return list;
}

const std::vector<std::string>& linux_candidates() {
    static const std::vector<std::string> list = {
        "/usr/bin/vlc",
        "/usr/local/bin/vlc",
        "/snap/bin/vlc",
        "/var/lib/flatpak/exports/bin/org.videolan.VLC",
    };
    return list;
}

#ifdef _WIN32
std::optional<std::string> _windows_registry_vlc() {
    struct Location {
        HKEY root;
        const wchar_t* subkey;
    };
    const Location locations[] = {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\VideoLAN\\VLC"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\VideoLAN\\VLC"},
        {HKEY_CURRENT_USER, L"SOFTWARE\\VideoLAN\\VLC"},
    };
    for (const auto& loc : locations) {
        std::optional<std::wstring> dir = install_dir(loc.root, loc.subkey);
        if (!dir) continue;
        std::string exe = paths::join(platform::to_utf8(*dir), "vlc.exe", paths::Style::Windows);
        if (is_regular_file(exe)) return exe;
    }
    return std::nullopt;
}

std::wstring quote_windows_arg(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so the closing quote stays a quote.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(arg[i]);
        }
    }
    out.push_back(L'"');
    return out;
}
#endif

std::optional<std::string> find_vlc_among(const std::string& custom,
                                          const std::vector<std::string>& candidates) {
    if (!custom.empty() && is_regular_file(custom)) return custom;
#ifdef _WIN32
    if (auto found = search_path(L"vlc")) return found;
    if (auto found = _windows_registry_vlc()) return found;
#else
    if (auto found = search_path("vlc")) return found;
#endif
    for (const auto& candidate : candidates)
        if (is_regular_file(candidate)) return candidate;
    return std::nullopt;
}

namespace {
std::optional<std::vector<std::string>>& fixed_override() {
    static std::optional<std::vector<std::string>> list;
    return list;
}
}  // namespace

void set_fixed_locations_for_testing(std::optional<std::vector<std::string>> list) {
    fixed_override() = std::move(list);
}

const std::vector<std::string>& fixed_locations() {
    const auto& o = fixed_override();
    return o ? *o : platform_candidates();
}

std::optional<std::string> find_vlc(const std::string& custom) {
    return find_vlc_among(custom, fixed_locations());
}

LaunchResult launch(const std::string& file_path, const std::string& custom) {
    const std::string path = paths::lexical_normal(file_path, paths::native);
    std::string why;
    switch (presence(path, why)) {
        case Presence::here:
            break;
        case Presence::gone:
            return failure("File no longer exists:\n" + path);
        case Presence::unreachable:
            return failure("Cannot reach file:\n" + path + "\n" + why);
    }

    std::optional<std::string> vlc = find_vlc(custom);
    if (!vlc)
        return failure("VLC Media Player could not be found.\n\nInstall VLC from " +
                       std::string(VLC_WEBSITE) +
                       ", or use the ⓘ info window to set the VLC location manually, then try "
                       "again.");
#ifdef _WIN32
    if (!runnable(platform::to_wide(*vlc)))
        return failure("Failed to start VLC:\nNot an .exe or .com program: " + *vlc);
#endif

    // A relative path could begin with "-" or ":", which the player would read
    // as an option; its absolute form cannot.
    const std::string arg = paths::is_absolute(path, paths::native)
                                ? path
                                : paths::absolute_form(path, paths::native, paths::current_dir());
    return start_player(*vlc, arg);
}

}  // namespace vlc_launcher
