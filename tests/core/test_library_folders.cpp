// Seasons, shows, the recursive folder status and the folder labels, on a
// small real library.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "library.h"
#include "state.h"
#include "testdir.h"

using library::FolderStatus;
using testing_support::PermissionsEnforced;
using testing_support::TestDir;

namespace library {
void PrintTo(const FolderStatus& s, std::ostream* os) {
    *os << "(" << s.has_video << ", " << s.all_watched << ")";
}
}  // namespace library

namespace {

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"Drama/Season 1/e01.mkv", "Drama/Season 1/e02.mkv", "Drama/Season 2/e01.mkv",
                              "Drama/Season 2/notes.txt", "Mixed/pilot.mkv", "Mixed/Season 1/e01.mkv",
                              "Deep/a/b/e01.mkv", "Extras/cover.jpg", "Extras/subs.srt"})
            t.file(std::string("lib/") + f);
        t.dir("lib/Empty");
        links = t.link(t.path("lib/Drama/Season 1"), "lib/Linked/s") &&
                t.link(t.path("lib/Drama/Season 1/e01.mkv"), "lib/FileLink/ep.mkv");
        for (const char* f : {"Drama/Season 1/e01.mkv", "Drama/Season 1/e02.mkv", "Drama/Season 2/e01.mkv",
                              "Mixed/pilot.mkv"})
            watch(std::string("lib/") + f);
    }
    void watch(const std::string& rel) { st.set_watched_key(state::norm(t.path(rel)), true); }
    FolderStatus status(const std::string& rel) const { return library::folder_status(t.path(rel), st); }

    TestDir t;
    TestDir home;
    state::AppState st{home.path("state")};
    bool links = false;
};

TEST_F(Folders, SeasonShowAndQualifies) {
    struct Case {
        const char* rel;
        bool season, show;
        bool needs_links;
    } cases[] = {
        {"lib/Drama", false, true, false},
        {"lib/Drama/Season 1", true, false, false},
        {"lib/Mixed", true, true, false},
        {"lib/Deep", false, false, false},
        {"lib/Deep/a", false, true, false},
        {"lib/Extras", false, false, false},
        {"lib/Empty", false, false, false},
        {"lib/missing", false, false, false},
        {"lib/Mixed/pilot.mkv", false, false, false},
        {"lib/Linked", false, true, true},
        {"lib/FileLink", true, false, true},
    };
    for (const Case& c : cases) {
        if (c.needs_links && !links) continue;
        const std::string p = t.path(c.rel);
        EXPECT_EQ(library::is_season(p), c.season) << c.rel;
        EXPECT_EQ(library::is_show(p), c.show) << c.rel;
        EXPECT_EQ(library::folder_qualifies(p), c.season || c.show) << c.rel;
    }
}

TEST_F(Folders, UnreadableSubfolderIsNoSeasonAndTheShowTestGoesOn) {
    t.file("lib/Two/Locked/e01.mkv");
    t.file("lib/Two/Open/e01.mkv");
    t.lock("lib/Two/Locked");
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions cannot be enforced for this user here";
    EXPECT_FALSE(library::is_season(t.path("lib/Two/Locked")));
    EXPECT_TRUE(library::is_show(t.path("lib/Two")));
}

