// Finding and starting the player. On POSIX the player is a real child: a
// stand-in shell script that records its arguments and open descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testdir.h"
#include "vlc_launcher.h"

namespace {

TEST(VlcCandidates, FixedInstallLocationsInOrder) {
    EXPECT_EQ(vlc_launcher::windows_candidates(),
              (std::vector<std::string>{"C:\\Program Files\\VideoLAN\\VLC\\vlc.exe",
                                        "C:\\Program Files (x86)\\VideoLAN\\VLC\\vlc.exe"}));
    EXPECT_EQ(vlc_launcher::mac_candidates(),
              (std::vector<std::string>{"/Applications/VLC.app/Contents/MacOS/VLC"}));
    EXPECT_EQ(vlc_launcher::linux_candidates(),
              (std::vector<std::string>{"/usr/bin/vlc", "/usr/local/bin/vlc", "/snap/bin/vlc",
                                        "/var/lib/flatpak/exports/bin/org.videolan.VLC"}));
}

}  // namespace

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vlc_launcher::find_vlc;
using vlc_launcher::find_vlc_among;
using vlc_launcher::launch;

const std::string NOT_FOUND =
    "VLC Media Player could not be found.\n\nInstall VLC from https://www.videolan.org/vlc/, or "
    "use the ⓘ info window to set the VLC location manually, then try again.";

// Records its argument count and arguments, one a line, and the descriptors
// a child of it inherits (ls itself adds the one it lists with). With a
// ".wait" file beside it, it first waits (at most 20 s) for a ".go" file.
const char* STAND_IN =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "if [ -e \"$0.wait\" ]; then\n"
    "  i=0; while [ ! -e \"$0.go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
    "  if [ -e \"$0.go\" ]; then echo seen; else echo missing; fi > \"$0.went\"\n"
    "fi\n"
    "ls /proc/self/fd > \"$0.fds\"\n"
    "printf '%s\\n' \"$#\" > \"$0.tmp\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.tmp\"; done\n"
    "mv \"$0.tmp\" \"$0.args\"\n";

