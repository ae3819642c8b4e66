// The folder search: a top-down walk of every root that tests the names of
// subfolders against the query.
//
// The walk reads each listing whole before testing any name (a listing that
// fails partway contributes nothing), keeps one set of reusable buffers per
// depth so that entries cost no allocation, takes types from the listing, and
// stats only links and entries of unknown type.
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

struct Subdir {
    std::uint32_t name_off, name_len;  // into Level::names, NUL-terminated there
    std::uint32_t low_off, low_len;    // into Level::lowered
    std::uint32_t idx;                 // listing order, for a stable sort
    bool link;
};

struct Level {
    std::string names;
    std::string lowered;
    std::vector<Subdir> subdirs;
};

class Walk {
public:
    Walk(std::string_view query, std::size_t limit) : query_(query), limit_(limit) {}

    // False once the limit is reached.
    bool root(const std::string& root) {
        if (!detail::is_existing_dir(root)) return true;
        Dir d;
        if (!d.open(root)) return true;
        std::string path = root;
        visit(d, 0, path);
        return !done_;
    }

    std::vector<std::string> take() { return std::move(results_); }

private:
    Level& level(std::size_t depth) {
        while (levels_.size() <= depth) levels_.push_back(std::make_unique<Level>());
        return *levels_[depth];
    }

    static void child_path(std::string& path, std::size_t depth, std::string_view name) {
        // Below the root every path ends in a name; the root may end in a
        // separator or be a bare drive, which join knows about.
        if (depth == 0) {
            path = paths::join(path, name, paths::native);
        } else {
            path += detail::SEP;
            path += name;
        }
    }

    void visit(Dir& d, std::size_t depth, std::string& path) {
        Level& lv = level(depth);
        lv.names.clear();
        lv.lowered.clear();
        lv.subdirs.clear();
        while (d.next()) {
            Type t = d.type();
            if (t == Type::reg || t == Type::other) continue;
            bool link = false;
            if (t == Type::unknown && (!d.resolve(t, &link) || t != Type::dir)) continue;
            Subdir s;
            s.name_off = static_cast<std::uint32_t>(lv.names.size());
            s.name_len = static_cast<std::uint32_t>(d.name_size());
            lv.names.append(d.name(), d.name_size() + 1);  // with its NUL, for open_child
            s.low_off = static_cast<std::uint32_t>(lv.lowered.size());
            detail::append_lower(lv.lowered, d.name_view());
            s.low_len = static_cast<std::uint32_t>(lv.lowered.size() - s.low_off);
            s.idx = static_cast<std::uint32_t>(lv.subdirs.size());
            s.link = link;
            lv.subdirs.push_back(s);
        }
        if (d.error() != 0) return;  // skipped silently, names and all

        const std::string_view low(lv.lowered);
        std::sort(lv.subdirs.begin(), lv.subdirs.end(), [low](const Subdir& a, const Subdir& b) {
            const int c = low.substr(a.low_off, a.low_len).compare(low.substr(b.low_off, b.low_len));
            return c != 0 ? c < 0 : a.idx < b.idx;
        });

        const std::size_t base = path.size();
        std::string saved_root;
        if (depth == 0) saved_root = path;
        auto restore = [&] {
            if (depth == 0)
                path = saved_root;
            else
                path.resize(base);
        };

        for (const Subdir& s : lv.subdirs) {
            if (low.substr(s.low_off, s.low_len).find(query_) == std::string_view::npos) continue;
            child_path(path, depth, std::string_view(lv.names).substr(s.name_off, s.name_len));
            if (seen_.insert(state::norm(path)).second) results_.push_back(path);
            restore();
            if (results_.size() >= limit_) {
                done_ = true;
                return;
            }
        }
        for (const Subdir& s : lv.subdirs) {
            if (s.link) continue;  // listed and matchable, never entered
            Dir sub;
            // No link now either: a folder replaced by a link meanwhile is not entered.
            if (!sub.open_child(d, lv.names.c_str() + s.name_off, true)) continue;
            child_path(path, depth, std::string_view(lv.names).substr(s.name_off, s.name_len));
            visit(sub, depth + 1, path);
            restore();
            if (done_) return;
        }
    }

    std::string_view query_;
    std::size_t limit_;
    bool done_ = false;
    std::vector<std::unique_ptr<Level>> levels_;
    std::unordered_set<std::string> seen_;
    std::vector<std::string> results_;
};

}  // namespace

std::vector<std::string> find_folders(const std::vector<std::string>& roots, std::string_view query,
                                      std::size_t limit) {
    if (limit == 0) return {};
    Walk walk(query, limit);
    for (const std::string& r : roots)
        if (!walk.root(r)) break;
    return walk.take();
}

}  // namespace library
