// Video names, the one-level listing of a folder and the next episode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "library.h"
#include "testdir.h"

using testing_support::PermissionsEnforced;
using testing_support::TestDir;
using Names = std::vector<std::string>;

TEST(IsVideo, ExtensionFromTheLastDotLowerCased) {
    struct Case {
        const char* name;
        bool video;
    } cases[] = {
        {"Pilot.MKV", true},   {"a.mkv", true},
        {"x.M2tS", true},      {"a.b.mp4", true},
        {".hidden.avi", true}, {"..x.webm", true},
        {".mkv", false},       {"..mkv", false},
        {"...", false},        {"episode.mkv.part", false},
        {"mkv", false},        {"x.", false},
        {"x.mkv ", false},     {"notes.txt", false},
        {"", false},           {"x.mpeg4", false},
        {"x.TS", true},        {"x.mk", false},
        {"x.mkvmkv", false},   {"x.\xc3\x89", false},
    };
    for (const Case& c : cases) EXPECT_EQ(library::is_video(c.name), c.video) << c.name;
    for (std::string_view ext : library::VIDEO_EXTS)
        EXPECT_TRUE(library::is_video("e" + std::string(ext))) << ext;
}

TEST(SortNames, LowerCasedPlainOrderAndStable) {
    struct Case {
        Names in, sorted;
    };
    const Case cases[] = {
        {{"Season 10", "season 2", "Season 1", "b", "B", "a", "A"},
         {"a", "A", "b", "B", "Season 1", "Season 10", "season 2"}},
        // A long shared beginning, names ending before, inside and after the
        // stretch compared first, and ties only the order of listing breaks.
        {{"Episode 0010", "episode 001", "EPISODE 0010x", "Episode 0010000000012", "Episode 00100000001",
          "Episode 0010000000011", "episode 0010"},
         {"episode 001", "Episode 0010", "episode 0010", "Episode 0010000000011", "Episode 0010000000012",
          "Episode 00100000001", "EPISODE 0010x"}},
    };
    for (const Case& c : cases) {
        Names n = c.in;
        library::sort_names(n);
        EXPECT_EQ(n, c.sorted);
    }
}

TEST(ListFolder, FoldersFirstThenVideosEachSorted) {
    TestDir t;
    for (const char* d : {"Season 10", "season 2", "Season 1", "z", ".hidden"})
        t.dir(std::string("Show/") + d);
    for (const char* f : {"b.mkv", "A.MP4", "notes.txt", ".mkv", "e.mkv.part"})
        t.file(std::string("Show/") + f);
    t.dir("Show/dir.mkv");  // a folder with a video's name is a folder

    const auto l = library::list_folder(t.path("Show"));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.folders, (Names{".hidden", "dir.mkv", "Season 1", "Season 10", "season 2", "z"}));
    EXPECT_EQ(l.files, (Names{"A.MP4", "b.mkv"}));
}

TEST(ListFolder, LinksFollowedAndEntriesThatFailToTestSkipped) {
    TestDir t;
    t.dir("target/inner");
    t.file("target/ep.mkv");
    if (!t.link(t.path("target"), "Show/to-dir") || !t.link(t.path("target/ep.mkv"), "Show/to-file.mkv"))
        GTEST_SKIP() << "symbolic links are not available here";
    t.link(t.path("nowhere"), "Show/dangling.mkv");
    t.link("self.mkv", "Show/self.mkv");  // a link to itself: too many levels
    t.link(t.path("target/inner"), "Show/dirlink.mkv");

    const auto l = library::list_folder(t.path("Show"));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.folders, (Names{"dirlink.mkv", "to-dir"}));
    EXPECT_EQ(l.files, (Names{"to-file.mkv"}));
}

#ifndef _WIN32
TEST(ListFolder, NamesThatAreNotUtf8AreListed) {
    TestDir t;
    const std::string odd = "Caf\xe9 \xff.mkv";
    t.file("Show/" + odd);
    t.dir("Show/\x80\x81");
    const auto l = library::list_folder(t.path("Show"));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.files, (Names{odd}));
    EXPECT_EQ(l.folders, (Names{"\x80\x81"}));
}
#endif

