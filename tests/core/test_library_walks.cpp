// The walks under hostile trees: folders reachable along many paths, trees
// far deeper than the descriptors a process may hold, paths longer than the
// system takes in one piece.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "folder_counts.h"
#include "library.h"
#include "library_readahead.h"
#include "paths.h"
#include "state.h"
#include "testdir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#endif

using library::FolderStatus;
using testing_support::TestDir;
#ifndef _WIN32
using testing_support::DeepTree;
#endif

namespace library {
void PrintTo(const FolderStatus& s, std::ostream* os);  // in test_library_folders.cpp
void PrintTo(const Progress& p, std::ostream* os);      // in test_folder_counts.cpp
}  // namespace library

namespace {

// A "ladder": L0 ... Ln side by side, each holding two links, a and b, to
// the next; the last holds one video. Every folder is reachable along 2^i
// paths; entered once each, the first path in tree order is a/a/.../a.
class Ladder : public ::testing::Test {
protected:
    static constexpr int STEPS = 12;
    void SetUp() override {
        for (int i = 0; i < STEPS; ++i)
            for (const char* name : {"/a", "/b"})
                if (!t.link(t.path(rung(i + 1)), rung(i) + name))
                    GTEST_SKIP() << "symbolic links are not available here";
        t.file(rung(STEPS) + "/e.mkv");
    }
    static std::string rung(int i) { return "lib/L" + std::to_string(100 + i); }
    std::string first_path() const {
        std::string p = t.path(rung(0));
        for (int i = 0; i < STEPS; ++i) p += "/a";
        return p + "/e.mkv";
    }

    TestDir t;
    TestDir home;
    state::AppState st{home.path("state")};
};

TEST_F(Ladder, EachRealFolderIsEnteredOnceUnderThePathMetFirst) {
    EXPECT_EQ(library::folder_status(t.path(rung(0)), st), (FolderStatus{true, false}));
    st.set_watched_key(state::norm(first_path()), true);
    // Along any other of the 4,096 paths the video is not watched.
    EXPECT_EQ(library::folder_status(t.path(rung(0)), st), (FolderStatus{true, true}));
    library::StatusMemo memo;
    EXPECT_EQ(library::folder_status(t.path("lib"), st, &memo), (FolderStatus{true, true}));
    EXPECT_EQ(library::folder_status(t.path(rung(0)), st, &memo), (FolderStatus{true, true}));
    // Under its own path the last rung is another key: not watched there.
    EXPECT_EQ(library::folder_status(t.path(rung(STEPS)), st, &memo), (FolderStatus{true, false}));

    library::FolderSet seen;
    EXPECT_TRUE(seen.first_visit(t.path(rung(1))));
    EXPECT_FALSE(seen.first_visit(t.path(rung(0) + "/b")));
    EXPECT_FALSE(seen.first_visit(t.path(rung(0) + "/a/../L101")));  // the link's target, then its parent
    EXPECT_TRUE(seen.first_visit(t.path("nowhere")));
}

// A folder reached along three paths is entered once, through the link met
// first, and counts by its home whichever path that is. A flag an older
// version left under the link counts where that path is met.
TEST(Walks, AFolderReachedTwiceCountsByItsHome) {
    TestDir t, home;
    state::AppState st{home.path("state")};
    t.file("lib/Show/e.mkv");
    if (!t.link(t.path("lib/Show"), "lib/Zlink") || !t.link(t.path("lib/Show"), "lib/0link"))
        GTEST_SKIP() << "symbolic links are not available here";
    st.set_watched_key(state::norm(t.path("lib/0link/e.mkv")), true);
    EXPECT_EQ(library::folder_status(t.path("lib"), st), (FolderStatus{true, true}));
    EXPECT_EQ(library::folder_status(t.path("lib/Zlink"), st), (FolderStatus{true, false}));
    st.set_watched_key(state::norm(t.path("lib/0link/e.mkv")), false);
    st.set_watched_key(state::norm(t.path("lib/Show/e.mkv")), true);
    for (const char* rel : {"lib", "lib/0link", "lib/Zlink"})
        EXPECT_EQ(library::folder_status(t.path(rel), st), (FolderStatus{true, true})) << rel;
    EXPECT_EQ(library::folder_progress(t.path("lib"), st), (library::Progress{1, 1}));
}

#ifndef _WIN32

// While alive, the process may hold no more than `n` descriptors.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t n) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = n;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    // The lowest descriptor number not in use now.
    static int lowest_free() {
        const int fd = ::dup(0);
        ::close(fd);
        return fd;
    }

private:
    rlimit old_{};
};

