// The walks with listings read ahead by a pool answer exactly as they do
// reading every listing themselves: the same search results in the same
// order, the same stop, the same stop message, the same folder statuses,
// on trees with links, loops and refused folders. The search, whose roots
// are walked at once, gives what its rules alone give, one root after
// another.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "library.h"
#include "library_readahead.h"
#include "library_walks.h"
#include "paths.h"
#include "state.h"
#include "testdir.h"

using library::FolderStatus;
using library::readahead::Reader;
using testing_support::PermissionsEnforced;
using testing_support::TestDir;

namespace library {
void PrintTo(const FolderStatus& s, std::ostream* os);  // in test_library_folders.cpp
}  // namespace library

namespace {

namespace fs = std::filesystem;

struct Pool {
    const char* name;
    Reader::Options options;
};

Reader::Options sequential() {
    Reader::Options o;
    o.threads = 0;
    return o;
}

std::vector<Pool> pools() {
    Reader::Options many, tight, hinted;
    many.threads = 16;
    tight.threads = 4;
    tight.budget = 1;  // at most one listing ready at a time
    hinted.below = false;
    for (Reader::Options* o : {&many, &tight, &hinted}) o->start_after = 0;
    return {{"sixteen threads", many}, {"tight budget", tight}, {"hinted folders only", hinted}};
}

// Every folder below root that can be reached without links, deepest first
// (the order a handler refreshes a folder's ancestors in), and every video.
void survey(const std::string& root, std::vector<std::string>& folders, std::vector<std::string>& videos) {
    std::error_code ec;
    folders.push_back(root);
    for (fs::recursive_directory_iterator
             it(testing_support::fs_path(root), fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const std::string p = testing_support::text_of(it->path());
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec))
            folders.push_back(p);
        else if (library::is_video(p))
            videos.push_back(p);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

struct Search {
    std::vector<std::string> found;
    std::string stopped;
    bool operator==(const Search&) const = default;
};

Search search(const std::vector<std::string>& roots, const std::string& query, std::size_t limit,
              Reader& reader) {
    Search s;
    s.found = library::detail::find_folders(roots, query, limit, &s.stopped, reader);
    return s;
}

// The roots walked at once, each by its readers' threads.
Search search_at_once(const std::vector<std::string>& roots, const std::string& query, std::size_t limit,
                      const Reader::Options& options) {
    library::FolderSearch r = library::detail::search_folders(roots, query, limit, {}, options);
    return {std::move(r.found), std::move(r.stopped)};
}

// The search by its rules alone, through the standard library: each root in
// turn, depth first; a folder's subfolders by lower-cased name, stably, all
// matched before any is entered; links to folders matched, never entered;
// a folder that cannot be read passed over; each path once; up to limit.
Search reference(const std::vector<std::string>& roots, const std::string& query, std::size_t limit) {
    Search s;
    std::set<std::string> seen;
    std::function<bool(const std::string&, bool)> walk = [&](const std::string& dir, bool top) {
        struct Sub {
            std::string name, lowered;
            bool link;
        };
        std::vector<Sub> subs;
        std::error_code ec;
        for (fs::directory_iterator it(testing_support::fs_path(dir), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code e;
            if (!it->is_directory(e)) continue;
            const std::string name = testing_support::text_of(it->path().filename());
            subs.push_back({name, paths::fold_case(name), it->is_symlink(e)});
        }
        if (ec) return true;
        std::stable_sort(subs.begin(), subs.end(),
                         [](const Sub& a, const Sub& b) { return a.lowered < b.lowered; });
        auto path_of = [&](const Sub& sub) {
            return top ? paths::join(dir, sub.name, paths::native) : dir + library::detail::SEP + sub.name;
        };
        for (const Sub& sub : subs) {
            if (sub.lowered.find(query) == std::string::npos) continue;
            if (seen.insert(state::norm(path_of(sub))).second) s.found.push_back(path_of(sub));
            if (s.found.size() >= limit) return false;
        }
        for (const Sub& sub : subs)
            if (!sub.link && !walk(path_of(sub), false)) return false;
        return true;
    };
    for (const std::string& r : roots) {
        std::error_code ec;
        if (fs::is_directory(testing_support::fs_path(r), ec) && !walk(r, true)) break;
    }
    return s;
}

#ifdef _WIN32
constexpr unsigned TREES = 2;  // threads and folders are slow under Wine
#else
constexpr unsigned TREES = 6;
#endif

}  // namespace

TEST(WalksAhead, AnswerAsTheWalksThatReadEveryListingThemselves) {
    const std::vector<std::string> queries = {"s", "season", "a", "x y", "ünï", "1", "link"};
    for (unsigned tree = 1; tree <= TREES; ++tree) {
        SCOPED_TRACE(::testing::Message() << "tree " << tree);
        TestDir t, home;
        PermissionsEnforced enforced;  // before any pool starts: its threads inherit it
        testing_support::random_tree(t, tree, enforced.active());
        std::vector<std::string> folders, videos;
        survey(t.path("r"), folders, videos);
        std::mt19937 rng(tree);
        state::AppState st{home.path("state")};
        for (const std::string& v : videos)
            if (rng() % 5 != 0) st.set_watched_key(state::norm(v), true);
        // Nested and repeated roots, and one that is missing.
        const std::vector<std::string> roots = {t.path("r/nothing"), folders[folders.size() / 2], t.path("r"),
                                                folders[1]};

        for (const std::string& q : queries) {
            // Cut off at random limits, the window's own included.
            for (const std::size_t limit : {std::size_t{300}, std::size_t{1 + rng() % 40}}) {
                Reader ref(sequential());
                const Search want = search(roots, q, limit, ref);
                EXPECT_EQ(reference(roots, q, limit), want) << "\"" << q << "\" up to " << limit;
                EXPECT_EQ(search_at_once(roots, q, limit, sequential()), want);
                for (const Pool& p : pools()) {
                    SCOPED_TRACE(::testing::Message() << "\"" << q << "\" up to " << limit << ", " << p.name);
                    Reader r(p.options);
                    EXPECT_EQ(search(roots, q, limit, r), want);
                    EXPECT_EQ(search_at_once(roots, q, limit, p.options), want);
                }
            }
        }

        std::vector<FolderStatus> want;
        for (const std::string& f : folders) {
            Reader ref(sequential());
            want.push_back(library::detail::folder_status(f, st, nullptr, ref));
        }
        for (const Pool& p : pools()) {
            SCOPED_TRACE(p.name);
            // One pool for every walk of a handler, with its memo, as the window asks.
            Reader shared(p.options);
            library::StatusMemo memo;
            for (std::size_t i = 0; i < folders.size(); ++i) {
                SCOPED_TRACE(folders[i]);
                Reader own(p.options);
                EXPECT_EQ(library::detail::folder_status(folders[i], st, nullptr, own), want[i]);
                EXPECT_EQ(library::detail::folder_status(folders[i], st, &memo, shared), want[i]);
            }
            EXPECT_EQ(shared.stats().ready, 0u) << "nothing left read ahead between walks";
        }
        // The listing of whole-folder marking, through a handler's pool.
        library::StatusMemo memo;
        for (const std::string& f : folders) {
            SCOPED_TRACE(f);
            const library::FolderListing a = library::list_folder(f), b = library::list_folder(f, &memo);
            EXPECT_EQ(std::tie(a.ok, a.error, a.folders, a.files),
                      std::tie(b.ok, b.error, b.folders, b.files));
        }
    }
}

// A listing that failed in the pool is read again by the walk: given back
// meanwhile, it is walked; still refused, it fails as it does without a pool.
TEST(WalksAhead, AFolderThatFailedInThePoolIsListedAgainByTheWalk) {
    TestDir t, home;
    PermissionsEnforced enforced;
    if (!enforced.active()) GTEST_SKIP() << "skipped: permissions are not enforced here";
    t.file("r/show/locked/match/e.mkv");
    t.file("r/show/open/e.mkv");
    const std::string locked = t.path("r/show/locked");
    state::AppState st{home.path("state")};
    st.set_watched_key(state::norm(t.path("r/show/open/e.mkv")), true);
    Reader::Options o;
    o.start_after = 0;
    auto refuse = [&](bool on) {
        std::error_code ec;
        fs::permissions(testing_support::fs_path(locked), on ? fs::perms::none : fs::perms::owner_all, ec);
    };
    // The pool lists the whole tree, the refused folder failing, before the walk starts.
    auto read_ahead = [&](Reader& r) {
        r.hint(t.path("r"));
        r.settle();
        EXPECT_GE(r.stats().pool_reads, 3u);
    };

    for (const bool given_back : {true, false}) {
        SCOPED_TRACE(given_back ? "given back" : "still refused");
        refuse(true);
        Reader r(o), s(o);
        read_ahead(r);
        read_ahead(s);
        if (given_back) refuse(false);
        Reader ref(sequential());
        const Search want = search({t.path("r")}, "match", 300, ref);
        EXPECT_EQ(want.found.size(), given_back ? 1u : 0u);
        EXPECT_EQ(search({t.path("r")}, "match", 300, r), want);
        Reader ref2(sequential());
        const FolderStatus status = library::detail::folder_status(t.path("r"), st, nullptr, ref2);
        EXPECT_EQ(status, (FolderStatus{true, !given_back}));
        EXPECT_EQ(library::detail::folder_status(t.path("r"), st, nullptr, s), status);
        refuse(false);
    }
}