TEST_F(Folders, StatusOverTheWholeSubtree) {
    struct Case {
        std::string rel;
        FolderStatus want;
    } cases[] = {
        {"lib/Drama", {true, true}},
        {"lib/Drama/Season 2", {true, true}},
        {"lib/Mixed", {true, false}},
        {"lib/Deep", {true, false}},
        {"lib/Extras", {false, true}},  // non-video files count for nothing
        {"lib/Empty", {false, true}},
        {"lib/missing", {false, false}},
        {"lib/Mixed/pilot.mkv", {false, false}},
        {"lib", {true, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status(c.rel), c.want) << c.rel;
        EXPECT_EQ(library::folder_complete(t.path(c.rel), st), c.want.has_video && c.want.all_watched)
            << c.rel;
    }
    // The key of each file is built from the folder's key: a trailing
    // separator or a detour through ".." change nothing.
    EXPECT_EQ(library::folder_status(t.path("lib/Drama") + "/", st), (FolderStatus{true, true}));
    EXPECT_EQ(library::folder_status(t.path("lib/Deep/../Drama"), st), (FolderStatus{true, true}));

    // Links are followed: a folder reached through one counts the flags of
    // its home (Drama's Season 1, all watched); a file reached through one
    // has that path as its key.
    if (links) {
        EXPECT_EQ(status("lib/Linked"), (FolderStatus{true, true}));
        watch("lib/FileLink/ep.mkv");
        EXPECT_EQ(status("lib/FileLink"), (FolderStatus{true, true}));
    }
}

TEST_F(Folders, EntriesThatCannotBeReadChangeNothing) {
    // Neither a link that leads nowhere nor a folder that refuses its listing
    // keeps a watched folder from being complete.
    const bool dangling = t.link(t.path("lib/nowhere"), "lib/Drama/gone");
    if (dangling) {
        EXPECT_EQ(status("lib/Drama"), (FolderStatus{true, true}));
    }

    t.file("lib/Drama/Locked/e09.mkv");
    t.lock("lib/Drama/Locked");
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions cannot be enforced for this user here";
    EXPECT_EQ(status("lib/Drama"), (FolderStatus{true, true}));
    EXPECT_EQ(status("lib/Drama/Locked"), (FolderStatus{false, false}));
    EXPECT_FALSE(library::folder_complete(t.path("lib/Drama/Locked"), st));
}

TEST_F(Folders, LinkToNothingIsNeitherFileNorFolder) {
    const std::string season = t.path("lib/Broken/Season 1");
    t.file("lib/Broken/Season 1/e01.mkv");
    t.file("lib/Broken/Season 1/e02.mkv");
    // Many of them, so that the listing meets some before the episodes.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        if (!t.link(t.path("lib/nowhere" + n), "lib/Broken/Season 1/gone " + n + ".mkv") ||
            !t.link(t.path("lib/nowhere" + n), "lib/Broken/gone " + n))
            GTEST_SKIP() << "symbolic links are not available here";
    }
    EXPECT_TRUE(library::is_season(season));
    EXPECT_TRUE(library::is_show(t.path("lib/Broken")));
    EXPECT_EQ(library::next_in_dir(t.path("lib/Broken/Season 1/e01.mkv")).value_or(""),
              t.path("lib/Broken/Season 1/e02.mkv"));
    const library::FolderListing l = library::list_folder(season);
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.files, (std::vector<std::string>{"e01.mkv", "e02.mkv"}));
    EXPECT_TRUE(l.folders.empty());
    EXPECT_EQ(status("lib/Broken"), (FolderStatus{true, false}));
}

TEST_F(Folders, LinkLoopsEndWithTheAnswerWithoutThem) {
    const char* rels[] = {"lib", "lib/Drama", "lib/Mixed"};
    std::vector<FolderStatus> before;
    for (const char* rel : rels) before.push_back(status(rel));
    // Each pass through lib would offer both loops again: without cutting
    // them the scan would branch without end.
    if (!t.link(t.path("lib/Drama"), "lib/Drama/Season 2/back") ||
        !t.link(t.path("lib"), "lib/Mixed/Season 1/up"))
        GTEST_SKIP() << "symbolic links are not available here";
    for (std::size_t i = 0; i < std::size(rels); ++i) EXPECT_EQ(status(rels[i]), before[i]) << rels[i];
    EXPECT_TRUE(library::is_show(t.path("lib/Drama")));
}

// Every answer through a memo must be the one a fresh walk gives, whichever
// folder was asked first, also where links lead back up (a walk from above
// cuts them, a walk of the folder alone does not) and after flags change.
TEST_F(Folders, MemoAnswersAsAFreshWalkDoes) {
    const std::vector<std::string> rels = {
        "lib",          "lib/Drama",          "lib/Drama/Season 1", "lib/Drama/Season 2",
        "lib/Mixed",    "lib/Mixed/Season 1", "lib/Deep",           "lib/Deep/a",
        "lib/Deep/a/b", "lib/Extras",         "lib/Empty",          "lib/missing",
        "lib/Linked",   "lib/Linked/s",       "lib/Linked/s/up",    "lib/Drama/Season 1/up/Deep"};
    // Season 1 is complete on its own, yet reaches the unwatched Deep through "up".
    const bool loops = t.link(t.path("lib"), "lib/Drama/Season 1/up");
    const auto compare = [&](const char* step) {
        for (const char* first : {"lib", "lib/Drama/Season 1", "lib/Linked/s", "lib/Deep/a/b"}) {
            library::StatusMemo memo;
            library::folder_status(t.path(first), st, &memo);
            for (const std::string& rel : rels)
                EXPECT_EQ(library::folder_status(t.path(rel), st, &memo), status(rel))
                    << step << ": " << rel << " after " << first;
        }
    };
    compare("as built");
    if (loops) {
        EXPECT_EQ(status("lib/Drama/Season 1"), (FolderStatus{true, false}));
    }

    // Flags changed through the memo, and one behind its back.
    library::StatusMemo memo;
    for (const std::string& rel : rels) library::folder_status(t.path(rel), st, &memo);
    for (const char* rel :
         {"lib/Deep/a/b/e01.mkv", "lib/Mixed/Season 1/e01.mkv", "lib/Drama/Season 1/up/pilot.mkv"})
        EXPECT_TRUE(memo.set_watched(st, state::norm(t.path(rel)), true)) << rel;
    EXPECT_FALSE(memo.set_watched(st, state::norm(t.path("lib/Deep/a/b/e01.mkv")), true));
    for (const std::string& rel : rels)
        EXPECT_EQ(library::folder_status(t.path(rel), st, &memo), status(rel)) << "marked: " << rel;
    EXPECT_TRUE(memo.set_watched(st, state::norm(t.path("lib/Deep/a/b/e01.mkv")), false));
    st.set_watched_key(state::norm(t.path("lib/Drama/Season 2/e01.mkv")), false);
    for (const std::string& rel : rels)
        EXPECT_EQ(library::folder_status(t.path(rel), st, &memo), status(rel)) << "cleared: " << rel;
    compare("changed");
}

