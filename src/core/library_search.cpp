// The folder search: a top-down walk of every root that tests the names of
// subfolders against the query.
//
// Each listing comes whole from the read-ahead reader (a listing that fails
// partway contributes nothing), with types from the listing and stats only
// for links and entries of unknown type; one set of reusable buffers per
// depth keeps entries free of allocation. The walk is a loop, so any depth
// takes no more stack, and it enters each real folder once. Before going
// down it tells the reader which subfolders it will enter, in its order, so
// that their listings are read meanwhile.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "library_walks.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::Type;
using readahead::Reader;

namespace {

class Walk {
public:
    Walk(std::string_view query, std::size_t limit, std::string* stopped, Reader& reader)
        : query_(query), limit_(limit), stopped_(stopped), reader_(reader) {}

    // False once the walk must end: the limit is reached, or it cannot go on.
    bool root(const std::string& root) {
        if (!detail::is_existing_dir(root)) return true;
        Level& top = level(0);
        top.folder = reader_.list(root);
        ids_.clear();
        if (!entered(top.folder.listing)) return !stop_if_exhausted(top.folder.listing.error);
        path_ = root;
        walk();
        return !done_;
    }

    std::vector<std::string> take() { return std::move(results_); }

private:
    struct Level {
        Reader::Folder folder;
        detail::Subfolders subs;
        std::vector<std::uint32_t> at;  // each subfolder's index in the listing
        std::size_t next = 0;
        std::size_t path_len = 0;
    };

    Level& level(std::size_t depth) {
        while (levels_.size() <= depth) levels_.push_back(std::make_unique<Level>());
        return *levels_[depth];
    }

    // Whether a folder listed was opened, and first met in this walk; a
    // folder whose identity cannot be told counts as new.
    bool entered(const readahead::Listing& l) {
        if (!l.has_id) return l.error == 0;
        return ids_.insert(l.id).second;
    }

    // Extends path_ by a name; the folder's own path stays its prefix.
    void child_path(std::size_t depth, std::string_view name) {
        // Below the root every path ends in a name; the root may end in a
        // separator or be a bare drive, which join knows about.
        if (depth == 0) {
            path_ = paths::join(path_, name, paths::native);
        } else {
            path_ += detail::SEP;
            path_ += name;
        }
    }

    // Tests the names of the subfolders of the folder just entered; false
    // when the limit is reached.
    bool visit(std::size_t depth) {
        Level& lv = level(depth);
        const readahead::Listing& l = lv.folder.listing;
        lv.subs.clear();
        lv.at.clear();
        lv.next = 0;
        lv.path_len = path_.size();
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
            child_path(depth, lv.subs.name_view(s));
            if (seen_.insert(state::norm(path_)).second) results_.push_back(path_);
            path_.resize(lv.path_len);
            if (results_.size() >= limit_) return false;
        }
        for (std::size_t i = 0; i < lv.subs.size(); ++i)
            if (!lv.subs[i].link) reader_.hint(lv.folder, lv.at[lv.subs[i].idx], true);
        return true;
    }

    // Out of descriptors or memory: never a silently shorter list, the walk
    // ends and says why.
    bool stop_if_exhausted(unsigned long err) {
        if (!detail::exhausted(err)) return false;
        if (stopped_ != nullptr) *stopped_ = Dir::describe(err);
        done_ = true;
        return true;
    }

    void walk() {
        std::size_t depth = 0;
        if (!visit(depth)) {
            done_ = true;
            return;
        }
        for (;;) {
            Level& lv = level(depth);
            if (lv.next == lv.subs.size()) {
                lv.folder = Reader::Folder{};
                if (depth == 0) return;
                --depth;
                path_.resize(level(depth).path_len);
                continue;
            }
            const detail::Subfolders::Entry& s = lv.subs[lv.next++];
            if (s.link) continue;  // listed and matchable, never entered
            // No link now either: a folder replaced by a link meanwhile is not entered.
            Level& down = level(depth + 1);
            down.folder = reader_.list(lv.folder, lv.at[s.idx], true);
            if (!entered(down.folder.listing)) {
                const unsigned long err = down.folder.listing.has_id ? 0 : down.folder.listing.error;
                down.folder = Reader::Folder{};
                if (stop_if_exhausted(err)) return;
                continue;
            }
            child_path(depth, lv.subs.name_view(s));
            ++depth;
            if (!visit(depth)) {
                done_ = true;
                return;
            }
        }
    }

    std::string_view query_;
    std::size_t limit_;
    std::string* stopped_;
    Reader& reader_;
    bool done_ = false;
    std::vector<std::unique_ptr<Level>> levels_;
    std::string path_;                                            // of the folder being visited
    std::unordered_set<detail::FileId, detail::FileIdHash> ids_;  // real folders entered under this root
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
