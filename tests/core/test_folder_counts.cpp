// The folder counts kept between handlers against a fresh walk of the disk:
// a seeded run of random changes to a real tree, checked after each step
// (the root, what the step changed and a few folders reached through links;
// every folder and link now and then), once trusting nothing but stamps and
// once trusting a watcher that reports every change, and once more with the
// counts on a thread of their own reading a copy of the flags that each
// change reaches later, in order (as the window runs them); and the cases
// that broke earlier designs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "folder_counts.h"
#include "library.h"
#include "library_dir.h"
#include "paths.h"
#include "state.h"
#include "testdir.h"

namespace fs = std::filesystem;
using library::FolderCounts;
using library::Progress;
using testing_support::TestDir;

namespace library {
void PrintTo(const Progress& p, std::ostream* os) { *os << p.watched << " of " << p.videos; }
}  // namespace library

namespace {

// The folders the counts were told of, each with the folder it named when
// told (a watch follows that folder, not the path); none is covered that
// could not be resolved then.
class Watcher : public library::WatchCoverage {
public:
    explicit Watcher(bool covering) : covering_(covering) {}
    bool covers(const std::string& folder) const override {
        const auto it = known_.find(folder);
        return covering_ && it != known_.end() && it->second.has_value();
    }
    void told(const std::string& folder) {
        library::detail::FileId id;
        known_[folder] = library::detail::id_of(folder, id) ? std::optional(id) : std::nullopt;
    }
    const std::map<std::string, std::optional<library::detail::FileId>>& known() const { return known_; }

private:
    bool covering_;
    std::map<std::string, std::optional<library::detail::FileId>> known_;
};

Progress fresh(const std::string& path, const state::AppState& st) {
    return library::folder_progress(path, st);
}

bool fresh_complete(const std::string& path, const state::AppState& st) {
    const library::FolderStatus s = library::folder_status(path, st);
    return s.has_video && s.all_watched;
}

struct Counted {
    TestDir t;
    state::AppState st{t.path(".state")};
    FolderCounts counts;
    Watcher watcher{false};
    Counted() {
        counts.on_known = [this](const std::string& f) { watcher.told(f); };
    }
    void mark(const std::string& path, bool on) {
        const std::string key = state::norm(path);
        st.set_watched_key(key, on);
        counts.watched_changed(key, st);
    }
    // A new handler: the disk may have changed since the last.
    Progress progress(const std::string& path) {
        counts.next_epoch();
        return counts.progress(path, st);
    }
};

#ifndef _WIN32

}  // namespace

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../helpers/slowfs_mount.h"

namespace {

// ---- the randomized run

// One thread taking work in order: post() does not wait, call() does.
class Serial {
public:
    Serial() : thread_([this] { serve(); }) {}
    ~Serial() {
        post({});
        thread_.join();
    }
    void post(std::function<void()> fn) {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    void call(const std::function<void()>& fn) {
        bool done = false;
        post([&] {
            fn();
            const std::lock_guard<std::mutex> lock(mutex_);
            done = true;
            cv_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done; });
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!fn) return;
            fn();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
};

class RandomRun {
public:
    enum class Where { here, thread_with_copy };
    RandomRun(bool covered, unsigned seed, Where where = Where::here)
        : rng_(seed), covered_(covered), copy_(c_.t.path(".copy")) {
        if (where == Where::thread_with_copy) serial_.emplace();
        c_.watcher = Watcher(covered);
        c_.counts.set_coverage(&c_.watcher);
        // Trusting what is covered from the start: every change is reported.
        if (covered) c_.counts.set_racy_window(0);
        root_ = c_.t.dir("lib");
        folders_ = {root_};
        build(root_, 0);
    }

    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step_text_.clear();
            changed_.clear();
            one_step();
            report();
            check(i % 200 == 199 || i + 1 == steps);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "at step " << i << ": " << step_text_;
                return;
            }
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    std::string name(const char* stem, int choices) { return stem + std::to_string(pick(choices)); }

    void build(const std::string& dir, int depth) {
        for (int f = 0, n = static_cast<int>(pick(4)); f < n; ++f) touch(dir + "/" + name("e", 6) + ".mkv");
        if (chance(30)) touch(dir + "/notes.txt");
        if (depth == 3) return;
        static constexpr int WIDTH[] = {10, 6, 5};
        for (int d = 0, n = WIDTH[depth] - static_cast<int>(pick(3)); d < n; ++d) {
            const std::string sub = dir + "/F" + std::to_string(d);
            std::error_code ec;
            if (!fs::create_directory(sub, ec)) continue;
            folders_.push_back(sub);
            build(sub, depth + 1);
        }
    }

