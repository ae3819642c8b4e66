// The read-ahead reader: what a walk takes from it equals what it would have
// listed itself (names, types, link tests, errors, identities) whatever the
// pool did meanwhile; failures in the pool are read again; hints never taken
// and folders passed by leave nothing behind; any depth can be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library_dir.h"
#include "library_readahead.h"
#include "testdir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "../helpers/slowfs_mount.h"
#endif

using library::detail::Dir;
using library::detail::FileId;
using library::detail::Type;
using library::readahead::Listing;
using library::readahead::Reader;
using testing_support::PermissionsEnforced;
using testing_support::random_tree;
using testing_support::TestDir;

namespace {

// One entry as a walk sees it.
struct Seen {
    std::string name;
    Type listed;
    bool ok;
    Type resolved;
    bool link;
    bool operator==(const Seen&) const = default;
};

struct SeenListing {
    unsigned long error = 0;
    bool has_id = false;
    FileId id;
    std::vector<Seen> entries;
    bool operator==(const SeenListing&) const = default;
};

void PrintTo(const SeenListing& l, std::ostream* os) {
    *os << "error " << l.error << ", " << l.entries.size() << " entries:";
    for (const Seen& s : l.entries)
        *os << " " << s.name << "/" << int(s.listed) << "/" << s.ok << int(s.resolved) << s.link;
}

SeenListing seen(Dir& d, bool opened) {
    SeenListing out;
    if (!opened) {
        out.error = d.error();
        return out;
    }
    while (d.next()) {
        Seen s{std::string(d.name_view()), d.type(), false, Type::other, false};
        Type t = Type::other;
        s.ok = d.resolve(t, &s.link);
        s.resolved = s.ok ? t : Type::other;
        out.entries.push_back(s);
    }
    out.error = d.error();
    out.has_id = d.id(out.id);
    return out;
}

SeenListing seen(const Listing& l) {
    SeenListing out;
    out.error = l.error;
    out.has_id = l.has_id;
    out.id = l.id;
    for (std::size_t i = 0; i < l.size(); ++i) {
        Seen s{std::string(l.name(i)), l.type(i), false, Type::other, false};
        Type t = Type::other;
        s.ok = l.resolve(i, t, &s.link);
        s.resolved = s.ok ? t : Type::other;
        out.entries.push_back(s);
    }
    return out;
}

struct Record {
    std::string path;
    SeenListing listing;
    bool operator==(const Record&) const = default;
};

void PrintTo(const Record& r, std::ostream* os) {
    *os << r.path << ": ";
    PrintTo(r.listing, os);
}

// The walk's choices, drawn alike by both walks from the same seed: which
// entries to enter (folders, links to folders when following), in which
// order, and which of them to pass by after all; and where to stop.
struct Choices {
    std::mt19937 rng;
    bool follow;
    std::size_t limit;
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;

    bool by_path;  // the walk asks for folders by path, not as entries

    Choices(unsigned seed, bool follow_links)
        : rng(seed), follow(follow_links), limit(1 + rng() % 80), by_path(follow && rng() % 2 == 0) {}

    std::vector<std::size_t> order(const SeenListing& l) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < l.entries.size(); ++i) {
            const Seen& s = l.entries[i];
            if (s.ok && s.resolved == Type::dir && (follow || !s.link)) out.push_back(i);
        }
        switch (rng() % 3) {
            case 0:
                break;
            case 1:
                std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
                    return l.entries[a].name < l.entries[b].name;
                });
                break;
            default:
                std::reverse(out.begin(), out.end());
        }
        return out;
    }
    bool pass_by() { return rng() % 5 == 0; }
    // Whether the walk lets the pool catch up first (so that listings are
    // ready, in progress and not begun in every mix).
    bool let_pool_catch_up() { return rng() % 2 == 0; }
    // A hint that says the other thing about links than the ask that follows.
    bool hint_otherwise() { return rng() % 4 == 0; }
    // The same folder asked for once more, after its walk.
    bool again() { return rng() % 8 == 0; }
    // Each real folder once, as the walks enter them.
    bool first_time(const SeenListing& l) { return !l.has_id || entered.insert({l.id.dev, l.id.ino}).second; }
};