std::string read_all(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file appears in one rename, so once it exists it is complete.
std::optional<std::string> wait_for(const std::string& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(p)) return read_all(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kinoloom-vlc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        if (const char* p = std::getenv("PATH")) old_path = p;
        old_cwd = fs::current_path();
        fs::create_directories(dir + "/empty");
        set_path(dir + "/empty");
    }
    void TearDown() override {
        vlc_launcher::set_fixed_locations_for_testing(std::nullopt);
        fs::current_path(old_cwd);
        if (old_path)
            ::setenv("PATH", old_path->c_str(), 1);
        else
            ::unsetenv("PATH");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    std::string write(const std::string& rel, const std::string& content, bool executable) {
        const std::string p = dir + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }
    std::string player(const std::string& rel) { return write(rel, STAND_IN, true); }
    std::string video(const std::string& rel) { return write(rel, "", false); }

    // The arguments the stand-in at `exe` received, after its count line.
    std::vector<std::string> received(const std::string& exe) {
        auto text = wait_for(exe + ".args");
        if (!text) {
            ADD_FAILURE() << "the player never wrote " << exe << ".args";
            return {};
        }
        auto l = lines(*text);
        if (l.empty() || std::to_string(l.size() - 1) != l[0]) {
            ADD_FAILURE() << "argument count does not match: " << *text;
            return {};
        }
        return {l.begin() + 1, l.end()};
    }

    std::string dir;
    std::optional<std::string> old_path;
    fs::path old_cwd;
};

TEST_F(Launcher, CustomLocationComesFirstAndIsReturnedUnchanged) {
    const std::string on_path = player("bin/vlc");
    set_path(dir + "/bin");
    write("custom/not-even-executable", "x", false);
    const std::string custom = dir + "//custom/./not-even-executable";
    EXPECT_EQ(find_vlc(custom), custom);
    EXPECT_EQ(find_vlc_among(custom, {on_path}), custom);
    fs::create_symlink(dir + "/custom/not-even-executable", dir + "/link-to-file");
    EXPECT_EQ(find_vlc(dir + "/link-to-file"), dir + "/link-to-file");  // not resolved
}

TEST_F(Launcher, UnusableCustomLocationFallsBackToPath) {
    const std::string on_path = player("bin/vlc");
    set_path(dir + "/bin");
    fs::create_directories(dir + "/a-directory");
    const std::string deleted = write("deleted-vlc", STAND_IN, true);
    fs::remove(deleted);
    fs::create_directory_symlink(dir + "/a-directory", dir + "/link-to-dir");
    fs::create_symlink(deleted, dir + "/dangling");
    // The system would read only the part before the NUL, another file.
    const std::string with_nul = write("other-player", STAND_IN, true) + std::string("\0x", 2);
    for (const std::string& custom :
         {std::string(), dir + "/a-directory", deleted, dir + "/link-to-dir", dir + "/dangling", with_nul})
        EXPECT_EQ(find_vlc(custom), on_path) << "custom: " << custom;
}

TEST_F(Launcher, PathSearchSkipsWhatCannotBeExecuted) {
    write("a/vlc", STAND_IN, false);         // not executable
    fs::create_directories(dir + "/b/vlc");  // a directory
    const std::string good = player("c/vlc");
    set_path(dir + "/a:" + dir + "/b:" + dir + "/c");
    EXPECT_EQ(find_vlc(), good);
}

TEST_F(Launcher, FixedListComesAfterPathAndOnlyRegularFilesCount) {
    fs::create_directories(dir + "/dir-candidate");
    const std::string file_candidate = write("installed/vlc", "x", false);
    const std::vector<std::string> list = {dir + "/missing", dir + "/dir-candidate", file_candidate};
    EXPECT_EQ(find_vlc_among("", list), file_candidate);

    const std::string on_path = player("bin/vlc");
    set_path(dir + "/bin");
    EXPECT_EQ(find_vlc_among("", list), on_path);
}

TEST_F(Launcher, EveryLookupSeesTheCurrentDisk) {
    set_path(dir + "/bin");
    EXPECT_EQ(find_vlc_among("", {}), std::nullopt);
    const std::string p = player("bin/vlc");
    EXPECT_EQ(find_vlc_among("", {}), p);
    fs::remove(p);
    EXPECT_EQ(find_vlc_among("", {}), std::nullopt);
}

TEST_F(Launcher, MissingFileIsReportedFirstInNormalisedForm) {
    // No player anywhere on PATH, none as custom location.
    const auto r = launch(dir + "//shows/./x/../gone.mkv");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "File no longer exists:\n" + dir + "/shows/gone.mkv");

    fs::create_directories(dir + "/folder.mkv");
    EXPECT_EQ(launch(dir + "/folder.mkv", player("custom/vlc")).message,
              "File no longer exists:\n" + dir + "/folder.mkv");

    // A NUL (a hand-edited state file may hold one) must not let the part
    // before it stand in for the whole path.
    const std::string cut = video("e01.mkv") + std::string("\0.part", 6);
    const auto r2 = launch(cut, dir + "/custom/vlc");
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.message, "File no longer exists:\n" + cut);
    EXPECT_FALSE(fs::exists(dir + "/custom/vlc.args"));
}

// "File no longer exists" only for a file that is gone; a file whose
// existence cannot be tested is named with the system's reason instead, and
// the player is not started.
TEST_F(Launcher, AFileThatCannotBeReachedIsNotCalledGone) {
    const std::string exe = player("bin/vlc");
    const testing_support::DeepTree deep(2100, "bottom");  // a path of more than 4,096 bytes
    ASSERT_TRUE(deep.ok());
    ASSERT_GT(deep.path().size(), 4096u);
    video("blocked/e01.mkv");
    fs::create_symlink("loop.mkv", dir + "/loop.mkv");
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {deep.path() + "/e.mkv",
         "Cannot reach file:\n" + deep.path() + "/e.mkv\n" + std::strerror(ENAMETOOLONG)},
        {dir + "/loop.mkv", "Cannot reach file:\n" + dir + "/loop.mkv\n" + std::strerror(ELOOP)},
        {dir + "/blocked/e01.mkv/x.mkv", "File no longer exists:\n" + dir + "/blocked/e01.mkv/x.mkv"},
        {dir + "/blocked/gone.mkv", "File no longer exists:\n" + dir + "/blocked/gone.mkv"},
    };
    for (const Case& c : cases) EXPECT_EQ(launch(c.file, exe).message, c.message);

    ::chmod((dir + "/blocked").c_str(), 0);
    const testing_support::PermissionsEnforced enforced;
    if (enforced.active()) {
        EXPECT_EQ(launch(dir + "/blocked/e01.mkv", exe).message,
                  "Cannot reach file:\n" + dir + "/blocked/e01.mkv\n" + std::strerror(EACCES));
    }
    ::chmod((dir + "/blocked").c_str(), 0755);
    EXPECT_FALSE(fs::exists(exe + ".args"));
}

