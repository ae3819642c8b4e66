// The folder search: a top-down walk of every root that tests the names of
// subfolders against the query.
//
// One walk of the shared walker per root, each on a thread of its own with a
// read-ahead reader of its own, so that a root whose reads hang holds up
// only itself: the roots' results are put together in the roots' order, as
// one walk after another would give them, and a root that has not moved for
// the time the caller allows is given up with what it had found. Each
// listing comes whole from the reader, with types from the listing and stats
// only for links and entries of unknown type. What a folder says to the
// search (its subfolders sorted, the names that match) is worked out by the
// thread that read it, a pool's mostly, so that the walk in order only takes
// finished folders. Before going down the walk tells the reader which
// subfolders it will enter, in its order, so that their listings are read
// meanwhile.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "library_walker.h"
#include "library_walks.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::Type;
using readahead::Reader;

namespace {

using detail::Step;

// What one listing says to the search.
struct Found : readahead::Digest {
    detail::Subfolders subs;          // in the walk's order
    std::vector<std::uint32_t> at;    // each subfolder's index in the listing, by Subfolders::Entry::idx
    std::vector<std::uint32_t> hits;  // the subfolders whose names hold the query, in subs' order

    std::size_t bytes() const override {
        return sizeof(Found) + subs.bytes() + (at.capacity() + hits.capacity()) * sizeof(std::uint32_t);
    }
};

std::unique_ptr<Found> find_in(const readahead::Listing& l, std::string_view query) {
    auto f = std::make_unique<Found>();
    for (std::size_t i = 0; i < l.size(); ++i) {
        Type t = l.type(i);
        if (t == Type::reg || t == Type::other) continue;
        bool link = false;
        if (t == Type::unknown && (!l.resolve(i, t, &link) || t != Type::dir)) continue;
        f->subs.add(l.name(i), link);
        f->at.push_back(static_cast<std::uint32_t>(i));
    }
    f->subs.sort();
    for (std::size_t i = 0; i < f->subs.size(); ++i)
        if (f->subs.lowered(f->subs[i]).find(query) != std::string_view::npos)
            f->hits.push_back(static_cast<std::uint32_t>(i));
    return f;
}

// Whether key is root's key or lies below it.
bool under(const std::string& key, const std::string& root) {
    if (key.size() < root.size() || key.compare(0, root.size(), root) != 0) return false;
    return key.size() == root.size() || root.back() == detail::SEP || key[root.size()] == detail::SEP;
}

// Where one root's walk is, shared by its thread and the one that waits for
// the roots (under Search::mu, but for the counter).
struct RootRun {
    std::vector<std::string> found;  // its matches, in its order
    std::string stopped;             // why its walk ended early
    bool exhausted = false;          // for lack of descriptors or memory: the roots after it would fail too
    bool done = false;
    std::atomic<std::size_t> folders{0};  // folders looked at
    Reader* reader = nullptr;             // while its walk has one
};

struct Search {
    explicit Search(std::size_t roots) : runs(roots) {}
    std::mutex mu;
    std::condition_variable cv;  // a root is done
    std::atomic<bool> cancel{false};
    std::vector<RootRun> runs;
    std::size_t settled = 0;  // walks whose readers are gone
};

// What a walk reports as it goes: straight into a root's run, or into its
// own lists when it walks alone.
class Sink {
public:
    Sink(Search* search, RootRun& run) : search_(search), run_(run) {}
    void add(const std::string& path) {
        if (search_ == nullptr) {
            run_.found.push_back(path);
            return;
        }
        const std::lock_guard lock(search_->mu);
        run_.found.push_back(path);
    }
    bool cancelled() const { return search_ != nullptr && search_->cancel.load(std::memory_order_relaxed); }
    void looked() { run_.folders.fetch_add(1, std::memory_order_relaxed); }
    RootRun& run() { return run_; }

private:
    Search* search_;
    RootRun& run_;
};

class Walk {
    struct Level;

public:
    // cap: how many matches it may stop after, counting only those no root
    // walked before it could also give (they lie below none of `before`).
    Walk(std::string_view query, std::size_t cap, std::vector<std::string> before, Sink& sink, Reader& reader)
        : query_(query), cap_(cap), before_(std::move(before)), sink_(sink), w_(reader) {}

