// A stand-in player for the Windows launch tests. Copied under any name, it
// writes "<its own path>.args": the argument count, each argument as UTF-8 on
// a line of its own, then what it observed. The file appears in one rename.
//
// If "<own path>.wait" exists it first waits (at most 20 s) for
// "<own path>.go", so a test can prove that the launcher did not wait for it.
// If KINOLOOM_PROBE_HANDLE holds a handle value, it reports whether that
// handle is valid here, that is, whether it was inherited.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool exists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    if (n == 0 || n >= 32768) return 2;
    const std::wstring exe(self, n);

    std::string out = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) out += utf8(argv[i]) + "\n";

    if (exists(exe + L".wait")) {
        bool seen = false;
        for (int i = 0; i < 2000 && !(seen = exists(exe + L".go")); ++i) Sleep(10);
        out += seen ? "go: seen\n" : "go: missing\n";
    }
    wchar_t probe[64];
    DWORD len = GetEnvironmentVariableW(L"KINOLOOM_PROBE_HANDLE", probe, 64);
    if (len > 0 && len < 64) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10)));
        // The value may name an unrelated handle of ours: only the probe file counts.
        DWORD flags = 0;
        wchar_t name[1024];
        DWORD got = GetHandleInformation(h, &flags) ? GetFinalPathNameByHandleW(h, name, 1024, 0) : 0;
        const std::wstring target(name, got < 1024 ? got : 0);
        const bool inherited = target.size() >= 6 && target.compare(target.size() - 6, 6, L"\\probe") == 0;
        out += inherited ? "handle: inherited\n" : "handle: not inherited\n";
    }
    out += "end\n";

    const std::wstring tmp = exe + L".tmp";
    HANDLE f =
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok || written != out.size()) return 4;
    return MoveFileExW(tmp.c_str(), (exe + L".args").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