TEST_F(Launcher, NoPlayerAnywhere) {
    const std::string installed = write("installed/vlc", STAND_IN, true);
    const std::string file = video("e01.mkv");
    vlc_launcher::set_fixed_locations_for_testing(std::vector<std::string>{});
    const auto r = launch(file, dir + "/no-such-player");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, NOT_FOUND);

    // The list handed in is the one tried; nullopt gives the platform's back.
    vlc_launcher::set_fixed_locations_for_testing(std::vector<std::string>{installed});
    EXPECT_EQ(find_vlc(), installed);
    vlc_launcher::set_fixed_locations_for_testing(std::nullopt);
    EXPECT_EQ(vlc_launcher::fixed_locations(), vlc_launcher::linux_candidates());
}

TEST_F(Launcher, CustomFileThatIsNotAProgramFailsWithTheSystemsReason) {
    const std::string file = video("e01.mkv");
    struct Case {
        const char* name;
        const char* content;
        bool executable;
        int err;
    };
    for (const Case& c : {Case{"text", "just text\n", false, EACCES},
                          Case{"garbage", "\x01\x02\x03\x04 not a program", true, ENOEXEC}}) {
        const auto r = launch(file, write(c.name, c.content, c.executable));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, std::string("Failed to start VLC:\n") + std::strerror(c.err)) << c.name;
    }
}

TEST_F(Launcher, PathWithSpacesArrivesAsOneNormalisedArgument) {
    const std::string file = video("My Show/Season 1/E 01 - Pilot.mkv");
    const std::string exe = player("bin/vlc");
    set_path(dir + "/empty:" + dir + "/bin");
    const auto r = launch(dir + "/My Show//Season 1/./extra/../E 01 - Pilot.mkv");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.message.empty());
    EXPECT_EQ(received(exe), (std::vector<std::string>{file}));
}

TEST_F(Launcher, RelativePathIsPassedAbsoluteSoItCannotReadAsAnOption) {
    const std::string exe = player("bin/vlc");
    fs::current_path(dir);
    struct Case {
        std::string given;
        std::string file;
    };
    for (const Case& c : {Case{"-rf.mkv", "-rf.mkv"}, Case{"./:sout=x.mkv", ":sout=x.mkv"},
                          Case{"sub/../--fullscreen.mkv", "--fullscreen.mkv"}}) {
        video(c.file);
        fs::remove(exe + ".args");
        const auto r = launch(c.given, exe);
        ASSERT_TRUE(r.ok) << c.given << ": " << r.message;
        EXPECT_EQ(received(exe), (std::vector<std::string>{dir + "/" + c.file})) << c.given;
    }
    // The message still names the path as normalised, relative.
    EXPECT_EQ(launch("./-gone.mkv", exe).message, "File no longer exists:\n-gone.mkv");
}

TEST_F(Launcher, PlayerInheritsOnlyStandardStreamsAndLeavesNoChildBehind) {
    // A descriptor of ours without close-on-exec, well above the usual ones.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 47), 47);

    // The player holds on until ".go" exists, which happens only after
    // launch has returned: a launch that waited would leave it "missing".
    const std::string exe = player("bin/vlc");
    write("bin/vlc.wait", "", false);
    const auto r = launch(video("e01.mkv"), exe);
    ::close(47);
    ::close(leaky);
    ASSERT_TRUE(r.ok) << r.message;

    // Launch has already collected its intermediate child; the player, still
    // running, belongs to init: we have no child at all, running or ended.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    write("bin/vlc.go", "", false);
    ASSERT_EQ(received(exe).size(), 1u);
    EXPECT_EQ(read_all(exe + ".went"), "seen\n");
    const auto fds = lines(read_all(exe + ".fds"));
    // 0, 1, 2 and the one ls opens to read the listing.
    EXPECT_EQ(std::set<std::string>(fds.begin(), fds.end()), (std::set<std::string>{"0", "1", "2", "3"}));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

#endif