    // False once the walk must end: the cap is reached, or it cannot go on.
    bool root(const std::string& root) {
        if (!detail::is_existing_dir(root)) return true;
        Reader::Folder f = w_.reader().list(root);
        w_.start(root);
        if (broken(f.listing)) return lost(f.listing.error, root);
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                return exhausted(f.listing.error);
            case detail::Admit::enter:
                break;
            default:
                return true;
        }
        return visit(w_.push(std::move(f))) && w_.run(*this) == Step::done;
    }

    // The walker's visitor.
    bool more(const Level& l) const { return l.found != nullptr && l.next < l.found->subs.size(); }

    Step step(Level& l) {
        if (sink_.cancelled()) return Step::stopped;
        const detail::Subfolders& subs = l.found->subs;
        const detail::Subfolders::Entry& s = subs[l.next++];
        if (s.link) return Step::on;  // listed and matchable, never entered
        // No link now either: a folder replaced by a link meanwhile is not entered.
        Reader::Folder f = w_.reader().list(l.folder, l.found->at[s.idx], true);
        if (broken(f.listing)) {
            child_path(subs.name_view(s));
            lost(f.listing.error, w_.path());
            return Step::stopped;
        }
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                exhausted(f.listing.error);
                return Step::stopped;
            case detail::Admit::enter:
                break;
            default:
                return Step::on;
        }
        child_path(subs.name_view(s));
        return visit(w_.push(std::move(f))) ? Step::on : Step::stopped;
    }

    void leave(Level&) {}

private:
    struct Level : detail::WalkLevel {
        const Found* found = nullptr;
        std::unique_ptr<Found> own;  // made here when the reader makes none
        std::size_t next = 0;
    };

    // A listing that says its file system went, or one that failed once
    // it was open: passing it over would give a shorter list as a whole one.
    // A folder that may not be opened (its permissions) is passed over.
    static bool broken(const readahead::Listing& l) {
        return l.error != 0 && (detail::file_system_lost(l.error) || l.opened);
    }

    // Extends the path by a name; the folder's own path stays its prefix.
    void child_path(std::string_view name) {
        // Below the root every path ends in a name; the root may end in a
        // separator or be a bare drive, which join knows about.
        std::string& path = w_.path();
        if (w_.depth() == 1) {
            path = paths::join(path, name, paths::native);
        } else {
            path += detail::SEP;
            path += name;
        }
    }

    // Takes the matches of the folder just entered and hints its subfolders;
    // false when the cap is reached.
    bool visit(Level& lv) {
        const readahead::Listing& l = lv.folder.listing;
        lv.next = 0;
        lv.own.reset();
        lv.found = nullptr;
        if (l.error != 0) return true;  // skipped silently, names and all
        sink_.looked();
        lv.found = static_cast<const Found*>(l.digest.get());
        if (lv.found == nullptr) {
            lv.own = find_in(l, query_);
            lv.found = lv.own.get();
        }
        const detail::Subfolders& subs = lv.found->subs;
        for (const std::uint32_t i : lv.found->hits) {
            child_path(subs.name_view(subs[i]));
            sink_.add(w_.path());
            if (counts(w_.path())) ++counted_;
            w_.back();
            if (counted_ >= cap_) return false;
        }
        for (std::size_t i = 0; i < subs.size(); ++i)
            if (!subs[i].link) w_.reader().hint(lv.folder, lv.found->at[subs[i].idx], true);
        return true;
    }

    // A match no root before could give too.
    bool counts(const std::string& path) const {
        if (before_.empty()) return true;
        const std::string key = state::norm(path);
        return std::none_of(before_.begin(), before_.end(),
                            [&](const std::string& r) { return under(key, r); });
    }

    // Out of descriptors or memory: never a silently shorter list, the walk
    // ends and says why, and so does the search.
    bool exhausted(unsigned long err) {
        sink_.run().exhausted = true;
        sink_.run().stopped = Dir::describe(err);
        return false;
    }
    // The file system went: this root's walk ends and says where.
    bool lost(unsigned long err, std::string_view path) {
        std::string& why = sink_.run().stopped;
        why = Dir::describe(err);
        why += ": ";
        why += path;
        return false;
    }

    std::string_view query_;
    std::size_t cap_;
    std::vector<std::string> before_;  // the keys of the roots walked before
    std::size_t counted_ = 0;
    Sink& sink_;
    detail::Walker<Level> w_;  // its path: of the folder being visited
};