    static void touch(const std::string& p) { std::ofstream(p).flush(); }

    // The real folders now (links not followed), every file below them and,
    // when asked, every link.
    void scan(std::vector<std::string>& dirs, std::vector<std::string>& files,
              std::vector<std::string>* links = nullptr) const {
        dirs.assign(1, root_);
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            DIR* d = ::opendir(dirs[i].c_str());
            if (d == nullptr) continue;
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string p = dirs[i] + "/" + name;
                unsigned char type = e->d_type;
                struct stat st;
                if (type == DT_UNKNOWN && ::lstat(p.c_str(), &st) == 0)
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                if (type == DT_DIR)
                    dirs.push_back(p);
                else if (type == DT_LNK && links != nullptr)
                    links->push_back(p);
                else if (type == DT_REG)
                    files.push_back(p);
            }
            ::closedir(d);
        }
    }

    // What the step changed on the disk, as a watcher reports it: the folder
    // itself and each path it was told under that leads to the same folder.
    void changed(const std::string& folder) {
        library::detail::FileId id;
        if (!library::detail::id_of(folder, id)) id = {};
        changed_.push_back({folder, id});
    }
    void report() {
        if (!covered_) return;
        on_counts([&] {
            for (const auto& [folder, id] : changed_) {
                c_.counts.folder_changed(folder);
                if (id == library::detail::FileId{}) continue;
                for (const auto& [k, told_id] : c_.watcher.known())
                    if (told_id == id) c_.counts.folder_changed(k);
            }
        });
    }

    // Runs fn where the counts live, and waits for it.
    void on_counts(const std::function<void()>& fn) {
        if (serial_)
            serial_->call(fn);
        else
            fn();
    }
    // A flag set in the store; the counts' copy follows later, in order.
    void mark(const std::string& path, bool on) {
        if (!serial_) return c_.mark(path, on);
        const std::string key = state::norm(path);
        c_.st.set_watched_key(key, on);
        serial_->post([this, key, on] {
            copy_.set_watched_key(key, on);
            c_.counts.watched_changed(key, copy_);
        });
    }
    const state::AppState& flags() const { return serial_ ? copy_ : c_.st; }

    void one_step() {
        std::vector<std::string> dirs, files;
        scan(dirs, files);
        const std::string dir = dirs[pick(dirs.size())];
        std::error_code ec;
        switch (pick(12)) {
            case 0:
            case 1: {
                const std::string f = dir + "/" + name("e", 6) + (chance(80) ? ".mkv" : ".srt");
                step_text_ = "create " + f;
                touch(f);
                changed(dir);
                break;
            }
            case 2:
                if (files.empty()) break;
                {
                    const std::string f = files[pick(files.size())];
                    step_text_ = "delete " + f;
                    changed(paths::dirname(f, paths::native));
                    fs::remove(f, ec);
                }
                break;
            case 3: {
                const std::string d = dir + "/" + name("F", 8);
                step_text_ = "mkdir " + d;
                fs::create_directory(d, ec);
                touch(d + "/" + name("e", 6) + ".mkv");
                changed(dir);
                changed(d);
                break;
            }
            case 4:
                if (dir == root_) break;
                step_text_ = "remove folder " + dir;
                changed(paths::dirname(dir, paths::native));
                for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                    if (it->symlink_status(ec).type() == fs::file_type::directory)
                        changed(it->path().string());
                changed(dir);
                fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
                fs::remove_all(dir, ec);
                break;
            case 5: {
                const bool folder = chance(40) && dir != root_;
                if (!folder && files.empty()) break;
                const std::string from = folder ? dir : files[pick(files.size())];
                const std::string to_dir = dirs[pick(dirs.size())];
                const std::string to = to_dir + "/" + (folder ? name("F", 8) : name("e", 6) + ".mkv");
                if (folder && (to_dir + "/").rfind(from + "/", 0) == 0) break;  // not into itself
                step_text_ = "rename " + from + " to " + to;
                changed(paths::dirname(from, paths::native));
                changed(to_dir);
                if (folder) changed(from);
                fs::rename(from, to, ec);
                break;
            }
            case 6: {
                // Any folder, an ancestor too: a loop.
                const std::string target = dirs[pick(dirs.size())];
                const std::string at = dir + "/" + name("L", 3);
                step_text_ = "link " + at + " to " + target;
                fs::create_directory_symlink(target, at, ec);
                changed(dir);
                break;
            }
            case 7:
                if (dir == root_) break;
                step_text_ = "chmod " + dir;
                changed(dir);
                if (chance(50))
                    fs::permissions(dir, fs::perms::none, ec);
                else
                    fs::permissions(dir, fs::perms::owner_all, ec);
                break;
            case 8:
            case 9:
                if (files.empty()) break;
                {
                    const std::string f = files[pick(files.size())];
                    const bool on = chance(70);
                    step_text_ = (on ? "mark " : "clear ") + f;
                    mark(alias(f), on);
                }
                break;
            case 10:
                mark_folder(alias(dir), chance(70));
                break;
            default: {
                // A flag on a path that is not a counted video.
                const std::string p = chance(50) ? dir + "/gone.mkv" : dir;
                step_text_ = "flag " + p;
                mark(p, chance(50));
                break;
            }
        }
    }

    // The path, or now and then the same through a link to a folder above it.
    std::string alias(const std::string& path) {
        std::map<std::string, std::optional<library::detail::FileId>> known;
        on_counts([&] { known = c_.watcher.known(); });
        if (known.empty() || !chance(30)) return path;
        auto it = known.begin();
        std::advance(it, static_cast<long>(pick(known.size())));
        library::detail::FileId a, b;
        const std::string parent = paths::dirname(path, paths::native);
        if (!library::detail::id_of(it->first, a) || !library::detail::id_of(parent, b) || !(a == b))
            return path;
        return paths::join(it->first, paths::basename(path, paths::native), paths::native);
    }

    // The whole-folder marking: each real folder once, each video flagged
    // under its home.
    void mark_folder(const std::string& top, bool on) {
        step_text_ = (on ? "mark all in " : "clear all in ") + top;
        library::FolderSet seen;
        library::Homes homes(c_.st.roots());
        std::vector<std::string> todo{top};
        while (!todo.empty()) {
            const std::string d = todo.back();
            todo.pop_back();
            if (!seen.first_visit(d)) continue;
            const library::FolderListing l = library::list_folder(d);
            const std::string home = homes.key_of(d);
            for (const std::string& f : l.files) mark(paths::join(home, f, paths::native), on);
            for (auto it = l.folders.rbegin(); it != l.folders.rend(); ++it)
                todo.push_back(paths::join(d, *it, paths::native));
        }
    }

    // Every folder of the tree and every link in it, or only the root, the
    // folders the step changed and a few reached through links.
    void check(bool every) {
        std::vector<std::string> asked{root_};
        if (every) {
            std::vector<std::string> dirs, files, links;
            scan(dirs, files, &links);
            asked.insert(asked.end(), dirs.begin(), dirs.end());
            asked.insert(asked.end(), links.begin(), links.end());
        } else {
            for (const auto& [folder, id] : changed_) asked.push_back(folder);
            std::map<std::string, std::optional<library::detail::FileId>> known;
            on_counts([&] { known = c_.watcher.known(); });
            for (int i = 0; i < 6 && !known.empty(); ++i) {
                auto it = known.begin();
                std::advance(it, static_cast<long>(pick(known.size())));
                // Loops of links make paths without end: the shallow ones.
                if (std::count(it->first.begin() + static_cast<long>(root_.size()), it->first.end(), '/') <=
                    5)
                    asked.push_back(it->first);
            }
        }
        struct Got {
            Progress progress;
            bool complete = false;
            bool incomplete = false;
        };
        std::vector<Got> got(asked.size());
        on_counts([&] {
            c_.counts.next_epoch();
            for (std::size_t i = 0; i < asked.size(); ++i) {
                got[i].progress = c_.counts.progress(asked[i], flags());
                got[i].incomplete = c_.counts.incomplete();
                got[i].complete = c_.counts.complete(asked[i], flags());
            }
        });
        for (std::size_t i = 0; i < asked.size(); ++i) {
            ASSERT_EQ(got[i].progress, fresh(asked[i], c_.st)) << asked[i];
            ASSERT_EQ(got[i].complete, fresh_complete(asked[i], c_.st)) << asked[i];
            ASSERT_FALSE(got[i].incomplete) << asked[i];  // a healthy disk: every answer whole
        }
    }

    Counted c_;
    std::mt19937 rng_;
    bool covered_;
    state::AppState copy_;  // what the counts read on their own thread
    std::optional<Serial> serial_;
    std::string root_;
    std::vector<std::string> folders_;
    std::vector<std::pair<std::string, library::detail::FileId>> changed_;
    std::string step_text_;
};