// Descriptors open in this process (-1 where that cannot be told).
long open_fds() {
#ifdef __linux__
    std::error_code ec;
    return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), {}));
#else
    return -1;
#endif
}

char sep() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

void walk_direct(Dir& d, bool opened, const std::string& path, Choices& c, std::vector<Record>& out) {
    if (out.size() >= c.limit) return;
    SeenListing l = seen(d, opened);
    out.push_back({path, l});
    if (l.error != 0 || !c.first_time(l)) return;
    const std::vector<std::size_t> order = c.order(l);
    for (std::size_t k = 0; k < order.size(); ++k) c.hint_otherwise();
    c.let_pool_catch_up();
    for (std::size_t i : order) {
        if (c.pass_by()) continue;
        const std::string sub_path = path + sep() + l.entries[i].name;
        Dir sub;
        const bool ok = sub.open_child(d, l.entries[i].name.c_str(), !c.follow);
        walk_direct(sub, ok, sub_path, c, out);
        if (out.size() >= c.limit) return;
        if (c.again()) {
            Dir again;
            const bool ok_again = again.open_child(d, l.entries[i].name.c_str(), !c.follow);
            out.push_back({sub_path, seen(again, ok_again)});
        }
    }
}

void walk_ahead(Reader& r, const Reader::Folder& f, const std::string& path, Choices& c,
                std::vector<Record>& out) {
    if (out.size() >= c.limit) return;
    const SeenListing l = seen(f.listing);
    out.push_back({path, l});
    if (l.error != 0 || !c.first_time(l)) return;
    const std::vector<std::size_t> order = c.order(l);
    auto sub_path = [&](std::size_t i) { return path + sep() + l.entries[i].name; };
    for (std::size_t i : order) {
        const bool otherwise = c.hint_otherwise();
        if (c.by_path)
            r.hint(sub_path(i));
        else
            r.hint(f, i, otherwise ? c.follow : !c.follow);
    }
    if (c.let_pool_catch_up()) r.settle();
    auto list = [&](std::size_t i) { return c.by_path ? r.list(sub_path(i)) : r.list(f, i, !c.follow); };
    for (std::size_t i : order) {
        if (c.pass_by()) continue;
        walk_ahead(r, list(i), sub_path(i), c, out);
        if (out.size() >= c.limit) return;
        if (c.again()) out.push_back({sub_path(i), seen(list(i).listing)});
    }
}

std::vector<Record> direct(const std::string& root, unsigned seed, bool follow) {
    Choices c(seed, follow);
    std::vector<Record> out;
    Dir d;
    const bool ok = d.open(root);
    walk_direct(d, ok, root, c, out);
    return out;
}

std::vector<Record> ahead(const std::string& root, unsigned seed, bool follow, Reader::Options o) {
    Choices c(seed, follow);
    std::vector<Record> out;
    Reader r(o);
    r.hint(root);
    const Reader::Folder f = r.list(root);
    walk_ahead(r, f, root, c, out);
    return out;
}

struct Config {
    const char* name;
    Reader::Options options;
};

std::vector<Config> configs() {
    Reader::Options none, one, many, tight, hinted;
    none.threads = 0;
    one.threads = 1;
    many.threads = 16;
    tight.threads = 8;
    tight.budget = 1;  // at most one listing ready at a time
    hinted.below = false;
    for (Reader::Options* o : {&none, &one, &many, &tight, &hinted}) o->start_after = 0;
    return {{"no threads", none},
            {"one thread", one},
            {"sixteen threads", many},
            {"tight budget", tight},
            {"hinted folders only", hinted}};
}

void expect_same_walks(const std::string& root, unsigned seeds) {
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        for (const bool follow : {false, true}) {
            const std::vector<Record> want = direct(root, seed, follow);
            for (const Config& cfg : configs()) {
                SCOPED_TRACE(::testing::Message()
                             << "walk seed " << seed << (follow ? ", links followed, " : ", ") << cfg.name);
                const long fds = open_fds();
                EXPECT_EQ(ahead(root, seed, follow, cfg.options), want);
                EXPECT_EQ(open_fds(), fds);
            }
        }
    }
}

}  // namespace

