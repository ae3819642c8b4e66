/*
 * Keeps playback positions by path key, turns them into sorted JSON and back, and handles the
 * clock text and file URLs that go with them. A load parses the file straight into the map and
 * then counts the base names of its keys; later changes go through set() and erase(), which keep
 * those counts in step. Saving takes the bytes first and writes them second, so the writing can
 * run on another thread. A flag shared between the store and its pending saves tells the writer to
 * set an unusable file aside before replacing it.
 */
#include "positions.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "json_codec.h"
#include "paths.h"
#include "state_io.h"

namespace positions {

namespace {

constexpr const char* FILE_NAME = "positions.json";
constexpr const char* TEMP_NAME = "positions.tmp";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Expects 0 to 99, since the tens digit is a plain v / 10; clock_text() passes remainders of 60.
void append_two(std::string& out, std::int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    const bool ok = localtime_s(&tm, &t) == 0;
#else
    const bool ok = ::localtime_r(&t, &tm) != nullptr;
#endif
    // The zeros stay when the local time cannot be had, so the name of a file set aside is still
    // well formed.
    char stamp[32] = "00000000-000000";
    if (ok) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return stamp;
}

}  // namespace

bool valid(const Position& p) {
    return p.length_ms > 0 && p.length_ms <= MAX_LENGTH_MS && p.at_ms >= 0 && p.at_ms <= p.length_ms;
}

bool played_to_end(const Position& p) {
    // The 30 s win below ten minutes: 300000 ms gives a tail of 30000 and an end from 270000 on,
    // while 1440000 ms gives 72000 and 1368000. With a length of 30 s or less, even position 0
    // counts as the end.
    const std::int64_t tail = std::max<std::int64_t>(p.length_ms / 20, 30000);
    return p.at_ms >= p.length_ms - tail;
}

std::string clock_text(std::int64_t ms) {
    // Negative input shows as "0:00" and part seconds are cut off: 7384000 ms is 7384 s, so 2
    // hours, 123 % 60 = 3 minutes and 4 seconds, "2:03:04".
    const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
    std::string out;
    if (s >= 3600) {
        out = std::to_string(s / 3600) + ":";
        append_two(out, s / 60 % 60);
    } else {
        out = std::to_string(s / 60);
    }
    out += ':';
    append_two(out, s % 60);
    return out;
}

std::optional<std::string> file_url_path(std::string_view url) {
    if (url.size() < 7 || !iequals(url.substr(0, 7), "file://")) return std::nullopt;
    url.remove_prefix(7);
    // A fragment or a query is no part of a file's name: a '#' or '?' in the
    // name itself comes escaped.
    url = url.substr(0, std::min(url.find('#'), url.find('?')));
    const std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = url.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    const std::string_view rest = url.substr(slash);
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\0') return std::nullopt;  // no file's name holds one
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside the text: in "/%4" the '%' is at 1 and 1 + 2 reaches the
        // size of 3, so it is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char byte = static_cast<char>(hi * 16 + lo);
        if (byte == '\0') return std::nullopt;
        path += byte;
        i += 2;
    }
    return path;
}

std::string to_json(const Map& positions) {
    // Sorted, so that the same positions always give the same bytes.
    std::vector<const Map::value_type*> entries;
    entries.reserve(positions.size());
    // Pointers avoid copying the keys; they hold because the map is not changed while they are
    // used.
    for (const auto& e : positions) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{\n  \"positions\": {";
    out.reserve(out.size() + positions.size() * 96);
    bool first = true;
    for (const auto* e : entries) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        state::json::append_string(out, e->first);
        out.append(": {\"at\": ").append(std::to_string(e->second.at_ms));
        out.append(", \"of\": ").append(std::to_string(e->second.length_ms)).append("}");
    }
    out += first ? "}\n}\n" : "\n  }\n}\n";
    return out;
}