TEST(FolderCountsRandom, FollowTheDiskByStamps) {
    testing_support::PermissionsEnforced enforced;
    RandomRun(false, 1301).run(1000);
}

TEST(FolderCountsRandom, FollowTheDiskByReportedChanges) {
    testing_support::PermissionsEnforced enforced;
    RandomRun(true, 2602).run(1000);
}

TEST(FolderCountsRandom, FollowTheDiskOnAThreadOfTheirOwnFromACopyOfTheFlags) {
    testing_support::PermissionsEnforced enforced;
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "reported changes" : "stamps");
        RandomRun(covered, 3903, RandomRun::Where::thread_with_copy).run(600);
    }
}

// ---- focused cases

// lib/A/s1 holds two videos; lib/B is a link to A: the walk of lib enters A
// once, under lib/A, and lib/B counts the flags of its home, lib/A (and a
// flag under its own path, as older versions stored plays through a link).
TEST(FolderCounts, LinkedFolderCountsByItsHome) {
    Counted c;
    c.t.file("lib/A/s1/e1.mkv");
    c.t.file("lib/A/s1/e2.mkv");
    if (!c.t.link(c.t.path("lib/A"), "lib/B")) GTEST_SKIP() << "no symbolic links here";
    const std::string lib = c.t.path("lib"), b = c.t.path("lib/B");
    struct Case {
        const char* mark;
        Progress lib, b;
    };
    const Case cases[] = {
        {"lib/A/s1/e1.mkv", {2, 1}, {2, 1}},
        {"lib/B/s1/e2.mkv", {2, 1}, {2, 2}},
        {"lib/A/s1/e2.mkv", {2, 2}, {2, 2}},
        {"lib/B/s1/e1.mkv", {2, 2}, {2, 2}},
    };
    EXPECT_EQ(c.progress(lib), (Progress{2, 0}));
    EXPECT_EQ(c.progress(b), (Progress{2, 0}));
    for (const Case& k : cases) {
        c.mark(c.t.path(k.mark), true);
        EXPECT_EQ(c.progress(lib), k.lib) << k.mark;
        EXPECT_EQ(c.progress(b), k.b) << k.mark;
        EXPECT_EQ(c.progress(lib), fresh(lib, c.st)) << k.mark;
        EXPECT_EQ(c.progress(b), fresh(b, c.st)) << k.mark;
    }
}