// 30,000 levels at 256 descriptors: every walk reaches the bottom (the
// counts' too), and a path of some 60,000 bytes lists like any other.
TEST(Walks, DeeperThanTheDescriptorsAProcessMayHold) {
    TestDir home;
    state::AppState st{home.path("state")};
    const DeepTree tree(30000, "bottom");
    ASSERT_TRUE(tree.ok());
    ASSERT_GT(tree.path().size(), 60000u);
    const DescriptorLimit limit(256);

    EXPECT_EQ(library::folder_status(tree.lib(), st), (FolderStatus{true, false}));
    st.set_watched_key(state::norm(tree.path() + "/e.mkv"), true);
    EXPECT_EQ(library::folder_status(tree.lib(), st), (FolderStatus{true, true}));
    library::StatusMemo memo;
    EXPECT_EQ(library::folder_status(tree.top() + "/d", st, &memo), (FolderStatus{true, true}));
    EXPECT_EQ(library::folder_status(tree.top(), st, &memo), (FolderStatus{true, true}));

    std::string stopped = "not yet";
    EXPECT_EQ(library::find_folders({tree.lib()}, "bottom", 300, &stopped),
              std::vector<std::string>{tree.path()});
    EXPECT_EQ(stopped, "");

    const library::FolderListing l = library::list_folder(tree.path());
    EXPECT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.files, std::vector<std::string>{"e.mkv"});
    EXPECT_TRUE(library::is_existing_dir(tree.path()));
    EXPECT_TRUE(library::is_season(tree.path()));
    EXPECT_TRUE(library::is_show(paths::dirname(tree.path(), paths::native)));
    EXPECT_EQ(library::folder_status(tree.path(), st), (FolderStatus{true, true}));
    EXPECT_EQ(library::next_in_dir(tree.path() + "/e.mkv"), std::nullopt);

    // The counts walk it too, and follow a flag and then a change at the
    // bottom, every other folder's stamp checked again on the way there.
    library::FolderCounts counts;
    counts.set_racy_window(0);  // made just now
    EXPECT_EQ(counts.progress(tree.lib(), st), (library::Progress{1, 1}));
    const std::string video = state::norm(tree.path() + "/e.mkv");
    st.set_watched_key(video, false);
    counts.watched_changed(video, st);
    EXPECT_EQ(counts.progress(tree.top() + "/d", st), (library::Progress{1, 0}));
    counts.folder_changed(tree.path());
    EXPECT_EQ(counts.progress(tree.lib(), st), (library::Progress{1, 0}));
}

// With no descriptor left to open a folder, a walk does not pass the
// folder over as unreadable: the search says why it stopped, and the
// status is that of a folder that cannot be read. (A walk closes each
// listing before the next, so one free descriptor is enough for it.)
TEST(Walks, OutOfDescriptorsIsNoEmptyFolder) {
    TestDir t, home;
    state::AppState st{home.path("state")};
    t.file("lib/show/match/e.mkv");
    st.set_watched_key(state::norm(t.path("lib/show/match/e.mkv")), true);
    library::StatusMemo memo;
    std::string stopped;
    std::vector<std::string> found;
    FolderStatus status;
    // Once with descriptors first: the sanitizers' runtime needs one for its
    // first check of each type, and would report a fault where there is none.
    library::find_folders({t.path("lib")}, "nothing");
    {
        // And once with the read-ahead's own threads started, which a loaded
        // machine starts inside the limit.
        library::readahead::Reader::Options o;
        o.start_after = 0;
        library::readahead::Reader r(o);
        r.hint(t.path("lib"));
        r.list(t.path("lib"));
        r.settle();
    }
    {
        const DescriptorLimit limit(static_cast<rlim_t>(DescriptorLimit::lowest_free()));
        found = library::find_folders({t.path("lib")}, "match", 300, &stopped);
        status = library::folder_status(t.path("lib"), st, &memo);
    }
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(stopped, std::strerror(EMFILE));
    EXPECT_EQ(status, (FolderStatus{false, false}));
    // Nothing of it was remembered: asked again with descriptors, the answer is right.
    EXPECT_EQ(library::folder_status(t.path("lib"), st, &memo), (FolderStatus{true, true}));
    EXPECT_EQ(library::find_folders({t.path("lib")}, "match", 300, &stopped),
              std::vector<std::string>{t.path("lib/show/match")});
    EXPECT_EQ(stopped, "");
}

#endif

#ifdef _WIN32
// Past MAX_PATH (260 characters) Windows takes a path only in its long form;
// the walks and the listing give it that form themselves.
TEST(Walks, PathsLongerThanMaxPath) {
    TestDir t, home;
    state::AppState st{home.path("state")};
    std::wstring deep = L"\\\\?\\" + platform::to_wide(t.path("lib"));
    CreateDirectoryW(deep.c_str(), nullptr);
    for (int i = 0; i < 30; ++i) {
        deep += L"\\Season folder " + std::to_wstring(i);
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    const HANDLE h =
        CreateFileW((deep + L"\\e.mkv").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    const std::string path = platform::to_utf8(deep.substr(4));
    ASSERT_GT(path.size(), 400u);

    const library::FolderListing l = library::list_folder(path);
    EXPECT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.files, std::vector<std::string>{"e.mkv"});
    EXPECT_TRUE(library::is_existing_dir(path));
    EXPECT_EQ(library::folder_status(t.path("lib"), st), (FolderStatus{true, false}));
    st.set_watched_key(state::norm(path + "\\e.mkv"), true);
    EXPECT_EQ(library::folder_status(t.path("lib"), st), (FolderStatus{true, true}));
    EXPECT_EQ(library::find_folders({t.path("lib")}, "folder 29"), std::vector<std::string>{path});

    // Removed from the bottom up, in the long form.
    DeleteFileW((deep + L"\\e.mkv").c_str());
    while (deep.size() > 4 + platform::to_wide(t.path("lib")).size()) {
        RemoveDirectoryW(deep.c_str());
        deep.resize(deep.find_last_of(L'\\'));
    }
}
#endif

}  // namespace
