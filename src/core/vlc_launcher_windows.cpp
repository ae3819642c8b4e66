// Finding and starting VLC on Windows: PATH as the command shell searches
// it, the installer's registry keys, CreateProcessW with one quoted argument.
#include <windows.h>

#include "paths.h"
#include "platform.h"
#include "vlc_launcher_native.h"

namespace vlc_launcher {

namespace native {

// Opening the path (without asking for any access) resolves links; a
// directory or a device is no regular file.
Presence presence(const std::string& p, std::string& why) {
    // A NUL ends the text the system sees: such a path names no file.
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

namespace {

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

}  // namespace

std::optional<std::string> find_on_system() {
    if (auto found = search_path(L"vlc")) return found;
    return _windows_registry_vlc();
}

const std::vector<std::string>& platform_candidates() { return windows_candidates(); }

std::optional<std::string> refusal(const std::string& exe) {
    if (runnable(platform::to_wide(exe))) return std::nullopt;
    return "Failed to start VLC:\nNot an .exe or .com program: " + exe;
}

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

}  // namespace native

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
        std::optional<std::wstring> dir = native::install_dir(loc.root, loc.subkey);
        if (!dir) continue;
        std::string exe = paths::join(platform::to_utf8(*dir), "vlc.exe", paths::Style::Windows);
        if (native::is_regular_file(exe)) return exe;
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

}  // namespace vlc_launcher
