// The folder watcher on real folders: which changes it reports and for which
// paths, what it stops covering, lost events, and the stamps that stand in
// where there are no events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "folder_watcher.h"
#include "testdir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace {

using library::FolderWatcher;
using testing_support::fs_path;
using testing_support::TestDir;

// Waits (up to a few seconds) until the watcher has something, then reads it.
FolderWatcher::Changes next_changes(FolderWatcher& w, const std::vector<std::string>& watched) {
    // The steady clock keeps a change of the system time from stretching or cutting the five
    // seconds. Each wait below lasts at most 100 ms, so the deadline is looked at again often.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
#ifdef _WIN32
        // The handles are gathered anew on each pass, so none is kept across a read().
        std::vector<HANDLE> handles;
        for (const std::string& p : watched)
            if (void* h = w.handle_of(p)) handles.push_back(static_cast<HANDLE>(h));
        // WaitForMultipleObjects fails at once when given no handles, and the loop would then spin
        // until the deadline.
        if (handles.empty()) break;
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 100);
#else
        (void)watched;
        // One descriptor serves all the watched folders here, which is why the tests for these
        // systems can pass an empty list.
        pollfd p{w.descriptor(), POLLIN, 0};
        ::poll(&p, 1, 100);
#endif
        // The result of the wait is not looked at: read() runs after a timeout too, and a round
        // that brings neither a folder nor a loss goes back to waiting.
        FolderWatcher::Changes c = w.read();
        if (!c.folders.empty() || c.lost) return c;
    }
    // When nothing came in time the caller gets empty changes, so its expectations fail instead of
    // the test hanging.
    return {};
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a system without events gives
        // skipped tests and not failed ones.
        if (!watcher.live()) GTEST_SKIP() << "no folder events on this system";
    }
    // Declared before the watcher and so destroyed after it: the watcher is gone before the
    // directory object is.
    TestDir dir;
    FolderWatcher watcher;
};

