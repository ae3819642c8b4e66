// The state file's own JSON reader and writer. The writer is byte-exact
// (pure ASCII, lower-case \u escapes); both carry bytes that are not UTF-8
// as lone low surrogates \udc80..\udcff, so such file names survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state_watched.h"

namespace state::json {

// Appends bytes as a quoted JSON string; append_escaped without the quotes.
void append_string(std::string& out, std::string_view bytes);
void append_escaped(std::string& out, std::string_view bytes);

bool valid_utf8(std::string_view text);

// Byte offsets into the text: from the first name of `watched` to the end
// of its last name, quotes excluded.
struct WatchedSpan {
    std::size_t from = 0, to = 0;
};

// The six fields as read, before they become the store's.
struct StateData {
    // Names with a truthy value, document order, no repeats. Names written
    // without escapes stay in the text they were read from (the map's base).
    WatchedMap watched;
    std::vector<std::string> recent;
    std::vector<std::string> roots;
    std::string theme = "light";
    std::string vlc_path;
    std::vector<std::string> watching;
    // Something in the text that the fields do not keep: a member of another
    // name, a repeated member, one of the wrong kind, an element that is not
    // a string, a theme other than "light" and "dark". Falsy or repeated
    // members of `watched` only say "not watched" and count for nothing.
    bool dropped = false;
    // Set when the members of `watched` are laid out exactly as the writer
    // lays them out: the text there is what a save would write again.
    std::optional<WatchedSpan> watched_span;
};

// False when the text cannot be used at all: a byte-order mark, invalid
// UTF-8, invalid JSON, or a top level that is not an object. Never recurses,
// so any nesting depth is safe. newline: the line ending the writer uses,
// for watched_span.
bool parse_state(SharedText text, StateData& out, std::string_view newline = "\n");
bool parse_state(std::string_view text, StateData& out, std::string_view newline = "\n");
// The text as a parse would keep it.
SharedText share(std::string_view text);

// One entry of the positions file as written: its key and its two counts.
struct PositionEntry {
    std::string key;
    std::int64_t at = 0, of = 0;
};
// {"positions": {KEY: {"at": N, "of": N}, ...}}, in document order. False
// when the text cannot be used at all (the same rules as parse_state);
// dropped: a member or an entry of another shape was left out.
bool parse_positions(std::string_view text, std::vector<PositionEntry>& out, bool& dropped);

}  // namespace state::json
