// Where the viewer stopped in each episode: a file of its own beside the
// state file (positions.json), kept by the same rules (a fresh temporary
// file flushed and renamed; an unusable one set aside before it is
// replaced). Also the words and rules around a position: the clock text, the
// end of an episode, and a player's file:// URL taken back to its path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace positions {

// Milliseconds; 0 <= at <= length, 0 < length <= MAX_LENGTH_MS.
struct Position {
    std::int64_t at_ms = 0;
    std::int64_t length_ms = 0;
    bool operator==(const Position&) const = default;
};

// Ten days: anything longer is no episode, but a player's nonsense.
inline constexpr std::int64_t MAX_LENGTH_MS = 10LL * 24 * 3600 * 1000;

bool valid(const Position& p);

// The last 5 % of the length, or the last 30 s, whichever is larger.
bool played_to_end(const Position& p);

// "0:42", "59:59", "1:02:05": m:ss under an hour, h:mm:ss from an hour on.
std::string clock_text(std::int64_t ms);

// The path a file:// URL names, byte for byte: percent escapes decoded
// (bytes that are not UTF-8 included), the host empty or "localhost", no
// query or fragment. Nothing for any other URL, a malformed escape, a NUL
// (raw or encoded) or a relative path.
std::optional<std::string> file_url_path(std::string_view url);

using Map = std::unordered_map<std::string, Position>;  // by path key

// The exact bytes of the file.
std::string to_json(const Map& positions);
// False when the text cannot be used at all; dropped: something in it was
// left out (an entry of the wrong kind or out of range, another member).
bool parse(std::string_view text, Map& out, bool& dropped);

class Store {
public:
    explicit Store(std::string state_dir);

    const Map& all() const { return map_; }
    std::optional<Position> get(const std::string& key) const;
    // Whether some stored key ends in this file name: a cheap no for most files.
    bool holds_name(std::string_view name) const;
    // Both false when nothing changed (and nothing needs saving).
    bool set(const std::string& key, const Position& p);
    bool erase(const std::string& key);

    void load();
    // A save in two steps, so that the writing can be done on another
    // thread: the bytes taken now, then written (flushed and renamed) by
    // write(), which gives why it failed, if it did.
    struct Save {
        std::string dir, text;
        std::shared_ptr<std::atomic<bool>> keep_broken;  // the file to set aside first
    };
    Save prepare_save() const;
    static std::optional<std::string> write(const Save& save);
    // Both steps at once. False, with the reason kept, when the system refused a step.
    bool save();
    const std::optional<std::string>& last_save_error() const { return save_error_; }
    std::string file() const;

private:
    void count_name(const std::string& key, int by);

    std::string dir_;
    Map map_;
    std::unordered_map<std::string, int> names_;  // the file names of the keys, counted
    std::shared_ptr<std::atomic<bool>> keep_broken_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> save_error_;
};

}  // namespace positions
