// The folder search: a top-down walk of every root that tests the names of
// subfolders against the query.
//
// One walk of the shared walker per root. Each listing comes whole from the
// read-ahead reader (a listing that fails partway contributes nothing), with
// types from the listing and stats only for links and entries of unknown
// type; one set of reusable buffers per depth keeps entries free of
// allocation. Before going down it tells the reader which subfolders it will
// enter, in its order, so that their listings are read meanwhile.
#include <cstdint>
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

class Walk {
    struct Level;

public:
    Walk(std::string_view query, std::size_t limit, std::string* stopped, Reader& reader)
        : query_(query), limit_(limit), stopped_(stopped), w_(reader) {}

    // False once the walk must end: the limit is reached, or it cannot go on.
    bool root(const std::string& root) {
        if (!detail::is_existing_dir(root)) return true;
        Reader::Folder f = w_.reader().list(root);
        w_.start(root);
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                return stop(f.listing.error);
            case detail::Admit::enter:
                break;
            default:
                return true;
        }
        return visit(w_.push(std::move(f))) && w_.run(*this) == Step::done;
    }

    std::vector<std::string> take() { return std::move(results_); }

    // The walker's visitor.
    bool more(const Level& l) const { return l.next < l.subs.size(); }

    Step step(Level& l) {
        const detail::Subfolders::Entry& s = l.subs[l.next++];
        if (s.link) return Step::on;  // listed and matchable, never entered
        // No link now either: a folder replaced by a link meanwhile is not entered.
        Reader::Folder f = w_.reader().list(l.folder, l.at[s.idx], true);
        switch (w_.admit(f.listing)) {
            case detail::Admit::stopped:
                stop(f.listing.error);
                return Step::stopped;
            case detail::Admit::enter:
                break;
            default:
                return Step::on;
        }
        child_path(l.subs.name_view(s));
        return visit(w_.push(std::move(f))) ? Step::on : Step::stopped;
    }

    void leave(Level&) {}

private:
    struct Level : detail::WalkLevel {
        detail::Subfolders subs;
        std::vector<std::uint32_t> at;  // each subfolder's index in the listing
        std::size_t next = 0;
    };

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

    // Tests the names of the subfolders of the folder just entered; false
    // when the limit is reached.
    bool visit(Level& lv) {
        const readahead::Listing& l = lv.folder.listing;
        lv.subs.clear();
        lv.at.clear();
        lv.next = 0;
        if (l.error != 0) return true;  // skipped silently, names and all
        for (std::size_t i = 0; i < l.size(); ++i) {
            Type t = l.type(i);
            if (t == Type::reg || t == Type::other) continue;
            bool link = false;
            if (t == Type::unknown && (!l.resolve(i, t, &link) || t != Type::dir)) continue;
            lv.subs.add(l.name(i), link);
            lv.at.push_back(static_cast<std::uint32_t>(i));
        }
        lv.subs.sort();
        for (std::size_t i = 0; i < lv.subs.size(); ++i) {
            const detail::Subfolders::Entry& s = lv.subs[i];
            if (lv.subs.lowered(s).find(query_) == std::string_view::npos) continue;
            child_path(lv.subs.name_view(s));
            if (seen_.insert(state::norm(w_.path())).second) results_.push_back(w_.path());
            w_.back();
            if (results_.size() >= limit_) return false;
        }
        for (std::size_t i = 0; i < lv.subs.size(); ++i)
            if (!lv.subs[i].link) w_.reader().hint(lv.folder, lv.at[lv.subs[i].idx], true);
        return true;
    }

    // Out of descriptors or memory: never a silently shorter list, the walk
    // ends and says why.
    bool stop(unsigned long err) {
        if (stopped_ != nullptr) *stopped_ = Dir::describe(err);
        return false;
    }

    std::string_view query_;
    std::size_t limit_;
    std::string* stopped_;
    detail::Walker<Level> w_;  // its path: of the folder being visited
    std::unordered_set<std::string> seen_;
    std::vector<std::string> results_;
};

}  // namespace

namespace detail {

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped, Reader& reader) {
    if (stopped != nullptr) stopped->clear();
    if (limit == 0) return {};
    for (const std::string& r : roots) reader.hint(r);
    Walk walk(query, limit, stopped, reader);
    for (const std::string& r : roots)
        if (!walk.root(r)) break;
    return walk.take();
}

}  // namespace detail

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped) {
    Reader reader;
    return detail::find_folders(roots, query, limit, stopped, reader);
}

}  // namespace library
