// The watch history shared between computers through a folder that a sync
// engine keeps: one journal per computer, a line per change, each change
// stamped by a hybrid logical clock. Lines name videos and folders by their
// library root's name and the path below it, so that computers whose roots
// sit in different places still meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace history {

// Wall time in milliseconds since the epoch, a counter for changes within
// one millisecond (or after a clock seen from elsewhere), and the computer
// that made the change. Ordered in that order.
struct Clock {
    std::uint64_t wall = 0;
    std::uint32_t counter = 0;
    std::string id;
    auto operator<=>(const Clock&) const = default;
    bool operator==(const Clock&) const = default;
};

enum class Op : std::uint8_t { watched, unwatched, play, watching, unwatching, clear_recent, clear_watching };
std::string_view op_name(Op op);
// Whether the change names a path (the two clears do not).
bool has_path(Op op);

struct Entry {
    Clock clock;
    Op op = Op::watched;
    std::string path;  // "{root name}/{below}", '/'-separated; empty for a clear
    bool operator==(const Entry&) const = default;
};

// A line longer than this is never taken, and a partial one longer than
// this is not kept waiting.
inline constexpr std::size_t MAX_LINE = 8192;
// Computer ids: letters, digits, '-' and '_'.
inline constexpr std::size_t MAX_ID = 64;

// One line, with its trailing "\n":
//   k1 TAB wall TAB counter TAB id TAB op TAB path TAB crc
// where path escapes '\\', tab, CR and LF as \\ \t \r \n, and crc is the
// CRC-32 of everything before its tab, in 8 lowercase hex digits.
std::string format_line(const Entry& e);
// A line without its "\n"; nothing when it is malformed, fails its check,
// or names a path that is not a plain relative one under a root's name.
std::optional<Entry> parse_line(std::string_view line);

// Whether a shared path is a root's name and plain components below it:
// not empty, no empty, "." or ".." component, no NUL, nothing absolute.
bool valid_shared_path(std::string_view shared);

// Takes a journal's bytes as they arrive, in any pieces, and gives the
// entries of the complete lines that pass their check. A line still being
// written waits for its end; one that grows past MAX_LINE is skipped to its end.
class LineReader {
public:
    void feed(std::string_view bytes, std::vector<Entry>& out);
    // Complete lines that were not taken (malformed, failed check, huge).
    std::size_t rejected() const { return rejected_; }
    std::size_t waiting() const { return partial_.size(); }

private:
    std::string partial_;
    bool skipping_ = false;
    std::size_t rejected_ = 0;
};

// --- paths across computers

// The shared form of a path or path key: the name of the innermost root
// that holds it, and the path below with '/' separators. Nothing when no
// root holds it, or when the root has no usable name.
std::optional<std::string> to_shared(const std::vector<std::string>& roots, std::string_view path,
                                     paths::Style style);
// The root's name of a shared path (its first component).
std::string_view root_name(std::string_view shared);
// The local paths a shared path names: one under each root of that name
// (without regard to case on Windows), in the order of the roots.
std::vector<std::string> to_local(const std::vector<std::string>& roots, std::string_view shared,
                                  paths::Style style);
// Whether a root's name is the given one, by the style's rules.
bool same_root_name(std::string_view root, std::string_view name, paths::Style style);

}  // namespace history