#ifdef _WIN32
constexpr unsigned TREES = 2, SEEDS = 4;  // threads and folders are slow under Wine
#else
constexpr unsigned TREES = 6, SEEDS = 8;
#endif

TEST(ReadAhead, WalksTakeWhatTheyWouldHaveListedThemselves) {
    for (unsigned tree = 1; tree <= TREES; ++tree) {
        TestDir t;
        PermissionsEnforced enforced;  // without it (root elsewhere) the refused folders read like any
        random_tree(t, tree, enforced.active());
        SCOPED_TRACE(::testing::Message() << "tree " << tree);
        expect_same_walks(t.path("r"), SEEDS);
    }
}

#ifndef _WIN32
TEST(ReadAhead, OnASlowShareTooWithManyListingsWaitedForAtOnce) {
    TestDir t;
    random_tree(t, 7, false);
#ifdef KINOLOOM_SLOWFS
    const std::string exe = KINOLOOM_SLOWFS;
#else
    const std::string exe;
#endif
    // A share that tells the entries' types, and one that makes each a stat.
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "types listed" : "no types listed");
        testing_support::SlowMount share(exe, t.path("r"), t.path("share"), 0.3, 0.1, 1, typed);
        if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
        expect_same_walks(share.path(), 4);
    }
}
#endif

// The pool's failure is never the answer: the walk reads the folder again,
// and gets what the folder gives now, the same failure included.
TEST(ReadAhead, AListingThatFailedInThePoolIsReadAgainByTheWalk) {
    TestDir t;
    t.file("r/locked/b.mkv");
    // Nothing is read below the folders listed: the pool reads only what is hinted.
    Reader::Options o;
    o.threads = 4;
    o.start_after = 0;
    o.below = false;
    auto index = [](const Listing& l, std::string_view name) {
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l.name(i) == name) return i;
        return l.size();
    };

    // Missing while the pool lists it, back when the walk asks.
    {
        t.file("r/moved/a.mkv");
        Reader r(o);
        const Reader::Folder root = r.list(t.path("r"));
        std::filesystem::rename(testing_support::fs_path(t.path("r/moved")),
                                testing_support::fs_path(t.path("away")));
        r.hint(root, index(root.listing, "moved"));
        r.settle();
        EXPECT_EQ(r.stats().pool_reads, 1u);
        std::filesystem::rename(testing_support::fs_path(t.path("away")),
                                testing_support::fs_path(t.path("r/moved")));
        const Reader::Folder back = r.list(root, index(root.listing, "moved"));
        EXPECT_EQ(r.stats().walk_reads, 2u);
        EXPECT_EQ(back.listing.error, 0u);
        ASSERT_EQ(back.listing.size(), 1u);
        EXPECT_EQ(back.listing.name(0), "a.mkv");
    }

    // Refused in the pool and to the walk alike.
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "permissions cannot be enforced for this user here";
    t.lock("r/locked");
    Reader r(o);
    const Reader::Folder root = r.list(t.path("r"));
    r.hint(root, index(root.listing, "locked"));
    r.settle();
    EXPECT_EQ(r.stats().pool_reads, 1u);
    const Reader::Folder refused = r.list(root, index(root.listing, "locked"));
    Dir d;
    EXPECT_FALSE(d.open(t.path("r/locked")));
    EXPECT_NE(refused.listing.error, 0u);
    EXPECT_EQ(refused.listing.error, d.error());
    EXPECT_EQ(r.stats().walk_reads, 2u);
    EXPECT_EQ(r.stats().handed, 0u);
}

#ifdef __linux__

namespace {
long tasks() {
    std::error_code ec;
    return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), {}));
}
}  // namespace

