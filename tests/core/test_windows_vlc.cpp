// Finding and starting the player on Windows itself: the PATHEXT search, the
// registry, CreateProcessW with its command-line quoting, and the taskbar
// identity. The stand-in player is argdump.exe, built beside this executable.
#ifdef _WIN32

// windows.h first: the other system headers build on it.
#include <gtest/gtest.h>
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "vlc_launcher.h"
#include "windows_files.h"

namespace {

using platform::to_utf8;
using platform::to_wide;
using vlc_launcher::find_vlc;
using vlc_launcher::find_vlc_among;
using vlc_launcher::launch;
using vlc_launcher::quote_windows_arg;

// Asks twice: with no buffer the call returns the length including the terminator, with one the
// length without it. For "abc" that is 4, then 3, and the resize drops the extra character. A
// variable that is set but empty gives 1, then 0, and so comes back as an empty string; nullopt is
// kept for an unset one, which lets set_env restore either.
std::optional<std::wstring> get_env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(name, v.data(), n));
    return v;
}

// A null value deletes the variable, so one that was unset before the test is unset again after
// it.
void set_env(const wchar_t* name, const std::optional<std::wstring>& v) {
    SetEnvironmentVariableW(name, v ? v->c_str() : nullptr);
}

// Replaces any existing file, and counts a short write as failure as well as a failed one.
bool write_file(const std::wstring& p, const std::string& bytes) {
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

// Deletes depth first, because RemoveDirectoryW refuses a directory that still has entries. The
// "." and ".." entries must be skipped or the recursion would never end; continue in a do-while
// still evaluates FindNextFileW, so the walk moves on. The search handle is closed before the
// directory itself is removed, since an open search keeps it in use. Failures are ignored.
void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring p = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(p);
            else
                DeleteFileW(p.c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

// Keeps everything up to and including the last separator of this executable's path. Without a
// separator, npos + 1 wraps to 0 and the bare file name is left.
std::wstring argdump_exe() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p(self, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"argdump.exe";
}

// A final line feed adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". An argument that is itself empty therefore still takes its place in the player's
// report.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The three registry locations, emptied for the test and put back after.
struct RegistryLocation {
    HKEY root;
    const wchar_t* subkey;
};
// The order matters: tests refer to these by index and expect the lookup to try them in this
// order. The fixture's saved array uses the same indexes.
const RegistryLocation LOCATIONS[] = {
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\VideoLAN\\VLC"},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\VideoLAN\\VLC"},
    {HKEY_CURRENT_USER, L"SOFTWARE\\VideoLAN\\VLC"},
};

// Tells apart three cases that are restored differently: no key at all, a key without InstallDir,
// and a key with it. The type is kept beside the raw bytes so that the value goes back exactly as
// it was.
struct SavedValue {
    bool key_existed = false;
    bool value_existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class WindowsPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry and the fixed locations are shared by every test
        // process (ctest runs them at once): one such test at a time.
        lock = CreateMutexW(nullptr, FALSE, L"Local\\KinoloomPlayerLookupTests");
        ASSERT_NE(lock, nullptr);
        const DWORD w = WaitForSingleObject(lock, 120000);
        // An abandoned mutex means that its last owner ended without releasing it; the wait still
        // hands over ownership, so the test may go on.
        ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
        // Set only once the mutex is owned, because TearDown runs after a failed SetUp too and
        // must not release a mutex that it does not hold.
        locked = true;
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir = std::wstring(tmp) + L"kinoloom vlc " + std::to_wstring(GetCurrentProcessId()) + L" " +
              std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        old_path = get_env(L"PATH");
        old_pathext = get_env(L"PATHEXT");
        wchar_t cwd[MAX_PATH];
        old_cwd.assign(cwd, GetCurrentDirectoryW(MAX_PATH, cwd));
        mkdir(L"empty");
        SetEnvironmentVariableW(L"PATH", (dir + L"\\empty").c_str());
        // Comes after the lock is taken; otherwise this could save, as the original, a value that
        // another test process had seeded.
        for (int i = 0; i < 3; ++i) save_registry(i);
    }

    // The mutex is released last, once the registry is back in place, so the next process cannot
    // save this test's values as the originals. The working directory is left before remove_tree,
    // because a directory in use as the current one cannot be removed.
    void TearDown() override {
        vlc_launcher::set_fixed_locations_for_testing(std::nullopt);
        SetCurrentDirectoryW(old_cwd.c_str());
        set_env(L"PATH", old_path);
        set_env(L"PATHEXT", old_pathext);
        SetEnvironmentVariableW(L"KINOLOOM_PROBE_HANDLE", nullptr);
        for (int i = 2; i >= 0; --i) restore_registry(i);
        remove_tree(dir);
        if (locked) ReleaseMutex(lock);
        if (lock) CloseHandle(lock);
    }

    // Records what is there and then removes InstallDir, so the test starts with no value at this
    // location. The first query passes no buffer and yields the size and type, the second reads
    // the bytes. The removal waits until the key is closed and happens only when the value was
    // really read, so a value that could not be saved is not deleted.
    void save_registry(int i) {
        SavedValue& s = saved[i];
        HKEY key = nullptr;
        if (RegOpenKeyExW(LOCATIONS[i].root, LOCATIONS[i].subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return;
        s.key_existed = true;
        DWORD size = 0;
        if (RegQueryValueExW(key, L"InstallDir", nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            s.data.resize(size);
            s.value_existed =
                RegQueryValueExW(key, L"InstallDir", nullptr, &s.type, s.data.data(), &size) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        if (s.value_existed) clear_registry(i);
    }

    // A key that did not exist before is deleted whole, along with whatever value a test gave it.
    // For one that did exist, InstallDir is removed first, since the test may have added it to a
    // key that had none, and is then written back only if it was there.
    void restore_registry(int i) {
        const SavedValue& s = saved[i];
        if (!s.key_existed) {
            RegDeleteKeyW(LOCATIONS[i].root, LOCATIONS[i].subkey);
            return;
        }
        clear_registry(i);
        if (!s.value_existed) return;
        HKEY key = nullptr;
        if (RegOpenKeyExW(LOCATIONS[i].root, LOCATIONS[i].subkey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegSetValueExW(key, L"InstallDir", 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
            RegCloseKey(key);
        }
    }

    // Removes only the value and leaves the key, with any other values in it. A key that is
    // missing or cannot be opened is passed over silently.
    static void clear_registry(int i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(LOCATIONS[i].root, LOCATIONS[i].subkey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, L"InstallDir");
            RegCloseKey(key);
        }
    }

    // Opens the key or creates it if missing. The first two locations lie under
    // HKEY_LOCAL_MACHINE, where writing normally needs administrator rights. A failed assertion
    // leaves only this helper; the calling test is marked as failed but continues.
    static void seed_registry(int i, const std::wstring& install_dir) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(LOCATIONS[i].root, LOCATIONS[i].subkey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: a path of 6 characters is stored as (6
        // + 1) * 2 = 14 bytes.
        RegSetValueExW(key, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(install_dir.c_str()),
                       static_cast<DWORD>((install_dir.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    // Stores a number under the name where the lookup expects text, to show that the type is
    // checked before the data is used as a path.
    static void seed_registry_dword(int i) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(LOCATIONS[i].root, LOCATIONS[i].subkey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD v = 42;
        RegSetValueExW(key, L"InstallDir", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(key);
    }

    // CreateDirectoryW makes only the last component of a path, so each level is created in turn:
    // "a\b" makes dir\a, then dir\a\b. Results are ignored because a level may already exist, and
    // the full path is returned.
    std::wstring mkdir(const std::wstring& rel) {
        std::wstring p = dir;
        std::size_t start = 0;
        while (start <= rel.size()) {
            std::size_t end = rel.find(L'\\', start);
            if (end == std::wstring::npos) end = rel.size();
            p += L"\\" + rel.substr(start, end - start);
            CreateDirectoryW(p.c_str(), nullptr);
            start = end + 1;
        }
        return p;
    }
    std::wstring file(const std::wstring& rel, const std::string& content = "x") {
        const std::wstring p = dir + L"\\" + rel;
        const std::size_t slash = rel.find_last_of(L'\\');
        if (slash != std::wstring::npos) mkdir(rel.substr(0, slash));
        EXPECT_TRUE(write_file(p, content)) << to_utf8(p);
        return p;
    }
    std::wstring player(const std::wstring& rel) {
        const std::wstring p = dir + L"\\" + rel;
        const std::size_t slash = rel.find_last_of(L'\\');
        if (slash != std::wstring::npos) mkdir(rel.substr(0, slash));
        EXPECT_TRUE(CopyFileW(argdump_exe().c_str(), p.c_str(), FALSE)) << to_utf8(p);
        return p;
    }

    // What the stand-in wrote: its arguments, then its observations. Written
    // in one rename, and complete once it ends with "end".
    std::vector<std::string> report(const std::wstring& exe) {
        // launch does not wait for the player, so its report has to be polled for. A file that is
        // absent or lacks the closing line counts as not ready yet; after 30 seconds the test
        // fails and gets an empty list.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto text = read_file(exe + L".args");
                text && text->size() >= 4 && text->compare(text->size() - 4, 4, "end\n") == 0)
                return lines(*text);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the player never reported: " << to_utf8(exe);
        return {};
    }
    // The first line of the report is the argument count, which separates the arguments from the
    // observations after them: with a count of 1, only the second line is returned. A report with
    // fewer lines than its count promises gives an empty list.
    std::vector<std::string> arguments(const std::wstring& exe) {
        auto l = report(exe);
        if (l.empty()) return {};
        const std::size_t n = std::stoul(l[0]);
        if (l.size() < n + 1) return {};
        return {l.begin() + 1, l.begin() + 1 + static_cast<std::ptrdiff_t>(n)};
    }

    std::string u(const std::wstring& w) const { return to_utf8(w); }

    std::wstring dir;
    std::optional<std::wstring> old_path;
    std::optional<std::wstring> old_pathext;
    std::wstring old_cwd;
    SavedValue saved[3];
    HANDLE lock = nullptr;
    bool locked = false;
};

TEST_F(WindowsPlayer, CustomLocationFirstThenPathOnlyForUsableCustom) {
    const std::wstring on_path = player(L"bin\\vlc.exe");
    SetEnvironmentVariableW(L"PATH", (dir + L"\\bin").c_str());
    // The registry names a player as well, so falling back to the one on PATH also shows that PATH
    // comes before the registry.
    seed_registry(0, mkdir(L"reg"));
    player(L"reg\\vlc.exe");
    const std::wstring custom = file(L"custom\\whatever.txt");
    const std::string given = u(dir) + "/custom/./whatever.txt";  // returned as given
    EXPECT_EQ(find_vlc(given), given);
    EXPECT_EQ(find_vlc(u(custom)), u(custom));

    const std::wstring deleted = file(L"deleted.exe");
    DeleteFileW(deleted.c_str());
    // Three ways for a custom location to be unusable: empty, a directory, and a file that has
    // been deleted.
    for (const std::string& c : {std::string(), u(dir) + "\\custom", u(deleted)})
        EXPECT_EQ(find_vlc(c), u(on_path)) << c;
}

// Only programs: a .bat or .cmd would run through cmd.exe, which reads % and
// & in the episode's path as its own syntax.
TEST_F(WindowsPlayer, PathSearchUsesPathextWithoutRegardToCaseAndTakesOnlyPrograms) {
    struct Case {
        const wchar_t* pathext;  // nullptr: unset
        std::vector<const wchar_t*> files;
        const wchar_t* expected;  // nullptr: none
    };
    // The expected name ends in the extension as PATHEXT spells it, not as the disk does: ".EXE"
    // with a file vlc.exe gives vlc.EXE. With both vlc.com and vlc.exe present, the order within
    // PATHEXT decides. A file named just "vlc" is not taken, and an unset PATHEXT must still lead
    // to the .exe.
    const Case cases[] = {
        {L".COM;.EXE;.BAT", {L"vlc.exe"}, L"vlc.EXE"},
        {L".com;.exe;.bat", {L"VLC.EXE"}, L"vlc.exe"},
        {L".com;.bat", {L"vlc.BAT"}, nullptr},
        {L".BAT;.CMD;.EXE", {L"vlc.bat", L"vlc.cmd", L"vlc.exe"}, L"vlc.EXE"},
        {L".COM;.EXE", {L"vlc.com", L"vlc.exe"}, L"vlc.COM"},
        {L".EXE;.COM", {L"vlc.com", L"vlc.exe"}, L"vlc.EXE"},
        {L".COM;.EXE", {L"vlc", L"vlc.bat"}, nullptr},
        {nullptr, {L"vlc.cmd", L"vlc.exe"}, L"vlc.EXE"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own directory (p0, p1 and so on), so files left by an earlier case
        // cannot be found by a later one.
        const std::wstring sub = L"p" + std::to_wstring(n++);
        mkdir(sub);
        for (const wchar_t* f : c.files) file(sub + L"\\" + f);
        SetEnvironmentVariableW(L"PATH", (dir + L"\\" + sub).c_str());
        SetEnvironmentVariableW(L"PATHEXT", c.pathext);
        const auto found = find_vlc_among("", {});
        if (c.expected)
            EXPECT_EQ(found, u(dir + L"\\" + sub + L"\\" + c.expected)) << u(sub);
        else
            EXPECT_EQ(found, std::nullopt) << u(sub);
    }
    // Directories are tried in order, each with every extension; a batch
    // file earlier on PATH is passed over for the program after it.
    file(L"first\\vlc.bat");
    file(L"first\\vlc.cmd");
    file(L"second\\vlc.exe");
    // The list also holds a directory without a player, an empty entry and a quoted one; none of
    // them may end the search before it reaches "second".
    SetEnvironmentVariableW(L"PATH",
                            (dir + L"\\empty;;\"" + dir + L"\\first\";" + dir + L"\\second").c_str());
    SetEnvironmentVariableW(L"PATHEXT", L".BAT;.CMD;.EXE");
    EXPECT_EQ(find_vlc_among("", {}), u(dir + L"\\second\\vlc.EXE"));
}

TEST_F(WindowsPlayer, RegistryKeysInOrderAfterPathBeforeTheFixedList) {
    const std::wstring dirs[3] = {mkdir(L"hklm"), mkdir(L"wow64"), mkdir(L"hkcu")};
    std::wstring exes[3];
    for (int i = 0; i < 3; ++i) {
        exes[i] = dirs[i] + L"\\vlc.exe";
        // file() takes a path relative to dir, so the prefix and its separator are cut off,
        // leaving for example hklm\vlc.exe.
        file(exes[i].substr(dir.size() + 1));
        seed_registry(i, dirs[i]);
    }
    const std::string fixed = u(file(L"fixed\\vlc.exe"));
    EXPECT_EQ(vlc_launcher::_windows_registry_vlc(), u(exes[0]));

    // An InstallDir without vlc.exe is passed over.
    DeleteFileW(exes[0].c_str());
    EXPECT_EQ(find_vlc_among("", {fixed}), u(exes[1]));
    // So is a value that is not text, and a trailing separator changes nothing.
    seed_registry_dword(1);
    seed_registry(2, dirs[2] + L"\\");
    EXPECT_EQ(find_vlc_among("", {fixed}), u(exes[2]));

    // The executable search path comes before the registry.
    const std::wstring on_path = player(L"bin\\vlc.exe");
    SetEnvironmentVariableW(L"PATH", (dir + L"\\bin").c_str());
    EXPECT_EQ(find_vlc_among("", {fixed}), u(on_path));
    SetEnvironmentVariableW(L"PATH", (dir + L"\\empty").c_str());

    // With no usable key left, the fixed list.
    clear_registry(2);
    EXPECT_EQ(vlc_launcher::_windows_registry_vlc(), std::nullopt);
    // By now the first key names a directory without vlc.exe, the second holds a number and the
    // third has no value. In the fixed list the missing file and the directory are passed over as
    // well, which leaves the last entry.
    EXPECT_EQ(find_vlc_among("", {u(dir) + "\\nothing.exe", u(dir) + "\\fixed", fixed}), fixed);
}

TEST_F(WindowsPlayer, LaunchPassesOneArgumentWithSpacesAndNonAsciiLetters) {
    const std::wstring exe = player(L"Plåyer dir\\vlc.exe");
    const std::wstring video = file(L"Séries\\Ünïcode Show\\Season 1\\E 01 – Pilot.mkv", "");
    // Forward slashes, a doubled separator and dot components, normalised away.
    const std::string given = u(dir) + "/Séries//Ünïcode Show/./Extra/../Season 1/E 01 – Pilot.mkv";
    const auto r = launch(given, u(exe));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.message.empty());
    // Comparing the whole list shows both that the spaces did not split the path and that nothing
    // else was passed to the player.
    EXPECT_EQ(arguments(exe), (std::vector<std::string>{u(video)}));
}

TEST_F(WindowsPlayer, LaunchFoundOnPathDoesNotWaitAndPassesNoHandle) {
    const std::wstring exe = player(L"bin\\vlc.exe");
    SetEnvironmentVariableW(L"PATH", (dir + L"\\bin").c_str());
    SetEnvironmentVariableW(L"PATHEXT", L".com;.exe");
    const std::wstring video = file(L"e01.mkv", "");

    // An inheritable handle of ours: the player must not receive it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE probe = CreateFileW((dir + L"\\probe").c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    // A handle is only a number to another process, so the player is told through its inherited
    // environment which one to look for.
    SetEnvironmentVariableW(L"KINOLOOM_PROBE_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(probe)).c_str());

    // The player holds on until it sees "go", which exists only after launch
    // has returned: a launch that waited would leave it reporting "missing".
    ASSERT_TRUE(write_file(exe + L".wait", ""));
    const auto r = launch(u(video));
    ASSERT_TRUE(write_file(exe + L".go", ""));
    CloseHandle(probe);
    ASSERT_TRUE(r.ok) << r.message;
    const auto l = report(exe);
    // Five lines: the count, the one argument, the two observations and the closing "end".
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[1], u(video));
    EXPECT_EQ(l[2], "go: seen");
    EXPECT_EQ(l[3], "handle: not inherited");
}

TEST_F(WindowsPlayer, RelativePathReachesThePlayerAbsolute) {
    const std::wstring exe = player(L"bin\\vlc.exe");
    file(L"-rf.mkv", "");
    ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
    // A bare -rf.mkv could be read by the player as an option; made absolute, the argument begins
    // with a drive or server instead.
    const auto r = launch("sub/../-rf.mkv", u(exe));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(arguments(exe), (std::vector<std::string>{u(dir) + "\\-rf.mkv"}));
    // The message keeps the normalised path relative, as the user gave it; only the argument for
    // the player is made absolute.
    EXPECT_EQ(launch("./:gone.mkv", u(exe)).message, "File no longer exists:\n:gone.mkv");
}

TEST_F(WindowsPlayer, FailureMessages) {
    // The missing file is reported first, normalised, even with no player.
    EXPECT_EQ(launch(u(dir) + "/shows//x/../gone.mkv").message,
              "File no longer exists:\n" + u(dir) + "\\shows\\gone.mkv");
    mkdir(L"folder.mkv");
    EXPECT_EQ(launch(u(dir) + "\\folder.mkv").message, "File no longer exists:\n" + u(dir) + "\\folder.mkv");

    const std::string video = u(file(L"e01.mkv", ""));
    vlc_launcher::set_fixed_locations_for_testing(std::vector<std::string>{});  // whatever is installed here
    {
        const auto r = launch(video, u(dir) + "\\no-such.exe");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(
            r.message,
            "VLC Media Player could not be found.\n\nInstall VLC from https://www.videolan.org/vlc/, or "
            "use the ⓘ info window to set the VLC location manually, then try again.");
    }

    // A batch file set as the player is found, but never started.
    for (const wchar_t* name : {L"player.bat", L"player.CMD"}) {
        // %~dp0 is the batch file's own directory, so running it would leave ran.txt in dir, and
        // the check below looks for exactly that file.
        const std::wstring batch = file(name, "echo started > \"%~dp0ran.txt\"\r\n");
        EXPECT_EQ(find_vlc(u(batch)), u(batch));
        EXPECT_EQ(launch(video, u(batch)).message,
                  "Failed to start VLC:\nNot an .exe or .com program: " + u(batch));
    }
    // A process that was started by mistake would run on its own, so it gets time to write the
    // file before its absence is taken as proof.
    Sleep(300);
    EXPECT_EQ(GetFileAttributesW((dir + L"\\ran.txt").c_str()), INVALID_FILE_ATTRIBUTES);

    // A path the system refuses to test is no missing file.
    std::wstring deep = dir;
    // Thirty components of 11 characters add 330, which takes the path beyond the classic limit of
    // 260. None of these directories is created.
    for (int i = 0; i < 30; ++i) deep += L"\\abcdefghij";
    const std::string distant = u(deep + L"\\e01.mkv");
    const std::string reach = "Cannot reach file:\n" + distant + "\n";
    // Only the beginning is compared, because the system's reason follows it.
    EXPECT_EQ(launch(distant).message.substr(0, reach.size()), reach);

    // A custom "player" that is not a program: the system's own description.
    const auto r = launch(video, u(file(L"not a program.exe", "just text")));
    EXPECT_FALSE(r.ok);
    const std::string prefix = "Failed to start VLC:\n";
    ASSERT_EQ(r.message.compare(0, prefix.size(), prefix), 0) << r.message;
    const std::string reason = r.message.substr(prefix.size());
    EXPECT_EQ(reason, platform::win32_error_text(ERROR_BAD_EXE_FORMAT));
    // Requires at least one character outside that set, so a bare "error 193" would not pass as a
    // description.
    EXPECT_NE(reason.find_first_not_of("0123456789 error"), std::string::npos) << reason;
    EXPECT_NE(reason.back(), '\n');
}

TEST(WindowsQuoting, RoundTripsThroughTheSystemParser) {
    const std::wstring args[] = {
        L"",
        L"plain",
        L"with space",
        L"trailing\\",
        L"with space\\",
        L"C:\\Program Files\\VideoLAN\\",
        L"say \"hi\"",
        L"\"",
        L"\\\"",
        L"a\\\\\"b",
        L"tab\there",
        L"\\\\server\\share\\",
        L"Ünïcode – ok",
    };
    for (const std::wstring& a : args) {
        // The parser treats the first word, the program name, by different rules, so the argument
        // under test is placed second. The word after it shows that the quoting closes where it
        // should: a wrongly escaped final backslash would swallow the quote and join the two.
        const std::wstring line = L"prog.exe " + quote_windows_arg(a) + L" next";
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(argc, 3) << to_utf8(line);
        EXPECT_EQ(std::wstring(argv[1]), a) << to_utf8(line);
        EXPECT_EQ(std::wstring(argv[2]), L"next") << to_utf8(line);
        // The array and its strings are one block that the caller must free with LocalFree.
        LocalFree(argv);
    }
    EXPECT_EQ(quote_windows_arg(L"plain"), L"plain");
    EXPECT_EQ(quote_windows_arg(L""), L"\"\"");
    // Backslashes are doubled only where a quote follows. In "a b\" the last one stands before the
    // closing quote and becomes two; in "a\b c" it stands before a letter and stays single. In
    // x\"y the backslash is doubled and the quote gets one of its own, which makes three before
    // it.
    EXPECT_EQ(quote_windows_arg(L"a b\\"), L"\"a b\\\\\"");
    EXPECT_EQ(quote_windows_arg(L"a\\b c"), L"\"a\\b c\"");
    EXPECT_EQ(quote_windows_arg(L"x\\\"y"), L"\"x\\\\\\\"y\"");
}

// Wine accepts the identity but does not implement reading it back, so the
// read-back is checked only where the system supports it.
TEST(WindowsTaskbarIdentity, IsSetAndNeverCrashes_ReadBackNotPossibleUnderWine) {
    EXPECT_TRUE(platform::set_windows_app_id());
    // Setting the identity a second time in the same process must succeed too.
    EXPECT_TRUE(platform::set_windows_app_id());

    HMODULE shell = LoadLibraryW(L"shell32.dll");
    ASSERT_NE(shell, nullptr);
    using GetAppId = HRESULT(WINAPI*)(PWSTR*);
    // Looked up at run time, so the test still starts on a system whose shell32.dll lacks the
    // function; it then ends here without a read-back.
    FARPROC proc = GetProcAddress(shell, "GetCurrentProcessExplicitAppUserModelID");
    if (!proc) return;
    PWSTR id = nullptr;
    if (reinterpret_cast<GetAppId>(reinterpret_cast<void (*)()>(proc))(&id) == S_OK && id) {
        EXPECT_EQ(std::wstring(id), L"Kinoloom.App");
        // The string is allocated by the system for the caller, who has to free it with
        // CoTaskMemFree.
        CoTaskMemFree(id);
    }
}

}  // namespace

#endif
