// The lock that keeps one Kinoloom per state folder: taken once, given back
// however its holder ends, never by a child the holder started, and refused
// with a reason (never followed through a link) when the file is not fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "instance_lock.h"
#include "testdir.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

using state::InstanceLock;
using testing_support::fs_path;
using testing_support::PermissionsEnforced;
using testing_support::TestDir;
using Outcome = InstanceLock::Outcome;

// Whether a fresh lock of dir would be held elsewhere (a fresh one taken is given back at once).
bool held_elsewhere(const std::string& dir) {
    InstanceLock probe;
    return probe.acquire(dir) == Outcome::held_elsewhere;
}

TEST(InstanceLock, OneHolderPerStateFolderUntilReleased) {
    TestDir td;
    const std::string a = td.path("home/a/.bramblestow");  // parents missing too
    const std::string b = td.path("home/b/.bramblestow");

    InstanceLock first;
    ASSERT_EQ(first.acquire(a), Outcome::acquired) << first.error();
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(std::filesystem::is_regular_file(fs_path(InstanceLock::file_in(a))));
    EXPECT_EQ(first.acquire(a), Outcome::acquired);  // its own lock stays its own

    InstanceLock second;
    EXPECT_EQ(second.acquire(a), Outcome::held_elsewhere);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.error().empty());
    InstanceLock other_home;
    EXPECT_EQ(other_home.acquire(b), Outcome::acquired);

    first.release();
    EXPECT_EQ(second.acquire(a), Outcome::acquired);
    EXPECT_TRUE(held_elsewhere(a));
}

#ifndef _WIN32

TEST(InstanceLock, TheFileIsTheUsersAlone) {
    TestDir td;
    const std::string dir = td.path(".bramblestow");
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(dir), Outcome::acquired) << lock.error();
    struct stat st {};
    ASSERT_EQ(::stat(InstanceLock::file_in(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, AKilledHolderGivesItBack) {
    TestDir td;
    const std::string dir = td.path(".bramblestow");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
#endif
        InstanceLock lock;
        const char taken = lock.acquire(dir) == Outcome::acquired ? 'y' : 'n';
        (void)!::write(ready[1], &taken, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    const bool told = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(told && taken == 'y');
    EXPECT_TRUE(held_elsewhere(dir));

    ::kill(child, SIGKILL);  // no destructor, no chance to tidy up
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    InstanceLock next;
    EXPECT_EQ(next.acquire(dir), Outcome::acquired) << next.error();
}

// A player started by the holder outlives it: it must not keep the lock.
TEST(InstanceLock, AProgramStartedByTheHolderDoesNotHoldIt) {
    TestDir td;
    const std::string dir = td.path(".bramblestow");
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(dir), Outcome::acquired) << lock.error();
    pid_t player = 0;
    char sleep_name[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&player, "sleep", nullptr, nullptr, argv, environ), 0);

    lock.release();
    EXPECT_FALSE(held_elsewhere(dir));
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
}

#endif

// What may sit at the lock's name or the state folder's, and how it must be refused.
struct Unfit {
    const char* what;
    // Prepares td for the state folder ".bramblestow"; false when this system cannot.
    std::function<bool(const TestDir&)> make;
    // A path that must still not exist afterwards ("" = none).
    const char* not_made = "";
    // Needs the permission checks that root skips.
    bool needs_permissions = false;
};

TEST(InstanceLock, AnUnfitPlaceIsRefusedWithItsReason) {
    const Unfit cases[] = {
        {"the state folder's name holds a file",
         [](const TestDir& td) { return !td.file(".bramblestow").empty(); }},
        {"a folder at the lock's name",
         [](const TestDir& td) { return !td.dir(".bramblestow/instance.lock").empty(); }},
#ifndef _WIN32
        {"a link at the lock's name, to a file not there yet",
         [](const TestDir& td) {
             td.dir(".bramblestow");
             return td.link(td.path("elsewhere/planted"), ".bramblestow/instance.lock") &&
                    !td.dir("elsewhere").empty();
         },
         "elsewhere/planted"},
        {"a link at the lock's name, to a file there",
         [](const TestDir& td) {
             return !td.file("elsewhere/planted").empty() &&
                    td.link(td.path("elsewhere/planted"), ".bramblestow/instance.lock");
         }},
        {"a pipe at the lock's name",
         [](const TestDir& td) {
             td.dir(".bramblestow");
             return ::mkfifo(td.path(".bramblestow/instance.lock").c_str(), 0600) == 0;
         }},
        {"a state folder nobody may write in",
         [](const TestDir& td) {
             td.dir(".bramblestow");
             td.lock(".bramblestow");
             return true;
         },
         "", true},
#endif
    };
    for (const Unfit& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir td;
        PermissionsEnforced enforced;
        if (c.needs_permissions && !enforced.active()) continue;  // root without a way to drop the override
        if (!c.make(td)) {
            ADD_FAILURE() << "cannot prepare this case here";
            continue;
        }
        const std::string dir = td.path(".bramblestow");
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(dir), Outcome::failed);
        EXPECT_FALSE(lock.held());
        EXPECT_NE(lock.error().find(".bramblestow"), std::string::npos) << lock.error();
        if (*c.not_made) {
            EXPECT_FALSE(std::filesystem::exists(fs_path(td.path(c.not_made))));
        }
    }
}

TEST(InstanceLock, NoHomeIsRefusedWithItsReason) {
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(""), Outcome::failed);
    EXPECT_FALSE(lock.error().empty());
}

}  // namespace
