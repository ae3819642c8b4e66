// The folder search: a top-down walk of every root that tests the names of
// subfolders against the query.
//
// The walk reads each listing whole before testing any name (a listing that
// fails partway contributes nothing), keeps one set of reusable buffers per
// depth so that entries cost no allocation, takes types from the listing, and
// stats only links and entries of unknown type. It is a loop over a descent
// that holds few folders open whatever the depth and enters each real folder
// once.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "library.h"
#include "library_dir.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::Type;

namespace {

class Walk {
public:
    Walk(std::string_view query, std::size_t limit, std::string* stopped)
        : query_(query), limit_(limit), stopped_(stopped) {}

    // False once the walk must end: the limit is reached, or it cannot go on.
    bool root(const std::string& root) {
        if (!detail::is_existing_dir(root)) return true;
        if (!d_.start(root)) return !stop_if_exhausted();
        path_ = root;
        walk();
        return !done_;
    }

    std::vector<std::string> take() { return std::move(results_); }

private:
    struct Level {
        detail::Subfolders subs;
        std::size_t next = 0;
        std::size_t path_len = 0;
    };

    Level& level(std::size_t depth) {
        while (levels_.size() <= depth) levels_.push_back(std::make_unique<Level>());
        return *levels_[depth];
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

    // Reads the listing of the folder just entered whole and tests the names
    // of its subfolders; false when the limit is reached.
    bool visit(Dir& d, Level& lv) {
        lv.subs.clear();
        lv.next = 0;
        lv.path_len = path_.size();
        while (d.next()) {
            Type t = d.type();
            if (t == Type::reg || t == Type::other) continue;
            bool link = false;
            if (t == Type::unknown && (!d.resolve(t, &link) || t != Type::dir)) continue;
            lv.subs.add(d.name_view(), link);
        }
        if (d.error() != 0) {  // skipped silently, names and all
            lv.subs.clear();
            return true;
        }
        lv.subs.sort();
        const std::size_t depth = d_.depth();
        for (std::size_t i = 0; i < lv.subs.size(); ++i) {
            const detail::Subfolders::Entry& s = lv.subs[i];
            if (lv.subs.lowered(s).find(query_) == std::string_view::npos) continue;
            child_path(depth, lv.subs.name_view(s));
            if (seen_.insert(state::norm(path_)).second) results_.push_back(path_);
            path_.resize(lv.path_len);
            if (results_.size() >= limit_) return false;
        }
        return true;
    }

    // Out of descriptors or memory: never a silently shorter list, the walk
    // ends and says why.
    bool stop_if_exhausted() {
        if (!d_.exhausted()) return false;
        if (stopped_ != nullptr) *stopped_ = Dir::describe(d_.error());
        done_ = true;
        return true;
    }

    void walk() {
        if (!visit(d_.top(), level(0))) {
            done_ = true;
            return;
        }
        for (;;) {
            const std::size_t depth = d_.depth();
            Level& lv = level(depth);
            if (lv.next == lv.subs.size()) {
                if (depth == 0) return;
                d_.leave();
                path_.resize(level(depth - 1).path_len);
                continue;
            }
            const detail::Subfolders::Entry& s = lv.subs[lv.next++];
            if (s.link) continue;  // listed and matchable, never entered
            // No link now either: a folder replaced by a link meanwhile is not entered.
            switch (d_.enter(lv.subs.name(s), true)) {
                case detail::Descent::Step::entered:
                    child_path(depth, lv.subs.name_view(s));
                    if (!visit(d_.top(), level(depth + 1))) {
                        done_ = true;
                        return;
                    }
                    break;
                case detail::Descent::Step::seen:
                    break;
                case detail::Descent::Step::failed:
                    if (stop_if_exhausted()) return;
                    break;
            }
        }
    }

    std::string_view query_;
    std::size_t limit_;
    std::string* stopped_;
    bool done_ = false;
    detail::Descent d_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::string path_;  // of the folder being visited
    std::unordered_set<std::string> seen_;
    std::vector<std::string> results_;
};

}  // namespace

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit, std::string* stopped) {
    if (stopped != nullptr) stopped->clear();
    if (limit == 0) return {};
    Walk walk(query, limit, stopped);
    for (const std::string& r : roots)
        if (!walk.root(r)) break;
    return walk.take();
}

}  // namespace library
