#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

#ifdef _WIN32

bool set_windows_app_id() {
    // Loaded at run time: the function is missing on old systems, and a
    // missing one must cost nothing but the taskbar grouping.
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell) return false;
    FARPROC proc = GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID");
    if (!proc) return false;
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    // Through void(*)() so the cast of a FARPROC raises no warning.
    auto set_id = reinterpret_cast<SetAppId>(reinterpret_cast<void (*)()>(proc));
    (void)set_id(L"Kinoloom.App");
    // shell32 stays loaded: the identity belongs to the process for its life.
    return true;
}

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string win32_error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring text;
    if (n && buf) text.assign(buf, n);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return to_utf8(text);
}

#else

bool set_windows_app_id() { return false; }

#endif

}  // namespace platform
