// The folder search walk: order, links, unreadable folders, nested roots,
// the limit, and shares that break or stop answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "testdir.h"
#ifndef _WIN32
#include "../helpers/slowfs_mount.h"
#endif

using testing_support::PermissionsEnforced;
using testing_support::TestDir;
using Paths = std::vector<std::string>;

TEST(FindFolders, MatchesOfADirectoryComeBeforeAnythingDeeper) {
    TestDir t;
    t.dir("root/Alpha/Gamma");
    t.dir("root/Beta");
    t.file("root/banana.mkv");  // files never match
    EXPECT_EQ(library::find_folders({t.path("root")}, "a"),
              (Paths{t.path("root/Alpha"), t.path("root/Beta"), t.path("root/Alpha/Gamma")}));
}

TEST(FindFolders, SortedStablyByLowerCasedNameAndWalkedDepthFirst) {
    TestDir t;
    for (const char* d : {"r/season 2", "r/Season 10", "r/Season 1/x season", "r/Season 1/y", "r/z/season z"})
        t.dir(d);
    EXPECT_EQ(library::find_folders({t.path("r")}, "season"),
              (Paths{t.path("r/Season 1"), t.path("r/Season 10"), t.path("r/season 2"),
                     t.path("r/Season 1/x season"), t.path("r/z/season z")}));
    // The query is a substring of the lower-cased name, whatever the case on disk.
    EXPECT_EQ(library::find_folders({t.path("r")}, "on 1"),
              (Paths{t.path("r/Season 1"), t.path("r/Season 10")}));
}

TEST(FindFolders, RootsInOrderMissingSkippedNeverMatchedByTheirOwnName) {
    TestDir t;
    t.dir("one/show a");
    t.dir("two/show b");
    t.file("file/x");
    const Paths roots = {t.path("missing"), t.path("two"), t.path("file/x"), t.path("one")};
    EXPECT_EQ(library::find_folders(roots, "show"), (Paths{t.path("two/show b"), t.path("one/show a")}));
    EXPECT_TRUE(library::find_folders(roots, "two").empty());
    // A trailing separator on the root shows in the results as stored.
    EXPECT_EQ(library::find_folders({t.path("one") + "/"}, "show"), (Paths{t.path("one") + "/show a"}));
}

TEST(FindFolders, NestedRootsGiveEachFolderOnceAsFoundFirst) {
    TestDir t;
    t.dir("tv/Anime/Bebop");
    t.dir("tv/Drama");
    const Paths got = library::find_folders({t.path("tv"), t.path("tv/Anime")}, "e");
    EXPECT_EQ(got, (Paths{t.path("tv/Anime"), t.path("tv/Anime/Bebop")}));
    // The inner root is matched by its name only as a subfolder of the outer one.
    EXPECT_EQ(library::find_folders({t.path("tv/Anime"), t.path("tv")}, "anime"),
              (Paths{t.path("tv/Anime")}));
}

TEST(FindFolders, LinkToAFolderIsListedAndMatchableButNotEntered) {
    TestDir t;
    t.dir("elsewhere/Match inside");
    if (!t.link(t.path("elsewhere"), "root/Match link") || !t.link(t.path("root"), "root/sub/loop match"))
        GTEST_SKIP() << "symbolic links are not available here";
    t.link(t.path("nowhere"), "root/match dangling");
    t.dir("root/sub/Match real/Match deeper");
    EXPECT_EQ(library::find_folders({t.path("root")}, "match"),
              (Paths{t.path("root/Match link"), t.path("root/sub/loop match"), t.path("root/sub/Match real"),
                     t.path("root/sub/Match real/Match deeper")}));
}

TEST(FindFolders, UnreadableFolderIsSkippedButItsNameStillMatches) {
    TestDir t;
    t.dir("root/Locked show/Inner show");
    t.dir("root/Open show/Inner show");
    t.lock("root/Locked show");
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions cannot be enforced for this user here";
    EXPECT_EQ(
        library::find_folders({t.path("root")}, "show"),
        (Paths{t.path("root/Locked show"), t.path("root/Open show"), t.path("root/Open show/Inner show")}));
}

TEST(FindFolders, StopsAtTheLimit) {
    TestDir t;
    for (int i = 0; i < 301; ++i) t.dir("root/m" + std::to_string(1000 + i) + "/m deeper");
    const Paths got = library::find_folders({t.path("root")}, "m");
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got.front(), t.path("root/m1000"));
    EXPECT_EQ(got.back(), t.path("root/m1299"));  // the first level's matches fill it
    EXPECT_EQ(library::find_folders({t.path("root")}, "deeper", 2),
              (Paths{t.path("root/m1000/m deeper"), t.path("root/m1001/m deeper")}));
}