bool parse(std::string_view text, Map& out, bool& dropped) {
    out.clear();
    std::vector<state::json::PositionEntry> entries;
    if (!state::json::parse_positions(text, entries, dropped)) return false;
    out.reserve(entries.size());
    for (state::json::PositionEntry& e : entries) {
        const Position p{e.at, e.of};
        // A repeated key keeps its last entry, as an object's member would.
        if (!valid(p) || e.key.empty()) {
            dropped = true;
            continue;
        }
        // Assigning over an earlier entry returns false in second, so a repeated key also counts
        // as something dropped.
        if (!out.insert_or_assign(std::move(e.key), p).second) dropped = true;
    }
    return true;
}

Store::Store(std::string state_dir) : dir_(std::move(state_dir)) {}

std::string Store::file() const {
    return dir_.empty() ? std::string() : paths::join(dir_, FILE_NAME, paths::native);
}

std::optional<Position> Store::get(const std::string& key) const {
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool Store::holds_name(std::string_view name) const { return names_.count(std::string(name)) != 0; }

void Store::count_name(const std::string& key, int by) {
    const std::string name = paths::basename(key, paths::native);
    // A name leaves the map when its count reaches 0, because holds_name() only asks whether it is
    // there. With "/a/x" and "/b/x" stored, "x" counts 2 and survives the first erase.
    if ((names_[name] += by) <= 0) names_.erase(name);
}

bool Store::set(const std::string& key, const Position& p) {
    if (!valid(p)) return false;
    auto [it, added] = map_.try_emplace(key, p);
    if (!added) {
        if (it->second == p) return false;
        it->second = p;
    } else {
        // Counted for a new key only; counting a changed position too would keep the name alive
        // after its key is erased.
        count_name(key, 1);
    }
    return true;
}

bool Store::erase(const std::string& key) {
    if (map_.erase(key) == 0) return false;
    count_name(key, -1);
    return true;
}

void Store::load() {
    map_.clear();
    names_.clear();
    // A store of its own for the flag: a write still on its way keeps the old one.
    keep_broken_ = std::make_shared<std::atomic<bool>>(false);
    try {
        const std::string f = file();
        if (f.empty() || !state::io::exists(f)) return;
        std::string text;
        bool dropped = false;
        if (!state::io::read_whole(f, text) || !parse(text, map_, dropped)) {
            map_.clear();
            *keep_broken_ = true;
            return;
        }
        *keep_broken_ = dropped;
        names_.reserve(map_.size());
        // parse() fills the map without going through set(), so the names are counted here.
        for (const auto& [key, p] : map_) count_name(key, 1);
    } catch (...) {
        map_.clear();
        names_.clear();
        *keep_broken_ = true;
    }
}

// The save shares the flag rather than copying its value, so a file set aside by one write is not
// set aside again by the next.
Store::Save Store::prepare_save() const { return {dir_, to_json(map_), keep_broken_}; }

std::optional<std::string> Store::write(const Save& save) {
    try {
        if (save.dir.empty()) return std::string("No home folder to keep the positions in");
        if (state::io::Failure f = state::io::make_dirs(save.dir)) return f;
        const std::string file = paths::join(save.dir, FILE_NAME, paths::native);
        const std::string tmp = paths::join(save.dir, TEMP_NAME, paths::native);
        // The new bytes go to the temporary file first, so a failure here leaves the existing file
        // as it was.
        state::io::Failure f = state::io::write_fresh(tmp, {save.text});
        // An unusable file is kept before it is replaced, as the state file is.
        if (!f && save.keep_broken && *save.keep_broken) {
            if (state::io::exists(file))
                f = state::io::keep_aside(file, save.dir, "positions.broken-", stamp_now());
            // Cleared only once the old file is set aside or found absent; after a failure the
            // next save tries again.
            if (!f) *save.keep_broken = false;
        }
        if (!f) f = state::io::replace(tmp, file);
        if (f) state::io::remove(tmp);
        return f;
    } catch (...) {
        return std::string("Out of memory");
    }
}

bool Store::save() {
    save_error_ = write(prepare_save());
    return !save_error_;
}

}  // namespace positions