TEST(ListFolder, FailureNamesTheFolderAndTheSystemReason) {
    TestDir t;
    t.file("plain.mkv");
    for (const std::string& path : {t.path("missing"), t.path("plain.mkv"), std::string()}) {
        const auto l = library::list_folder(path);
        EXPECT_FALSE(l.ok) << path;
        EXPECT_TRUE(l.folders.empty() && l.files.empty());
        EXPECT_FALSE(l.error.empty());
        EXPECT_NE(l.error.find(path), std::string::npos) << l.error;
    }
#ifndef _WIN32
    EXPECT_EQ(library::list_folder(t.path("missing")).error,
              "No such file or directory: " + t.path("missing"));
    EXPECT_EQ(library::list_folder(t.path("plain.mkv")).error, "Not a directory: " + t.path("plain.mkv"));
#endif
}

TEST(ListFolder, RefusedFolder) {
    TestDir t;
    t.file("Locked/e.mkv");
    t.lock("Locked");
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions cannot be enforced for this user here";
    const auto l = library::list_folder(t.path("Locked"));
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, "Permission denied: " + t.path("Locked"));
}

class NextInDir : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"E02.mkv", "E01.mkv", "Show 09.mkv", "Show 09.srt", "Show 10.mkv",
                              "Episode 2.mkv", "Episode 10.mkv", "Episode 1.mkv"})
            t.file(std::string("S1/") + f);
        t.dir("S1/E99.mkv");  // a folder is never an episode
    }
    std::string in(const char* name) const { return t.path("S1") + sep() + name; }
    static std::string sep() {
#ifdef _WIN32
        return "\\";
#else
        return "/";
#endif
    }
    TestDir t;
};

TEST_F(NextInDir, SortedVideosMatchedWithoutRegardToCase) {
    struct Case {
        const char* from;
        const char* next;  // nullptr: none
    } cases[] = {
        {"E01.mkv", "E02.mkv"},
        {"e01.MKV", "E02.mkv"},
        {"Show 09.mkv", "Show 10.mkv"},
        {"Show 09.srt", nullptr},
        {"Episode 1.mkv", "Episode 10.mkv"},
        {"Episode 10.mkv", "Episode 2.mkv"},
        {"Show 10.mkv", nullptr},
        {"gone.mkv", nullptr},
        {"E02.mkv", "Episode 1.mkv"},
    };
    for (const Case& c : cases) {
        const auto next = library::next_in_dir(in(c.from));
        if (c.next == nullptr)
            EXPECT_FALSE(next.has_value()) << c.from << " -> " << next.value_or("");
        else
            EXPECT_EQ(next.value_or("(none)"), in(c.next)) << c.from;
    }
}

TEST_F(NextInDir, CacheListsEachFolderOnceAndKeepsFailures) {
    library::DirCache cache;
    EXPECT_EQ(library::next_in_dir(in("E01.mkv"), &cache).value_or(""), in("E02.mkv"));
    ASSERT_EQ(cache.count(t.path("S1")), 1u);
    EXPECT_EQ(cache[t.path("S1")].size(), 7u);

    // Answered from the cache, not from the disk.
    t.file("S1/E01b.mkv");
    EXPECT_EQ(library::next_in_dir(in("E01.mkv"), &cache).value_or(""), in("E02.mkv"));
    EXPECT_EQ(library::next_in_dir(in("E01.mkv")).value_or(""), in("E01b.mkv"));

    const std::string missing = t.path("nope") + sep() + "a.mkv";
    EXPECT_FALSE(library::next_in_dir(missing, &cache).has_value());
    ASSERT_EQ(cache.count(t.path("nope")), 1u);
    EXPECT_TRUE(cache[t.path("nope")].empty());
}

