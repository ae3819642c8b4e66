// Path keys and the state file on Windows itself: the native working
// directory, locale-independent lower-casing, CRLF, and the one-step replace
// against Windows' sharing rules.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "paths.h"
#include "platform.h"
#include "state.h"
#include "windows_files.h"

namespace {

using platform::to_utf8;
using platform::to_wide;

// Fixture that gives each test its own base directory and leaves dir, the state directory inside
// it, named but not created. AppState therefore has to make dir itself when it saves, except in
// the test that creates it first to plant a leftover there.
class WindowsState : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        // The process id and tick count keep test processes running at once apart, and
        // CreateDirectoryW fails on an existing name, so a clash stops the test instead of sharing
        // files.
        base = std::wstring(tmp) + L"kinoloom state " + std::to_wstring(GetCurrentProcessId()) + L" " +
               std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
        dir = base + L"\\.bramblestow";
        wchar_t cwd[MAX_PATH];
        // The call fills cwd before assign reads it, and its return value is the length without
        // the terminator.
        old_cwd.assign(cwd, GetCurrentDirectoryW(MAX_PATH, cwd));
    }
    void TearDown() override {
        // The working directory is put back first because Windows does not remove a directory that
        // a process is using as its current one. RemoveDirectoryW takes only empty directories, so
        // the files go before dir, and dir before base.
        SetCurrentDirectoryW(old_cwd.c_str());
        DeleteFileW((dir + L"\\state.json").c_str());
        DeleteFileW((dir + L"\\state.tmp").c_str());
        RemoveDirectoryW(dir.c_str());
        RemoveDirectoryW(base.c_str());
    }
    std::wstring state_json() const { return dir + L"\\state.json"; }

    std::wstring base;
    std::wstring dir;
    std::wstring old_cwd;
};

TEST_F(WindowsState, PathKeysAndAbsoluteForms) {
    struct Case {
        const char* path;
        const char* absolute;
        const char* key;
    };
    // Dot components are resolved without climbing above the root: in C:\TV\..\..\Film the first
    // ".." drops TV, the second stays at C:\, and C:\Film is left. For a network path the root is
    // server and share together. A trailing separator survives only on a root. The key is the
    // absolute form in lower case, accented and Greek letters included.
    const Case cases[] = {
        {"C:/TV//Show/./S01/../S01/E01.MKV", "C:\\TV\\Show\\S01\\E01.MKV", "c:\\tv\\show\\s01\\e01.mkv"},
        {"C:\\", "C:\\", "c:\\"},
        {"C:/", "C:\\", "c:\\"},
        {"C:\\TV\\", "C:\\TV", "c:\\tv"},
        {"C:\\..", "C:\\", "c:\\"},
        {"C:\\TV\\..\\..\\Film", "C:\\Film", "c:\\film"},
        {"\\\\Server\\Share\\", "\\\\Server\\Share\\", "\\\\server\\share\\"},
        {"//Server/Share/TV/../Films", "\\\\Server\\Share\\Films", "\\\\server\\share\\films"},
        {"D:\\Séries\\ÜBER Ärger\\Ωmega.mkv", "D:\\Séries\\ÜBER Ärger\\Ωmega.mkv",
         "d:\\séries\\über ärger\\ωmega.mkv"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state::absolute_form(c.path), c.absolute) << c.path;
        EXPECT_EQ(state::norm(c.path), c.key) << c.path;
    }
}

TEST_F(WindowsState, RelativePathsResolveAgainstTheWorkingDirectory) {
    const std::wstring work = base + L"\\Wörk Dir";
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(work.c_str()));
    EXPECT_EQ(paths::current_dir(), to_utf8(work));
    // No directory "sub" exists here, so "sub/.." has to be cancelled in the text of the path and
    // not by asking the disk.
    EXPECT_EQ(state::absolute_form("sub/../Ep 1.MKV"), to_utf8(work) + "\\Ep 1.MKV");
    EXPECT_EQ(state::norm("sub/../Ep 1.MKV"), paths::fold_case(to_utf8(work)) + "\\ep 1.mkv");
    // A relative and an absolute spelling that differ in letter case and separators must give one
    // key, or the same episode could be watched under one name and unwatched under the other.
    EXPECT_EQ(state::norm("Ep 1.MKV"), state::norm(to_utf8(work) + "/EP 1.mkv"));
    RemoveDirectoryW(work.c_str());
}