TEST(FolderCounts, UnreadableFolderCountsNothingUntilReadableAgain) {
    testing_support::PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions are not enforced here";
    Counted c;
    c.t.file("lib/s1/e1.mkv");
    c.t.file("lib/s2/e1.mkv");
    const std::string lib = c.t.path("lib");
    EXPECT_EQ(c.progress(lib), (Progress{2, 0}));
    c.t.lock("lib/s2");
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
    fs::permissions(c.t.path("lib/s2"), fs::perms::owner_all);
    EXPECT_EQ(c.progress(lib), (Progress{2, 0}));
}

// A link that led nowhere when its folder was read leads to a season now:
// nothing in the folder's own stamp says so.
TEST(FolderCounts, LinkToNothingThatComesToLeadSomewhere) {
    Counted c;
    c.watcher = Watcher(true);
    c.counts.set_coverage(&c.watcher);
    c.counts.set_racy_window(0);
    c.t.file("lib/show/e1.mkv");
    if (!c.t.link(c.t.path("later"), "lib/show/s2")) GTEST_SKIP() << "no symbolic links here";
    const std::string lib = c.t.path("lib");
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
    c.t.file("later/e1.mkv");
    EXPECT_EQ(c.progress(lib), (Progress{2, 0}));
    fs::remove_all(c.t.path("later"));
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
}

// A watcher that covers everything and is told nothing: the counts are used
// as they are, until the change is reported.
TEST(FolderCounts, CoveredCountsHoldUntilAChangeIsReported) {
    Counted c;
    c.watcher = Watcher(true);
    c.counts.set_coverage(&c.watcher);
    c.counts.set_racy_window(0);  // the folders were made just now
    c.t.file("lib/s1/e1.mkv");
    const std::string lib = c.t.path("lib");
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
    c.t.file("lib/s1/e2.mkv");
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
    c.counts.folder_changed(c.t.path("lib/s1"));
    EXPECT_EQ(c.progress(lib), (Progress{2, 0}));
}

// What a child process says of a scenario run as another user.
enum Verdict { holds = 0, fails = 1, cannot_tell = 2, no_other_user = 3 };

// Runs f in a child process as the user nobody when the tests run as root
// (permission bits bind root only through another user), else as this user.
// f must not use gtest: it tells its verdict by the exit code.
Verdict as_normal_user(const std::function<Verdict()>& f) {
    const pid_t pid = ::fork();
    if (pid < 0) return no_other_user;
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(no_other_user);
        ::_exit(f());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? static_cast<Verdict>(WEXITSTATUS(status)) : fails;
}