// The roots' results in their order, each folder once, up to limit, as if
// walked one after another: a root that ran out of descriptors or memory
// ends the search there, one that lost its file system or stopped
// answering only says so.
class Merge {
public:
    explicit Merge(std::size_t limit) : limit_(limit) {}
    // Takes the next root's run; false once nothing after it counts.
    bool take(const RootRun& run, std::string_view given_up) {
        for (const std::string& p : run.found) {
            if (seen_.insert(state::norm(p)).second) found_.push_back(p);
            if (found_.size() >= limit_) return false;
        }
        if (!given_up.empty()) {
            note(given_up);
            return true;
        }
        if (run.stopped.empty()) return true;
        note(run.stopped);
        return !run.exhausted;
    }
    FolderSearch result() {
        FolderSearch r;
        r.found = std::move(found_);
        r.stopped = std::move(stopped_);
        return r;
    }

private:
    void note(std::string_view why) {
        if (!stopped_.empty()) stopped_ += "; ";
        stopped_ += why;
    }
    std::size_t limit_;
    std::unordered_set<std::string> seen_;
    std::vector<std::string> found_;
    std::string stopped_;
};

// The keys of the roots before the i-th.
std::vector<std::string> keys_before(const std::vector<std::string>& roots, std::size_t i) {
    std::vector<std::string> keys;
    for (std::size_t k = 0; k < i; ++k) keys.push_back(state::norm(roots[k]));
    return keys;
}

Reader::Options with_digests(Reader::Options o, std::string_view query) {
    o.digest = [q = std::string(query)](const readahead::Listing& l) -> std::unique_ptr<readahead::Digest> {
        return find_in(l, q);
    };
    return o;
}

// How often the search looks at its roots' walks; how long a walk's end
// waits for the reads of its pool still under way.
constexpr auto TICK = std::chrono::milliseconds(20);
constexpr auto READS_END = std::chrono::milliseconds(100);
// How long a root's walk waits for the one before it to end before it starts anyway.
constexpr auto STAGGER = std::chrono::milliseconds(30);

// One root's walk on a thread of its own: what it finds goes into its run.
// Its reader goes last, on this thread, whatever its own threads wait for.
void walk_root(const std::shared_ptr<Search>& search, std::size_t i, const std::vector<std::string>& roots,
               std::string_view query, std::size_t limit, const Reader::Options& options) {
    RootRun& run = search->runs[i];
    if (i > 0) {
        // After the root before it, unless that one takes a while: walks at
        // once compete for the processor, which a search that ends early at
        // the limit would pay for.
        std::unique_lock lock(search->mu);
        search->cv.wait_for(lock, STAGGER, [&] { return search->runs[i - 1].done || search->cancel.load(); });
        if (search->cancel.load()) {
            run.done = true;
            ++search->settled;
            search->cv.notify_all();
            return;
        }
    }
    auto reader = std::make_unique<Reader>(with_digests(options, query));
    {
        const std::lock_guard lock(search->mu);
        run.reader = reader.get();
    }
    Sink sink(search.get(), run);
    try {
        Walk walk(query, limit, keys_before(roots, i), sink, *reader);
        walk.root(roots[i]);
    } catch (const std::bad_alloc&) {
        const std::lock_guard lock(search->mu);
        run.exhausted = true;
        run.stopped = std::make_error_code(std::errc::not_enough_memory).message();
    }
    {
        const std::lock_guard lock(search->mu);
        run.reader = nullptr;
        run.done = true;
    }
    search->cv.notify_all();
    // The reads of its pool still under way end soon, unless one is stuck
    // (which may never end: that waits here).
    if (!reader->end(READS_END)) return;
    reader.reset();
    {
        const std::lock_guard lock(search->mu);
        ++search->settled;
    }
    search->cv.notify_all();
}

}  // namespace