TEST_F(WindowsState, FileIsWrittenWithCrlfAndReadBack) {
    const std::string root = "C:\\TV\\Séries \xF0\x9F\x8E\xAC";  // é and a clapper board
    {
        // The path reaches the state in two forms: the watched entry is stored as its lower-case
        // key, while the recent entry only has its separators changed and keeps the capital E of
        // E01.mkv.
        state::AppState s(to_utf8(dir));
        EXPECT_TRUE(s.add_root(root));
        s.mark_watched("C:\\TV\\Séries\\E01.mkv");
        s.add_recent("c:/tv/séries/E01.mkv");
    }
    const auto text = read_file(state_json());
    ASSERT_TRUE(text);
    EXPECT_NE(
        text->find("{\r\n  \"watched\": {\r\n    \"c:\\\\tv\\\\s\\u00e9ries\\\\e01.mkv\": true\r\n  },\r\n"),
        std::string::npos)
        << *text;
    EXPECT_NE(text->find("\"C:\\\\TV\\\\S\\u00e9ries \\ud83c\\udfac\""), std::string::npos) << *text;
    EXPECT_NE(text->back(), '\n');
    // Every byte must be ASCII, as other characters are escaped, and each line feed must follow a
    // carriage return. At i = 0 there is no byte before it, hence the bound check first.
    for (std::size_t i = 0; i < text->size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>((*text)[i]);
        ASSERT_LT(ch, 0x80) << "at " << i;
        if (ch == '\n') {
            ASSERT_TRUE(i > 0 && (*text)[i - 1] == '\r') << "bare line feed at " << i;
        }
    }
    EXPECT_EQ(GetFileAttributesW((dir + L"\\state.tmp").c_str()), INVALID_FILE_ATTRIBUTES);

    state::AppState again(to_utf8(dir));
    EXPECT_EQ(again.roots(), (std::vector<std::string>{root}));
    EXPECT_EQ(again.recent(), (std::vector<std::string>{"c:\\tv\\séries\\E01.mkv"}));
    EXPECT_TRUE(again.is_watched("C:/TV/SÉRIES/e01.MKV"));
}

TEST_F(WindowsState, ReplaceRefusedWhileTheFileIsHeldWithoutDeleteSharing) {
    state::AppState s(to_utf8(dir));
    s.add_root("C:\\TV");
    const auto before = read_file(state_json());
    ASSERT_TRUE(before);

    // Another program holds the file open, sharing reads only.
    HANDLE held = CreateFileW(state_json().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Replacing a file needs delete access to it, which the open handle does not share, so the
    // save fails while the mark stays in memory.
    s.mark_watched("C:\\TV\\E01.mkv");  // its save is abandoned, with the reason kept
    EXPECT_FALSE(s.save());
    ASSERT_TRUE(s.last_save_error());
    EXPECT_NE(s.last_save_error()->find(to_utf8(state_json())), std::string::npos) << *s.last_save_error();
    std::string seen;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(held, buf, sizeof buf, &got, nullptr) && got > 0) seen.append(buf, got);
    CloseHandle(held);
    EXPECT_EQ(seen, *before);
    EXPECT_EQ(read_file(state_json()), before);
    EXPECT_TRUE(s.is_watched("C:\\TV\\E01.mkv"));  // memory unchanged

    // The next save writes the whole state.
    s.add_recent("C:\\TV\\E01.mkv");
    const auto after = read_file(state_json());
    ASSERT_TRUE(after);
    // Comparing with the complete serialised state shows that the mark from the refused save was
    // written together with the new recent entry.
    EXPECT_EQ(*after, state::to_json(s, "\r\n"));
    state::AppState again(to_utf8(dir));
    EXPECT_TRUE(again.is_watched("c:\\tv\\e01.mkv"));
    EXPECT_EQ(again.recent(), (std::vector<std::string>{"C:\\TV\\E01.mkv"}));
    EXPECT_EQ(again.roots(), (std::vector<std::string>{"C:\\TV"}));
}

// A read-only leftover at the temporary name is replaced, not refused.
TEST_F(WindowsState, ReadOnlyLeftoverAtTheTemporaryName) {
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring tmp = dir + L"\\state.tmp";
    // The attribute applies once this handle is closed. From then on a plain delete or overwrite
    // of the file is denied until the attribute is removed, so the save has to deal with it before
    // it can use the name.
    HANDLE h =
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    state::AppState s(to_utf8(dir));
    s.add_root("C:\\TV");
    EXPECT_EQ(s.last_save_error(), std::nullopt);
    EXPECT_EQ(read_file(state_json()), state::to_json(s, "\r\n"));
    EXPECT_EQ(GetFileAttributesW(tmp.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

#endif
