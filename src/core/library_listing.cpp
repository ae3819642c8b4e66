// Which names are videos, the one-level listing of a folder, and the episode
// that follows another in its folder.
#include <algorithm>
#include <array>
#include <cstdint>

#include "library.h"
#include "library_dir.h"
#include "library_readahead.h"
#include "paths.h"
#include "state.h"

namespace library {

using detail::Dir;
using detail::Type;

namespace {

// An extension of up to eight ASCII bytes as one number; the leading dot
// keeps extensions of different lengths apart.
constexpr std::uint64_t packed(std::string_view ext) {
    std::uint64_t v = 0;
    for (char c : ext) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

constexpr std::array<std::uint64_t, VIDEO_EXTS.size()> PACKED_EXTS = [] {
    std::array<std::uint64_t, VIDEO_EXTS.size()> out{};
    for (std::size_t i = 0; i < VIDEO_EXTS.size(); ++i) out[i] = packed(VIDEO_EXTS[i]);
    return out;
}();
constexpr std::size_t LONGEST_EXT = 5;

}  // namespace

bool is_video(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    // Only dots before the last one (".mkv", "..mkv"): no extension at all.
    if (name.find_first_not_of('.') >= dot) return false;
    const std::string_view ext = name.substr(dot);
    // Longer than any extension can be, even through case folding.
    if (ext.size() > 15) return false;
    // Plain ASCII, the usual case: lower-cased into a number, no copy.
    bool ascii = true;
    std::uint64_t v = 0;
    for (char c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        v = (v << 8) | (u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    }
    if (ascii) {
        if (ext.size() > LONGEST_EXT) return false;
        return std::find(PACKED_EXTS.begin(), PACKED_EXTS.end(), v) != PACKED_EXTS.end();
    }
    std::string lower;
    detail::append_lower(lower, ext);
    return std::find(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), lower) != VIDEO_EXTS.end();
}

void sort_names(std::vector<std::string>& names) {
    if (names.size() < 2) return;
    // All lower-cased names in one buffer; the index breaks ties, which makes
    // the sort stable without the allocations of std::stable_sort.
    std::string buf;
    struct Span {
        std::uint32_t off, len;
    };
    std::vector<Span> spans(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t off = buf.size();
        detail::append_lower(buf, names[i]);
        spans[i] = {static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(buf.size() - off)};
    }
    // The names of one folder often share a long beginning ("Episode 0...");
    // the eight bytes after what all of them share, as one number, settle
    // nearly every comparison without reading the names. Bytes past a name's
    // end count as 0, below every byte a name can hold, as plain character
    // order puts the shorter of two names first.
    const std::string_view first = std::string_view(buf).substr(spans[0].off, spans[0].len);
    std::size_t common = first.size();
    for (const Span& sp : spans) {
        const std::string_view n = std::string_view(buf).substr(sp.off, sp.len);
        std::size_t k = 0;
        while (k < common && k < n.size() && n[k] == first[k]) ++k;
        common = k;
    }
    struct Key {
        std::uint64_t head;
        std::uint32_t off, len, idx;
    };
    std::vector<Key> keys(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uint64_t head = 0;
        for (std::size_t k = common; k < common + 8; ++k) {
            const unsigned char c = k < spans[i].len ? static_cast<unsigned char>(buf[spans[i].off + k]) : 0;
            head = (head << 8) | c;
        }
        keys[i] = {head, spans[i].off, spans[i].len, static_cast<std::uint32_t>(i)};
    }
    const std::size_t skip = common + 8;
    std::sort(keys.begin(), keys.end(), [&buf, skip](const Key& a, const Key& b) {
        if (a.head != b.head) return a.head < b.head;
        // Equal up to here: both names reach at least that far, or end alike.
        const std::string_view x = std::string_view(buf).substr(a.off, a.len);
        const std::string_view y = std::string_view(buf).substr(b.off, b.len);
        const int c = x.substr(std::min(skip, x.size())).compare(y.substr(std::min(skip, y.size())));
        return c != 0 ? c < 0 : a.idx < b.idx;
    });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (const Key& k : keys) sorted.push_back(std::move(names[k.idx]));
    names.swap(sorted);
}

FolderListing list_folder(const std::string& path) {
    FolderListing out;
    Dir d;
    if (!d.open(path)) {
        out.error = d.message(path);
        out.lost = detail::file_system_lost(d.error());
        return out;
    }
    while (d.next()) {
        Type t;
        bool link = false;
        if (!d.resolve(t, &link)) continue;  // an entry that cannot be tested is left out
        if (t == Type::dir) {
            out.folders.emplace_back(d.name_view());
            if (link) out.links.emplace_back(d.name_view());
        } else if (t == Type::reg && is_video(d.name_view())) {
            out.files.emplace_back(d.name_view());
        }
    }
    if (d.error() != 0) {
        out.error = d.message(path);
        out.lost = detail::file_system_lost(d.error());
        out.folders.clear();
        out.files.clear();
        out.links.clear();
        return out;
    }
    sort_names(out.folders);
    sort_names(out.files);
    sort_names(out.links);
    out.ok = true;
    return out;
}

FolderListing list_folder(const std::string& path, StatusMemo* memo) {
    if (memo == nullptr) return list_folder(path);
    readahead::Reader& reader = memo->reader();
    const readahead::Reader::Folder f = reader.list(path);
    const readahead::Listing& l = f.listing;
    FolderListing out;
    if (l.error != 0) {
        out.error = Dir::describe(l.error) + ": " + path;
        out.lost = detail::file_system_lost(l.error);
        return out;
    }
    for (std::size_t i = 0; i < l.size(); ++i) {
        Type t;
        bool link = false;
        if (!l.resolve(i, t, &link)) continue;  // an entry that cannot be tested is left out
        if (t == Type::dir) {
            out.folders.emplace_back(l.name(i));
            if (link) out.links.emplace_back(l.name(i));
        } else if (t == Type::reg && is_video(l.name(i))) {
            out.files.emplace_back(l.name(i));
        }
    }
    sort_names(out.folders);
    sort_names(out.files);
    sort_names(out.links);
    for (const std::string& name : out.folders) reader.hint(paths::join(path, name, paths::native));
    out.ok = true;
    return out;
}

// The sorted video names of a folder; empty when listing it or testing any
// of its entries fails.
static std::vector<std::string> sorted_videos(const std::string& folder) {
    std::vector<std::string> names;
    Dir d;
    if (!d.open(folder)) return names;
    while (d.next()) {
        Type t;
        if (!d.resolve(t)) return {};
        if (t == Type::reg && is_video(d.name_view())) names.emplace_back(d.name_view());
    }
    if (d.error() != 0) return {};
    sort_names(names);
    return names;
}

static std::optional<std::string> next_in_names(const std::string& path, const std::string& folder,
                                                const std::vector<std::string>& names) {
    const std::string target = paths::fold_case(paths::basename(path, paths::native));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (paths::fold_case(names[i]) != target) continue;
        if (i + 1 == names.size()) return std::nullopt;
        return paths::join(folder, names[i + 1], paths::native);
    }
    return std::nullopt;
}

std::optional<std::string> next_in_dir(const std::string& path, DirCache* cache) {
    const std::string folder = paths::dirname(path, paths::native);
    if (cache == nullptr) return next_in_names(path, folder, sorted_videos(folder));
    auto it = cache->find(folder);
    if (it == cache->end()) it = cache->emplace(folder, sorted_videos(folder)).first;
    return next_in_names(path, folder, it->second);
}

struct NextCache::Entry {
    detail::Stamp stamp;
    bool stamped = false;  // the stamp could be read and was not too recent
    bool trusted = false;  // covered by the watcher when listed
    bool used = true;
    // Shared with the checks under way, which may outlive the entry.
    std::shared_ptr<const std::vector<std::string>> names;
};

// What a check starts from, copied from the cache, and what it reads.
class NextCache::Check {
public:
    std::string path, folder;
    std::uint64_t changes = 0, forgotten = 0;
    std::int64_t racy_ns = 0;
    bool had = false;  // the cache held the folder
    detail::Stamp stamp;
    bool stamped = false;
    std::shared_ptr<const std::vector<std::string>> names;  // as held, or as read
    bool listed = false;                                    // read again
};

NextCache::NextCache() = default;
NextCache::~NextCache() = default;

void NextCache::untrust_if_changed(std::uint64_t changes) {
    // Any report may concern any folder: the trust of all goes with it.
    if (changes == changes_) return;
    for (auto& [folder, e] : entries_) e->trusted = false;
    changes_ = changes;
}

NextCache::Asked NextCache::ask(const std::string& path, const WatchCoverage* coverage,
                                std::uint64_t changes) {
    untrust_if_changed(changes);
    const std::string folder = paths::dirname(path, paths::native);
    const bool covered = coverage != nullptr && coverage->covers(state::norm(folder));
    Asked out;
    const auto it = entries_.find(folder);
    Entry* e = it != entries_.end() ? it->second.get() : nullptr;
    if (e && e->trusted && covered) {
        e->used = true;
        out.known = true;
        out.next = next_in_names(path, folder, *e->names);
        return out;
    }
    auto c = std::make_shared<Check>();
    c->path = path;
    c->folder = folder;
    c->changes = changes_;
    c->forgotten = forgotten_;
    c->racy_ns = racy_ns_;
    if (e) {
        c->had = true;
        c->stamp = e->stamp;
        c->stamped = e->stamped;
        c->names = e->names;
    }
    out.check = std::move(c);
    return out;
}

void NextCache::read(Check& c) {
    detail::Stamp s;
    const bool stamped = detail::stamp_of(c.folder, s);
    if (c.had && stamped && c.stamped && s == c.stamp) return;  // what it holds stands
    const std::int64_t start = detail::now_ns();
    c.names = std::make_shared<const std::vector<std::string>>(sorted_videos(c.folder));
    c.listed = true;
    c.stamp = s;
#ifdef _WIN32
    const std::int64_t latest = s.mtime;  // ctime holds the attributes there
#else
    const std::int64_t latest = std::max(s.mtime, s.ctime);
#endif
    c.stamped = stamped && latest <= start - c.racy_ns;
}

std::optional<std::string> NextCache::answer(const Check& c, const WatchCoverage* coverage,
                                             std::uint64_t changes) {
    untrust_if_changed(changes);
    std::optional<std::string> next = next_in_names(c.path, c.folder, *c.names);
    // The folder came or went as a library folder since the check began:
    // what it read is not kept.
    if (c.forgotten != forgotten_) return next;
    std::unique_ptr<Entry>& e = entries_[c.folder];
    if (!e) e = std::make_unique<Entry>();
    e->names = c.names;
    e->stamp = c.stamp;
    e->stamped = c.stamped;
    // Trusted only when no report came while the disk was read.
    const bool covered = coverage != nullptr && coverage->covers(state::norm(c.folder));
    e->trusted = covered && e->stamped && c.changes == changes_;
    e->used = true;
    return next;
}

std::optional<std::optional<std::string>> NextCache::held(const std::string& path) {
    const std::string folder = paths::dirname(path, paths::native);
    const auto it = entries_.find(folder);
    if (it == entries_.end()) return std::nullopt;
    it->second->used = true;
    return next_in_names(path, folder, *it->second->names);
}

std::optional<std::string> NextCache::next(const std::string& path, const WatchCoverage* coverage,
                                           std::uint64_t changes) {
    Asked asked = ask(path, coverage, changes);
    if (asked.known) return asked.next;
    read(*asked.check);
    return answer(*asked.check, coverage, changes);
}

void NextCache::sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second->used) {
            it = entries_.erase(it);
            continue;
        }
        it->second->used = false;
        ++it;
    }
}

void NextCache::forget(const std::string& folder) {
    ++forgotten_;
    const std::string top = state::norm(folder);
    const char sep = paths::separator(paths::native);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const std::string key = state::norm(it->first);
        const bool below = key.size() > top.size() && key.compare(0, top.size(), top) == 0 &&
                           (top.back() == sep || key[top.size()] == sep);
        if (key == top || below)
            it = entries_.erase(it);
        else
            ++it;
    }
}

bool is_existing_dir(const std::string& path) { return detail::is_existing_dir(path); }

}  // namespace library