TEST_F(Folders, WalkRecordsTheSubfoldersItCompleted) {
    library::StatusMemo memo;
    EXPECT_EQ(library::folder_status(t.path("lib/Drama"), st, &memo), (FolderStatus{true, true}));
    EXPECT_EQ(memo.size(), 3u);  // Drama and both seasons
}

// A folder's home is where it really lies, written as the library shows it:
// under a library folder that is itself a link (its flags, older ones
// included, keep their paths), through a link inside the library, or the real
// path outside every library folder.
TEST(Homes, WhereAFolderReallyLiesAsTheLibraryShowsIt) {
    TestDir t, home;
    state::AppState st{home.path("state")};
    t.file("data/V/Show/S1/e1.mkv");
    t.file("other/Special/x.mkv");
    if (!t.link(t.path("data/V"), "Videos") || !t.link(t.path("data/V/Show/S1"), "data/V/Show/S9") ||
        !t.link(t.path("other/Special"), "data/V/Show/Out"))
        GTEST_SKIP() << "symbolic links are not available here";
    st.set_list_for_testing(state::AppState::List::roots, {t.path("Videos")});
    struct Case {
        const char* path;
        const char* home;
    } cases[] = {
        {"Videos/Show/S1", "Videos/Show/S1"}, {"Videos/Show/S9", "Videos/Show/S1"},
        {"data/V/Show/S9", "Videos/Show/S1"}, {"Videos/Show/Out", "other/Special"},
        {"Videos/missing", "Videos/missing"},
    };
    library::Homes homes(st.roots());
    for (const Case& c : cases)
        EXPECT_EQ(homes.key_of(t.path(c.path)), state::norm(t.path(c.home))) << c.path;
    // Through more links than one lookup of the system follows.
    std::string deep = "Videos/C0";
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            t.link(t.path("data/V/C" + std::to_string(i + 1)), "data/V/C" + std::to_string(i) + "/n"));
        deep += "/n";
    }
    t.dir("data/V/C50");
    EXPECT_EQ(homes.key_of(t.path(deep)), state::norm(t.path("Videos/C50")));
    st.set_watched_key(state::norm(t.path("Videos/Show/S1/e1.mkv")), true);
    EXPECT_EQ(library::folder_status(t.path("Videos/Show/S9"), st), (FolderStatus{true, true}));
    EXPECT_EQ(library::folder_progress(t.path("data/V/Show"), st), (library::Progress{2, 1}));
}

TEST_F(Folders, Labels) {
    const std::string d = t.path("lib/Drama");
    EXPECT_EQ(library::folder_label(d + "/Season 1"), "Drama  \u203a  Season 1");
    EXPECT_EQ(library::folder_label(d + "/Season 1//"), "Drama  \u203a  Season 1");
    EXPECT_EQ(library::folder_label(d), "Drama");
    EXPECT_EQ(library::folder_label(t.path("lib/Mixed")), "lib  \u203a  Mixed");  // a season first
    EXPECT_EQ(library::folder_label(t.path("lib/Deep")), "Deep");
    EXPECT_EQ(library::folder_label(t.path("lib/missing")), "missing");
}

}  // namespace

TEST(SearchLabel, NameAndParentWithoutLookingInside) {
    struct Case {
        const char* path;
        const char* label;
    } cases[] = {
#ifdef _WIN32
        {"C:\\TV\\Drama", "TV  \u203a  Drama"},
        {"C:/TV/Drama/", "TV  \u203a  Drama"},
        {"C:\\Drama", "Drama"},
        {"C:\\", "C:\\"},
#else
        {"/tv/Drama", "tv  \u203a  Drama"},
        {"/tv/Drama//", "tv  \u203a  Drama"},
        {"tv/Drama", "tv  \u203a  Drama"},
        {"/Drama", "Drama"},
        {"Drama", "Drama"},
        {"/", "/"},
        {"//", "//"},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(library::search_label(c.path), c.label) << c.path;
}
