// The depth-first walk the folder status, the folder search and the folder
// counts share. Internal to the core.
//
// A level per folder entered, on a stack of our own rather than the call
// stack, so that any depth takes no more of it; each level holds the
// folder's Reader::Folder, through which what lies below is listed and
// stated relative to it, never by a long path. The path (or key) of the
// folder on top grows by a name on the way down and is cut back on the way
// up. Each real folder is entered once, under the path met first: a folder
// reached again (through a link, or a loop of them) is passed over, which
// also ends every loop.
//
// Answers kept from earlier walks (the status memo, the counts) stand for a
// subfolder only while the walk has met no folder link: a link could lead
// into the folder such an answer stood for, which a fresh walk would pass
// over there. A link met after an answer was used makes the walk start
// again without them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "library_dir.h"
#include "library_readahead.h"

namespace library::detail {

// What the walker keeps of each level; a walk's levels add their own.
struct WalkLevel {
    readahead::Reader::Folder folder;
    std::size_t path_len = 0;  // the length of the folder's own path
};

// How a step of a walk ends: on to the next, or the whole walk.
enum class Step { on, done, stopped, again };

// What the listing of a folder about to be entered says of it.
enum class Admit { enter, unreadable, seen, stopped };

// The key of an entry from its folder's key: the native separator, and on
// Windows the name lower-cased.
inline void push_key(std::string& key, std::string_view name) {
    if (!key.empty() && key.back() != SEP) key += SEP;
#ifdef _WIN32
    append_lower(key, name);
#else
    key += name;
#endif
}

template <class Level, class Id = FileId, class IdHash = FileIdHash>
class Walker {
public:
    explicit Walker(readahead::Reader& reader) : reader_(reader) {}

    readahead::Reader& reader() const { return reader_; }
    std::string& path() { return path_; }
    const std::string& path() const { return path_; }
    std::size_t depth() const { return depth_; }
    Level& top() { return *levels_[depth_ - 1]; }
    Level& at(std::size_t i) { return *levels_[i]; }

    // Starts from the folder at path: no level yet, no folder entered.
    void start(std::string_view path) {
        release();
        path_.assign(path);
        ids_.clear();
        reused_ = links_met_ = false;
    }

    // A new level on top for the folder at path(); its buffers are those of
    // the last folder at that depth.
    Level& push(readahead::Reader::Folder folder = {}) {
        if (levels_.size() == depth_) levels_.push_back(std::make_unique<Level>());
        Level& l = *levels_[depth_++];
        l.folder = std::move(folder);
        l.path_len = path_.size();
        return l;
    }
    // Leaves the folder on top: its listing goes, path() is the one below's.
    void pop() {
        levels_[--depth_]->folder = {};
        if (depth_ > 0) back();
    }
    // path() the folder on top's again, after an entry it did not enter.
    void back() { path_.resize(top().path_len); }

    // True the first time a real folder is met.
    bool first_visit(const Id& id) { return ids_.insert(id).second; }
    // The listing of a folder to enter: an unreadable one holds nothing, one
    // without a descriptor or memory to read it stops the walk (passing it
    // over would answer wrong, not just less).
    Admit admit(const readahead::Listing& l) {
        if (!l.has_id)
            return l.error == 0 ? Admit::enter : exhausted(l.error) ? Admit::stopped : Admit::unreadable;
        return first_visit(l.id) ? Admit::enter : Admit::seen;
    }

    // Whether answers kept from earlier walks may stand for a subfolder.
    bool may_reuse() const { return reuse_ && !links_met_; }
    void reused() { reused_ = true; }
    // A folder link is met: false when answers were used already, and the
    // walk must start again without them.
    bool link_met() {
        if (reused_) return false;
        links_met_ = true;
        return true;
    }

    // Runs walk() reusing answers when reuse says so, and again without
    // them when it asks to.
    template <class F>
    Step twice(bool reuse, F&& walk) {
        for (const bool r : {reuse, false}) {
            reuse_ = r;
            const Step s = walk();
            release();
            if (s != Step::again) return s;
        }
        return Step::stopped;  // not reached: a walk without reuse never starts again
    }

    // Goes from the levels pushed until the first is left: v.more(level)
    // tells whether the folder on top has an entry left to try, v.step(level)
    // tries it (pushing a level to enter it), v.leave(level) takes a folder
    // done before its level goes. A step other than on ends it there.
    template <class Visitor>
    Step run(Visitor& v) {
        while (depth_ > 0) {
            Level& l = top();
            if (v.more(l)) {
                const Step s = v.step(l);
                if (s != Step::on) return s;
                continue;
            }
            v.leave(l);
            pop();
        }
        return Step::done;
    }

private:
    void release() {
        for (std::size_t i = 0; i < depth_; ++i) levels_[i]->folder = {};
        depth_ = 0;
    }

    readahead::Reader& reader_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::size_t depth_ = 0;
    std::string path_;
    std::unordered_set<Id, IdHash> ids_;
    bool reuse_ = false;
    bool reused_ = false;     // an answer kept from before stood for a subfolder
    bool links_met_ = false;  // a folder link was met
};

}  // namespace library::detail