TEST_F(NextInDir, LinkToNothingIsSkippedButAnEntryThatCannotBeTestedEmptiesTheList) {
    // A link whose target is gone is simply no episode.
    if (!t.link(t.path("vanished"), "S1/broken.mkv")) GTEST_SKIP() << "symbolic links are not available here";
    EXPECT_EQ(library::next_in_dir(in("E01.mkv")).value_or(""), in("E02.mkv"));
    EXPECT_FALSE(library::next_in_dir(in("broken.mkv")).has_value());
#ifndef _WIN32
    // A link to itself cannot be resolved at all (too many levels).
    t.link("loop.srt", "S1/loop.srt");
    EXPECT_FALSE(library::next_in_dir(in("E01.mkv")).has_value());
#endif
}

// A folder the watcher covers, as the window's watcher would report it.
struct Covers : library::WatchCoverage {
    bool yes = false;
    bool covers(const std::string&) const override { return yes; }
};

// A new episode after the last one is seen at once unless the watcher covers the
// folder and has reported nothing since the listing was taken as it stood.
TEST_F(NextInDir, KeptAnswersFollowTheDiskUnlessTheWatcherVouchesForThem) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool covered;
        bool reported;  // the watcher reported a change before the second question
        bool racy;      // the folder's stamp too recent to tell when listed
        bool sees_new;
    } cases[] = {
        {"uncovered: the stamp changed", false, false, false, true},
        {"covered, nothing reported", true, false, false, false},
        {"covered, a change reported", true, true, false, true},
        {"covered, listed while racy", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(testing_support::fs_path(in("Show 11.mkv")), ec);
        // An old time, so that the new entry surely moves the folder's stamp.
        fs::last_write_time(testing_support::fs_path(t.path("S1")),
                            fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
        if (ec) GTEST_SKIP() << "the folder's time cannot be set here";
        Covers cover;
        cover.yes = c.covered;
        library::NextCache cache;
        cache.set_racy_window(c.racy ? std::int64_t{3600} * 1000000000 * 24 : 0);
        EXPECT_FALSE(cache.next(in("Show 10.mkv"), &cover, 0).has_value());
        t.file("S1/Show 11.mkv");
        const auto next = cache.next(in("Show 10.mkv"), &cover, c.reported ? 1 : 0);
        EXPECT_EQ(next.has_value(), c.sees_new);
        if (c.sees_new) {
            EXPECT_EQ(next.value_or(""), in("Show 11.mkv"));
        }
        // Asked about no folder between two sweeps: forgotten, then listed afresh.
        cache.sweep();
        cache.sweep();
        EXPECT_EQ(cache.next(in("Show 10.mkv"), &cover, c.reported ? 1 : 0).value_or(""), in("Show 11.mkv"));
    }
}

// Asked in steps, as the window asks with the disk read on another thread:
// a report while the folder was read, or the folder forgotten meanwhile,
// leaves nothing trusted; the episodes of a folder just read are answered
// from what was read.
TEST_F(NextInDir, AnAnswerReadInStepsIsTrustedOnlyWhenNothingCameBetween) {
    struct Case {
        const char* what;
        bool reported;  // a report came while the disk was read
        bool forgotten;
        bool trusted;  // the next question is answered without the disk
    } cases[] = {
        {"nothing between", false, false, true},
        {"a report between", true, false, false},
        {"forgotten between", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Covers cover;
        cover.yes = true;
        library::NextCache cache;
        cache.set_racy_window(0);
        library::NextCache::Asked asked = cache.ask(in("E01.mkv"), &cover, 0);
        ASSERT_FALSE(asked.known);
        library::NextCache::read(*asked.check);
        if (c.forgotten) cache.forget(t.path("S1"));
        EXPECT_EQ(cache.answer(*asked.check, &cover, c.reported ? 1 : 0).value_or(""), in("E02.mkv"));
        const library::NextCache::Asked again = cache.ask(in("E01.mkv"), &cover, c.reported ? 1 : 0);
        EXPECT_EQ(again.known, c.trusted);
        if (again.known) {
            EXPECT_EQ(again.next.value_or(""), in("E02.mkv"));
        }
        const auto held = cache.held(in("E02.mkv"));
        EXPECT_EQ(held.has_value(), !c.forgotten);
    }
}