namespace detail {

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped, Reader& reader) {
    if (stopped != nullptr) stopped->clear();
    if (limit == 0) return {};
    for (const std::string& r : roots) reader.hint(r);
    Merge merge(limit);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        RootRun run;
        Sink sink(nullptr, run);
        Walk walk(query, limit, keys_before(roots, i), sink, reader);
        walk.root(roots[i]);
        if (!merge.take(run, {})) break;
    }
    FolderSearch r = merge.result();
    if (stopped != nullptr) *stopped = std::move(r.stopped);
    return std::move(r.found);
}

FolderSearch search_folders(const std::vector<std::string>& roots, std::string_view query, std::size_t limit,
                            const SearchControl& control, const Reader::Options& options, bool settle) {
    if (limit == 0 || roots.empty()) return {};
    auto search = std::make_shared<Search>(roots.size());
    // What the threads share, by copy: they may outlive this call.
    auto shared_roots = std::make_shared<const std::vector<std::string>>(roots);
    auto shared_query = std::make_shared<const std::string>(query);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        auto walk = [search, i, shared_roots, shared_query, limit, options] {
            walk_root(search, i, *shared_roots, *shared_query, limit, options);
        };
        try {
            std::thread(walk).detach();
        } catch (const std::system_error&) {
            walk();  // no thread to be had: here, then
        }
    }

    using Clock = std::chrono::steady_clock;
    std::vector<std::size_t> seen_folders(roots.size(), 0);
    std::vector<Clock::time_point> moved(roots.size(), Clock::now());
    Merge merge(limit);
    std::size_t next = 0;
    std::unique_lock lock(search->mu);
    for (;;) {
        if (control.cancelled && control.cancelled()) {
            search->cancel = true;
            search->cv.notify_all();
            FolderSearch r;
            r.cancelled = true;
            return r;
        }
        const auto now = Clock::now();
        std::size_t total = 0;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const std::size_t n = search->runs[i].folders.load(std::memory_order_relaxed);
            if (n != seen_folders[i]) {
                seen_folders[i] = n;
                moved[i] = now;
            }
            total += n;
        }
        if (control.folders != nullptr) control.folders->store(total, std::memory_order_relaxed);
        bool over = false;
        while (next < roots.size()) {
            const RootRun& run = search->runs[next];
            std::string given_up;
            if (!run.done) {
                if (now - moved[next] < control.not_responding) break;
                // Stuck: what it found stands, and the folder it waits for is named.
                const std::string at = run.reader != nullptr ? run.reader->waiting_for() : std::string();
                given_up = "Not responding: " + (at.empty() ? roots[next] : at);
            }
            ++next;
            if (!merge.take(run, given_up)) {
                over = true;
                break;
            }
        }
        if (over || next == roots.size()) break;
        search->cv.wait_for(lock, TICK);
    }
    // Walks still going are no longer wanted.
    search->cancel = true;
    search->cv.notify_all();
    if (settle) search->cv.wait_for(lock, READS_END, [&] { return search->settled == roots.size(); });
    return merge.result();
}

}  // namespace detail

FolderSearch search_folders(const std::vector<std::string>& roots, std::string_view query, std::size_t limit,
                            const SearchControl& control) {
    return detail::search_folders(roots, query, limit, control, Reader::Options{}, false);
}

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped) {
    FolderSearch r = detail::search_folders(roots, query, limit, {}, Reader::Options{}, true);
    if (stopped != nullptr) *stopped = std::move(r.stopped);
    return std::move(r.found);
}

}  // namespace library