TEST(ReadAhead, HintsNeverTakenAndFoldersPassedByLeaveNothing) {
    TestDir t;
    for (int s = 0; s < 12; ++s)
        for (int e = 0; e < 4; ++e)
            t.file("r/show " + std::to_string(s) + "/season " + std::to_string(e) + "/x.mkv");
    const long fds = open_fds(), threads = tasks();
    Reader::Options o;
    o.start_after = 0;
    o.threads = 8;
    {
        Reader r(o);
        const Reader::Folder root = r.list(t.path("r"));
        for (std::size_t i = 0; i < root.listing.size(); ++i) r.hint(root, i);
        r.settle();
        // The shows and, below them, their seasons were read ahead.
        EXPECT_EQ(r.stats().ready, 12u + 48u);
        EXPECT_GT(r.stats().fds, 0u);
        // Asking for the last show passes all the others by, and their seasons.
        const Reader::Folder last = r.list(root, root.listing.size() - 1);
        EXPECT_EQ(r.stats().ready, 4u);
        for (std::size_t i = 0; i < last.listing.size(); ++i) r.hint(last, i);
        const Reader::Folder season = r.list(last, last.listing.size() - 1);
        EXPECT_EQ(r.stats().ready, 0u);
        EXPECT_EQ(season.listing.size(), 1u);
        // Hints for everything again, never taken.
        for (std::size_t i = 0; i < root.listing.size(); ++i) r.hint(root, i);
        r.settle();
    }
    EXPECT_EQ(open_fds(), fds);
    // A joined thread may linger in /proc for a moment while the system reaps it.
    for (int i = 0; i < 500 && tasks() != threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tasks(), threads);
}

// A chain of folders far deeper than PATH_MAX allows in one path, made and
// removed a level at a time.
class DeepChain {
public:
    DeepChain(const std::string& base, int levels) : base_(base), levels_(levels) {
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && fd >= 0; ++i) {
            ::mkdirat(fd, "deep", 0755);
            const int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0) ::close(::openat(fd, "bottom.mkv", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), ::close(fd);
    }
    ~DeepChain() {
        // From the bottom up: each level's parent reopened through "..".
        int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int depth = 0;
        while (fd >= 0 && depth < levels_) {
            const int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) break;
            ::close(fd);
            fd = next;
            ++depth;
        }
        if (fd >= 0) ::unlinkat(fd, "bottom.mkv", 0);
        while (fd >= 0 && depth-- > 0) {
            const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = up;
            if (fd >= 0) ::unlinkat(fd, "deep", AT_REMOVEDIR);
        }
        if (fd >= 0) ::close(fd);
    }

private:
    std::string base_;
    int levels_;
};

TEST(ReadAhead, AnyDepthWithFewDescriptors) {
    TestDir t;
    const int levels = 1500;  // paths of about 7,500 bytes
    DeepChain chain(t.root(), levels);
    for (const Config& cfg : configs()) {
        SCOPED_TRACE(cfg.name);
        Reader r(cfg.options);
        std::vector<Reader::Folder> path;  // a walk holds every listing of its descent
        path.push_back(r.list(t.root()));
        std::size_t most_fds = 0;
        for (int depth = 0; depth <= levels; ++depth) {
            const Listing& l = path.back().listing;
            ASSERT_EQ(l.error, 0u) << "at depth " << depth;
            ASSERT_EQ(l.size(), 1u) << "at depth " << depth;
            if (depth == levels) {
                EXPECT_EQ(l.name(0), "bottom.mkv");
                break;
            }
            r.hint(path.back(), 0, true);
            path.push_back(r.list(path.back(), 0, true));
            most_fds = std::max(most_fds, r.stats().fds);
        }
        EXPECT_LE(most_fds, 64u);
    }
    // A root that long is listed as well, a piece of its path at a time.
    std::string deep = t.root();
    for (int i = 0; i < levels; ++i) deep += "/deep";
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    const Listing bottom = library::readahead::list_now(deep);
    EXPECT_EQ(bottom.error, 0u);
    ASSERT_EQ(bottom.size(), 1u);
    EXPECT_EQ(bottom.name(0), "bottom.mkv");
}
#endif