#ifndef _WIN32
namespace {

// A share over src, mounted at mnt, that fails as its options say.
testing_support::SlowMount share(const TestDir& t, const std::vector<std::string>& how) {
#ifdef KINOLOOM_SLOWFS
    const std::string exe = KINOLOOM_SLOWFS;
#else
    const std::string exe;
#endif
    return testing_support::SlowMount(exe, t.path("src"), t.path("mnt"), 0, 0, 1, true, how);
}

void shows(TestDir& t) {
    for (const char* d :
         {"src/Show A/Season 1", "src/Show B/Season 1", "src/Show C/Season 1", "other/Show D"})
        t.dir(d);
}

}  // namespace

// A share that breaks in the middle of the walk gives what it gave before
// and says where it broke; the roots after it are searched as ever.
TEST(FindFolders, AWalkThatLostItsShareSaysWhereAfterItsResults) {
    TestDir t;
    shows(t);
    {
        const auto mount = share(t, {"--eio=Show B"});
        if (!mount.ok()) GTEST_SKIP() << "skipped: " << mount.why();
        const library::FolderSearch r = library::search_folders({t.path("mnt"), t.path("other")}, "s");
        EXPECT_EQ(r.found, (Paths{t.path("mnt/Show A"), t.path("mnt/Show B"), t.path("mnt/Show C"),
                                  t.path("mnt/Show A/Season 1"), t.path("other/Show D")}));
        EXPECT_EQ(r.stopped, std::strerror(EIO) + std::string(": ") + t.path("mnt/Show B"));
    }
    {
        // Gone after the top and one show were read: whatever the pool read
        // first, nothing passes for complete.
        const auto mount = share(t, {"--gone-after=2"});
        if (!mount.ok()) GTEST_SKIP() << "skipped: " << mount.why();
        const library::FolderSearch r = library::search_folders({t.path("mnt"), t.path("other")}, "s");
        const std::string gone = std::strerror(ENOTCONN) + std::string(": ") + t.path("mnt/");
        EXPECT_EQ(r.stopped.substr(0, gone.size()), gone);
        ASSERT_GE(r.found.size(), 4u);
        EXPECT_EQ(r.found.back(), t.path("other/Show D"));
        EXPECT_EQ(Paths(r.found.begin(), r.found.begin() + 3),
                  (Paths{t.path("mnt/Show A"), t.path("mnt/Show B"), t.path("mnt/Show C")}));
    }
}

// A root whose read never answers holds up neither the others nor the
// caller past the time allowed, which cancelling cuts short; answering
// again, it is searched like any.
TEST(FindFolders, ARootThatStopsAnsweringIsGivenUpWithTheOthersResults) {
    TestDir t;
    shows(t);
    struct Case {
        const char* hang;
        Paths mounted;  // what the share gave before it hung
        const char* waits_for;
    };
    const std::vector<Case> cases = {
        {".", {}, "mnt"},
        {"Show B", {"mnt/Show A", "mnt/Show B", "mnt/Show C", "mnt/Show A/Season 1"}, "mnt/Show B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hang);
        const auto mount = share(t, {std::string("--hang=") + c.hang});
        if (!mount.ok()) GTEST_SKIP() << "skipped: " << mount.why();
        const Paths roots = {t.path("mnt"), t.path("other")};
        library::SearchControl control;
        control.not_responding = std::chrono::milliseconds(300);
        std::atomic<std::size_t> folders{0};
        control.folders = &folders;
        const auto t0 = std::chrono::steady_clock::now();
        library::FolderSearch r = library::search_folders(roots, "s", 300, control);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        Paths want;
        for (const std::string& p : c.mounted) want.push_back(t.path(p));
        want.push_back(t.path("other/Show D"));
        EXPECT_EQ(r.found, want);
        EXPECT_EQ(r.stopped, "Not responding: " + t.path(c.waits_for));
        EXPECT_GE(folders.load(), c.mounted.empty() ? 1u : 3u);

        // Cancelled, it ends at once with nothing, however long it may wait.
        std::atomic<bool> stop{false};
        library::SearchControl cancel;
        cancel.cancelled = [&] { return stop.load(); };
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop = true;
        });
        r = library::search_folders(roots, "s", 300, cancel);
        later.join();
        EXPECT_TRUE(r.cancelled);
        EXPECT_TRUE(r.found.empty());

        mount.release();
        r = library::search_folders(roots, "s", 300, control);
        EXPECT_EQ(r.found.size(), 7u);
        EXPECT_EQ(r.stopped, "");
    }
}
#endif
