// The folder search walk: order, links, unreadable folders, nested roots and
// the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library.h"
#include "testdir.h"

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