// A folder that can be listed but not entered (0444): its video is counted
// from the listing, but its flag's file cannot be stated. Marking it must
// still reach the counts of every folder above.
TEST(FolderCounts, FlagOfAVideoInAFolderThatCannotBeEntered) {
    Counted c;
    c.counts.set_racy_window(0);  // the folders were made just now
    c.t.file("lib/A/Show/x/bonus.mp4");
    fs::permissions(c.t.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(c.t.path("lib/A/Show/x"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string a = c.t.path("lib/A"), video = c.t.path("lib/A/Show/x/bonus.mp4");
    const Verdict v = as_normal_user([&] {
        if (::access(a.c_str(), R_OK | X_OK) != 0) return no_other_user;
        // Some file systems type entries only through a stat, which fails here.
        if (fresh(a, c.st) != Progress{1, 0}) return cannot_tell;
        if (c.progress(a) != Progress{1, 0}) return fails;
        c.mark(video, true);
        if (fresh(a, c.st) != Progress{1, 1} || !fresh_complete(a, c.st)) return cannot_tell;
        if (c.progress(a) != Progress{1, 1} || !c.counts.complete(a, c.st)) return fails;
        c.mark(video, false);
        return c.progress(a) == Progress{1, 0} ? holds : fails;
    });
    if (v == no_other_user) GTEST_SKIP() << "cannot run as another user here";
    if (v == cannot_tell) GTEST_SKIP() << "the entries of a folder that cannot be entered are not typed here";
    EXPECT_EQ(v, holds) << "the counts of lib/A did not follow the flag";
}

// A share that fails part-way, with EIO on one folder or gone after two
// reads: the count of what goes through the failure says it is not the
// whole, every time it is asked (the failed folder is read again), while a
// folder beside it counts whole.
TEST(FolderCounts, AFileSystemThatFailsPartWayIsNotCountedWhole) {
#ifdef KINOLOOM_SLOWFS
    const std::string exe = KINOLOOM_SLOWFS;
#else
    const std::string exe;
#endif
    Counted c;
    for (const char* f : {"src/A/S1/e1.mkv", "src/A/S2/e1.mkv", "src/B/S1/e1.mkv", "src/B/S1/e2.mkv"})
        c.t.file(f);
    struct Case {
        const char* mode;
        bool b_whole;  // B is read before the share goes
    };
    for (const Case& k : {Case{"--eio=A/S2", true}, Case{"--gone-after=1", false}}) {
        SCOPED_TRACE(k.mode);
        testing_support::SlowMount share(exe, c.t.path("src"), c.t.path("share"), 0, 0, 0, true, {k.mode});
        if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
        FolderCounts counts;
        counts.set_racy_window(0);
        const std::string b = share.path() + "/B";
        if (k.b_whole) {
            EXPECT_EQ(counts.progress(b, c.st), (Progress{2, 0}));
            EXPECT_FALSE(counts.incomplete());
        }
        for (int ask = 0; ask < 2; ++ask) {
            counts.next_epoch();
            (void)counts.progress(share.path(), c.st);
            EXPECT_TRUE(counts.incomplete()) << "ask " << ask;
        }
        if (k.b_whole) {
            counts.next_epoch();
            EXPECT_EQ(counts.progress(b, c.st), (Progress{2, 0}));
            EXPECT_FALSE(counts.incomplete());
        }
    }
}

#endif

// Flags on paths that are no counted video leave the counts alone, and a
// flag changed behind the counts' back is still seen.
TEST(FolderCounts, OnlyFlagsOfListedVideosCount) {
    Counted c;
    c.t.file("lib/s1/e1.mkv");
    c.t.file("lib/s1/notes.txt");
    const std::string lib = c.t.path("lib");
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
    for (const char* rel : {"lib/s1/gone.mkv", "lib/s1/notes.txt", "lib/s1", "lib/other/e1.mkv"}) {
        c.mark(c.t.path(rel), true);
        EXPECT_EQ(c.progress(lib), (Progress{1, 0})) << rel;
    }
    c.st.set_watched_key(state::norm(c.t.path("lib/s1/e1.mkv")), true);  // not told
    EXPECT_EQ(c.progress(lib), (Progress{1, 1}));
    c.mark(c.t.path("lib/s1/e1.mkv"), false);
    EXPECT_EQ(c.progress(lib), (Progress{1, 0}));
}

}  // namespace