TEST_F(FolderWatcherTest, EachKindOfChangeOfTheFolderItselfIsReported) {
    namespace fs = std::filesystem;
    // The change is handed the directory of its own round, so the table can be built before any
    // directory exists.
    struct Case {
        const char* what;
        std::function<void(const TestDir&)> change;
    };
    const Case cases[] = {
        {"a new file", [](const TestDir& d) { d.file("s/new.mkv"); }},
        {"a new folder", [](const TestDir& d) { d.dir("s/Extras"); }},
        {"a file deleted", [](const TestDir& d) { fs::remove(fs_path(d.path("s/old.mkv"))); }},
        {"a file renamed",
         [](const TestDir& d) {
             // Both names lie in s, so the two halves of the rename must still come out as the
             // single path s.
             fs::rename(fs_path(d.path("s/old.mkv")), fs_path(d.path("s/renamed.mkv")));
         }},
        {"a file moved in from outside",
         [](const TestDir& d) { fs::rename(fs_path(d.path("outside.mkv")), fs_path(d.path("s/in.mkv"))); }},
        {"a folder deleted", [](const TestDir& d) { fs::remove(fs_path(d.path("s/sub"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own directory and watcher, so a late event of one case cannot be read
        // as the result of the next. The fixture's watcher serves only for the skip.
        TestDir d;
        // What the cases need is made before the watch is placed, so the set-up is not itself a
        // change to report.
        d.file("s/old.mkv");
        d.file("outside.mkv");
        d.dir("s/sub");
        FolderWatcher w;
        ASSERT_TRUE(w.watch(d.path("s")));
        EXPECT_TRUE(w.covers(d.path("s")));
        c.change(d);
        const FolderWatcher::Changes got = next_changes(w, {d.path("s")});
        // The exact comparison asks for the folder's path, once, and not for the path of the entry
        // that changed.
        EXPECT_EQ(got.folders, std::vector<std::string>{d.path("s")});
        EXPECT_FALSE(got.lost);
    }
}

TEST_F(FolderWatcherTest, ChangesInsideASubfolderAreNotTheFoldersOwn) {
    dir.dir("show/s1");
    ASSERT_TRUE(watcher.watch(dir.path("show")));
    // Written before the folder's own file, so a report that named show/s1 would break the exact
    // comparison below.
    dir.file("show/s1/e1.mkv");
    dir.file("show/e0.mkv");  // then one of its own, so that the wait ends
    const FolderWatcher::Changes got = next_changes(watcher, {dir.path("show")});
    EXPECT_EQ(got.folders, std::vector<std::string>{dir.path("show")});
}

#ifndef _WIN32
TEST_F(FolderWatcherTest, EveryPathToOneFolderIsReportedUntilItIsLetGo) {
    dir.dir("real");
    // The link gives one folder two paths, so the single new file further down has to be reported
    // under both.
    ASSERT_TRUE(dir.link(dir.path("real"), "alias"));
    ASSERT_TRUE(watcher.watch(dir.path("real")));
    ASSERT_TRUE(watcher.watch(dir.path("alias")));
    dir.file("real/a.mkv");
    FolderWatcher::Changes got = next_changes(watcher, {});
    EXPECT_TRUE(has(got.folders, dir.path("real")));
    EXPECT_TRUE(has(got.folders, dir.path("alias")));
    // With the two lookups above, the size rules out duplicates and strangers without fixing the
    // order of the paths.
    EXPECT_EQ(got.folders.size(), 2u);

    // Letting one path go keeps the watch of the other.
    watcher.unwatch(dir.path("real"));
    EXPECT_FALSE(watcher.covers(dir.path("real")));
    EXPECT_TRUE(watcher.covers(dir.path("alias")));
    // Written through the link, the file still lands in the folder that real names, yet only the
    // path still watched may be reported.
    dir.file("alias/b.mkv");
    got = next_changes(watcher, {});
    EXPECT_EQ(got.folders, std::vector<std::string>{dir.path("alias")});
}

// A watch asked for on another thread covers once taken; one let go
// before it was taken reports nothing, and the folder stays uncovered.
TEST_F(FolderWatcherTest, AWatchPlacedOnAnotherThreadCoversOnceTaken) {
    dir.dir("taken");
    dir.dir("forgotten");
    FolderWatcher::Placed taken, forgotten;
    // The join comes before either result is used, so the main thread reads them without a race.
    std::thread([&] {
        taken = watcher.place(dir.path("taken"));
        forgotten = watcher.place(dir.path("forgotten"));
    }).join();
    // Placing alone covers nothing: covers() turns true only after take() has run on this thread.
    EXPECT_FALSE(watcher.covers(dir.path("taken")));
    EXPECT_TRUE(watcher.take(taken));
    EXPECT_TRUE(watcher.covers(dir.path("taken")));
    watcher.forget(forgotten);
    EXPECT_FALSE(watcher.covers(dir.path("forgotten")));
    // The forgotten folder changes first, so a watch of it that was still alive would show up in
    // the comparison.
    dir.file("forgotten/a.mkv");
    dir.file("taken/a.mkv");
    const FolderWatcher::Changes got = next_changes(watcher, {dir.path("taken")});
    EXPECT_EQ(got.folders, std::vector<std::string>{dir.path("taken")});
}

TEST_F(FolderWatcherTest, AFolderThatIsGoneOrMovedIsReportedAndNoLongerCovered) {
    namespace fs = std::filesystem;
    // Only lib/s is watched, not lib, so in both rounds the report has to come from the watch of
    // the folder itself.
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "deleted");
        TestDir d;
        d.dir("lib/s");
        FolderWatcher w;
        ASSERT_TRUE(w.watch(d.path("lib/s")));
        if (moved)
            fs::rename(fs_path(d.path("lib/s")), fs_path(d.path("lib/t")));
        else
            fs::remove(fs_path(d.path("lib/s")));
        const FolderWatcher::Changes got = next_changes(w, {});
        EXPECT_EQ(got.folders, std::vector<std::string>{d.path("lib/s")});
        w.read();  // the end of the watch, if it comes apart
        EXPECT_FALSE(w.covers(d.path("lib/s")));
        // A new folder under the old name is a new watch.
        d.dir("lib/s");
        // After the move the old folder lives on as lib/t, so the path now means another folder
        // and needs a watch placed afresh.
        EXPECT_TRUE(w.watch(d.path("lib/s")));
        EXPECT_TRUE(w.covers(d.path("lib/s")));
    }
}

TEST_F(FolderWatcherTest, APermissionChangeOfTheFolderIsReported) {
    dir.dir("s");
    ASSERT_TRUE(watcher.watch(dir.path("s")));
    // The given permissions replace the old ones: the owner keeps read and search, and every other
    // bit goes. No entry of the folder changes, so the report can come only from the change of
    // mode.
    std::filesystem::permissions(fs_path(dir.path("s")),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(next_changes(watcher, {}).folders, std::vector<std::string>{dir.path("s")});
}

TEST(FolderWatcherOff, TheTestSwitchLeavesEveryFolderUncovered) {
    TestDir d;
    d.dir("s");
    ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
    // The variable is set only while the watcher is constructed. The checks after it is unset show
    // that the choice made then holds for the life of the object.
    FolderWatcher w;
    ::unsetenv("KINOLOOM_NO_INOTIFY");
    EXPECT_FALSE(w.live());
    EXPECT_FALSE(w.watch(d.path("s")));
    EXPECT_FALSE(w.covers(d.path("s")));
    EXPECT_FALSE(w.waiting());
    // A watcher that is off can still be asked and read, so callers need no separate path for it.
    EXPECT_TRUE(w.read().folders.empty());
}
#endif

TEST_F(FolderWatcherTest, NothingIsCoveredAfterLostEventsUntilTheyAreHandled) {
    dir.dir("s");
    ASSERT_TRUE(watcher.watch(dir.path("s")));
    // Set before the file is written, so that the change falls into the lost stretch and comes
    // back as lost, without a folder.
    watcher.simulate_overflow(true);
    dir.file("s/a.mkv");
    const FolderWatcher::Changes got = next_changes(watcher, {dir.path("s")});
    EXPECT_TRUE(got.lost);
    EXPECT_TRUE(got.folders.empty());
    // The watch still stands, but changes may have been missed, so covers() must not vouch for the
    // folder. After lost_handled() it does so again without another watch() call.
    EXPECT_FALSE(watcher.covers(dir.path("s")));
    watcher.lost_handled();
    EXPECT_TRUE(watcher.covers(dir.path("s")));
}

TEST_F(FolderWatcherTest, AFolderThatCannotBeOpenedIsNotCovered) {
    EXPECT_FALSE(watcher.watch(dir.path("missing")));
    EXPECT_FALSE(watcher.covers(dir.path("missing")));
    dir.file("plain.mkv");
    // The path exists but is a plain file, so existing is not enough to be watched.
    EXPECT_FALSE(watcher.watch(dir.path("plain.mkv")));
}

TEST(FolderStamp, ChangesWithTheFoldersEntriesOnly) {
    namespace fs = std::filesystem;
    TestDir d;
    d.file("s/a.mkv");
    d.dir("s/sub");
    const auto before = library::folder_stamp(d.path("s"));
    ASSERT_TRUE(before);
    // A new file in s/sub alters the entries of sub, while s still lists the same two names.
    d.file("s/sub/deeper.mkv");  // not the folder's own entries
    EXPECT_EQ(library::folder_stamp(d.path("s")), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse clock's step
    d.file("s/b.mkv");
    EXPECT_NE(library::folder_stamp(d.path("s")), before);
    // A missing folder gives an empty stamp, which differs from any stamp of a folder that could
    // be read.
    EXPECT_FALSE(library::folder_stamp(d.path("missing")));
}

}  // namespace

// FUSE serves local disks (ntfs-3g, exFAT) and network file systems (sshfs,
// rclone) alike: the mount's source tells them apart, the deepest mount
// holding the path deciding.
TEST(MountSource, FuseIsLocalOnlyOverABlockDevice) {
    // These are mountinfo lines: the fifth field is the mount point, and the type and the source
    // follow the lone dash. A space in a mount point is written \040, so it must be decoded before
    // /mnt/My Drive can match.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:45 / /media/usb rw,nosuid shared:20 - fuseblk /dev/sdb1 rw,user_id=0\n"
        "41 22 0:46 / /home/u/remote rw,nosuid shared:21 - fuse.sshfs u@nas:/srv/tv rw,user_id=1000\n"
        "42 22 0:47 / /mnt/My\\040Drive rw shared:22 - fuse.rclone drive: rw\n"
        "43 40 0:48 / /media/usb/inner rw shared:23 - fuse.sshfs u@other:/x rw\n";
    struct Case {
        const char* path;
        const char* source;
        bool local;
    };
    // /media/usbstick begins with the letters of /media/usb but is not below it, so the root mount
    // and /dev/sda1 decide. /media/usb/inner/TV lies under three mounts, and the deepest gives
    // u@other:/x.
    for (const Case c :
         {Case{"/media/usb/TV/Show", "/dev/sdb1", true}, Case{"/media/usb", "/dev/sdb1", true},
          Case{"/media/usbstick", "/dev/sda1", true}, Case{"/home/u/remote/Show", "u@nas:/srv/tv", false},
          Case{"/mnt/My Drive/TV", "drive:", false}, Case{"/media/usb/inner/TV", "u@other:/x", false}}) {
        SCOPED_TRACE(c.path);
        const std::string source = library::mount_source(table, c.path);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(library::local_fuse_source(source), c.local);
    }
    // With no mount to hold the path the source is empty.
    EXPECT_EQ(library::mount_source("", "/x"), "");
}
