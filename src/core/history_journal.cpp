/*
 * Turns changes of the watch history into checked text lines and back, and translates paths
 * between one computer's roots and the shared form. Journal bytes pass through the line reader,
 * which joins pieces into whole lines for the parser; a line that fails a test is counted and
 * dropped without stopping those after it. Writer and parser must agree byte for byte, since the
 * check covers the text itself. Only the line reader keeps state between calls.
 */
#include "history_journal.h"

#include <array>
#include <charconv>

namespace history {

namespace {

constexpr std::string_view MAGIC = "k1";
constexpr std::uint64_t MAX_WALL = (std::uint64_t{1} << 53);

constexpr std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> CRC_TABLE = crc_table();

std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data) c = CRC_TABLE[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// Leading zeros stay, so 0x2a becomes 0000002a; the parser counts on exactly eight digits.
void append_hex8(std::string& out, std::uint32_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) out += DIGITS[(v >> shift) & 0xFU];
}

// Leaves no raw tab or line end in the path, so splitting stays exact. The backslash needs
// escaping too: a name holding a backslash followed by t would otherwise come back with a tab.
void append_escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

bool unescape(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        switch (s[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

// Twenty digits are the most a 64-bit number takes. from_chars still refuses what does not fit the
// type, such as 4294967296 for the 32-bit counter.
template <typename T>
bool parse_decimal(std::string_view s, T& v) {
    // Digits only: no sign, no spaces, no leading zeros but for 0 itself.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

// format_line writes an id unescaped, so a line with an id outside this set could not be read
// back.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ID) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

// The order must match enum Op, because both directions convert by index. The words are stored in
// journals, so changing one makes older lines unreadable.
constexpr std::array<std::string_view, 7> OP_NAMES = {
    "watched", "unwatched", "play", "watching", "unwatching", "clear-recent", "clear-watching"};

std::optional<Op> op_of(std::string_view name) {
    for (std::size_t i = 0; i < OP_NAMES.size(); ++i)
        if (OP_NAMES[i] == name) return static_cast<Op>(i);
    return std::nullopt;
}

// A component that names a file or folder below where it is, and nothing more.
bool plain_component(std::string_view c) {
    return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
}

// Windows would read these as separators, drives or streams.
bool windows_special(std::string_view s) { return s.find_first_of("\\:") != std::string_view::npos; }

}  // namespace

std::string_view op_name(Op op) { return OP_NAMES[static_cast<std::size_t>(op)]; }

bool has_path(Op op) { return op != Op::clear_recent && op != Op::clear_watching; }

// Walks the components between slashes, so Films/a.mkv passes while /Films, Films/ and Films//a
// fail on an empty one. A backslash or colon passes here; to_local refuses those below the root
// for Windows.
bool valid_shared_path(std::string_view shared) {
    if (shared.empty()) return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = shared.find('/', from);
        if (!plain_component(shared.substr(from, slash == std::string_view::npos ? slash : slash - from)))
            return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

std::string format_line(const Entry& e) {
    std::string line;
    line.reserve(48 + e.clock.id.size() + e.path.size());
    line += MAGIC;
    line += '\t';
    line += std::to_string(e.clock.wall);
    line += '\t';
    line += std::to_string(e.clock.counter);
    line += '\t';
    line += e.clock.id;
    line += '\t';
    line += op_name(e.op);
    line += '\t';
    append_escaped(line, e.path);
    // Taken before the next tab is added: the parser cuts that tab and the eight digits off to
    // compute the same value.
    const std::uint32_t crc = crc32(line);
    line += '\t';
    append_hex8(line, crc);
    line += '\n';
    return line;
}

std::optional<Entry> parse_line(std::string_view line) {
    if (line.size() > MAX_LINE) return std::nullopt;
    std::array<std::string_view, 7> f;
    std::size_t from = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const std::size_t tab = line.find('\t', from);
        // The first six fields must end in a tab and the seventh must not, so a line with five or
        // seven tabs is refused.
        if ((tab == std::string_view::npos) != (i + 1 == f.size())) return std::nullopt;
        f[i] = line.substr(from, tab == std::string_view::npos ? tab : tab - from);
        from = tab + 1;
    }
    if (f[0] != MAGIC || f[6].size() != 8) return std::nullopt;
    std::string expected;
    // Nine is the tab plus eight digits; the six tabs found and the length just tested make the
    // line long enough. Comparing text means uppercase digits fail.
    append_hex8(expected, crc32(line.substr(0, line.size() - 9)));
    if (f[6] != expected) return std::nullopt;
    Entry e;
    const std::optional<Op> op = op_of(f[4]);
    if (!op || !parse_decimal(f[1], e.clock.wall) || e.clock.wall >= MAX_WALL ||
        !parse_decimal(f[2], e.clock.counter) || !valid_id(f[3]) || !unescape(f[5], e.path))
        return std::nullopt;
    e.op = *op;
    e.clock.id = f[3];
    // Cuts both ways: a clear carrying a path is refused like a play without one.
    if (has_path(e.op) ? !valid_shared_path(e.path) : !e.path.empty()) return std::nullopt;
    return e;
}

void LineReader::feed(std::string_view bytes, std::vector<Entry>& out) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (skipping_) return;
            // With 8000 bytes waiting and 300 more without a newline, 8300 exceeds 8192, so the
            // line is given up now and counted when its end arrives.
            if (partial_.size() + bytes.size() > MAX_LINE) {
                // Never a line we would take: skipped to its end, unkept.
                partial_.clear();
                skipping_ = true;
                return;
            }
            partial_.append(bytes);
            return;
        }
        const std::string_view piece = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        // The piece is only the tail of a skipped line and must not be parsed as a line of its
        // own.
        if (skipping_) {
            skipping_ = false;
            ++rejected_;
            continue;
        }
        std::optional<Entry> e;
        if (partial_.empty()) {
            e = parse_line(piece);
        } else if (partial_.size() + piece.size() <= MAX_LINE) {
            partial_.append(piece);
            e = parse_line(partial_);
        }
        partial_.clear();
        if (e)
            out.push_back(std::move(*e));
        else
            ++rejected_;
    }
}

// --- paths across computers

namespace {

// Empty means the root cannot take part, as its name would not survive as one component. Backslash
// and colon are refused in either style, since the name may be read on Windows.
std::string usable_name(std::string_view root, paths::Style style) {
    std::string name = paths::display_name(paths::lexical_normal(root, style), style);
    return plain_component(name) && name.find('/') == std::string::npos && !windows_special(name)
               ? name
               : std::string();
}

}  // namespace

bool same_root_name(std::string_view root, std::string_view name, paths::Style style) {
    const std::string own = usable_name(root, style);
    if (own.empty()) return false;
    return style == paths::Style::Windows ? paths::fold_case(own) == paths::fold_case(name) : own == name;
}

std::optional<std::string> to_shared(const std::vector<std::string>& roots, std::string_view path,
                                     paths::Style style) {
    if (!paths::is_absolute(path, style)) return std::nullopt;
    const char sep = paths::separator(style);
    const std::string key = paths::path_key(path, style, {});
    const std::string* best = nullptr;
    std::size_t best_len = 0;
    for (const std::string& r : roots) {
        if (!paths::is_absolute(r, style)) continue;
        const std::string rk = paths::path_key(r, style, {});
        // Keeps the longest matching root key, so a root nested in another wins; of roots with
        // equal keys the last is taken.
        if (rk.size() < best_len || key.size() < rk.size() || key.compare(0, rk.size(), rk) != 0) continue;
        // A matching prefix must end at a separator: /media2/a starts with /media but is not below
        // it.
        if (key.size() != rk.size() && key[rk.size()] != sep) continue;
        best = &r;
        best_len = rk.size();
    }
    if (best == nullptr) return std::nullopt;
    std::string shared = usable_name(*best, style);
    if (shared.empty()) return std::nullopt;
    // Below the root as written, case kept, where folding kept the lengths.
    const std::string form = paths::absolute_form(path, style, {});
    // best_len was measured on the key, so it may index the written form only when both have the
    // same length; otherwise the key is used and its folded case goes out.
    const std::string& source = form.size() == key.size() ? form : key;
    if (source.size() > best_len) {
        std::string below = source.substr(best_len + 1);
        if (style == paths::Style::Windows)
            for (char& c : below)
                if (c == '\\') c = '/';
        shared += '/';
        shared += below;
    }
    if (!valid_shared_path(shared)) return std::nullopt;
    return shared;
}

std::string_view root_name(std::string_view shared) { return shared.substr(0, shared.find('/')); }

std::vector<std::string> to_local(const std::vector<std::string>& roots, std::string_view shared,
                                  paths::Style style) {
    std::vector<std::string> out;
    if (!valid_shared_path(shared)) return out;
    const std::string_view name = root_name(shared);
    std::string below;
    if (name.size() < shared.size()) {
        below = shared.substr(name.size() + 1);
        // Must run before the slashes are turned: afterwards each good separator would look like a
        // forbidden backslash.
        if (style == paths::Style::Windows && windows_special(below)) return out;
        if (style == paths::Style::Windows)
            for (char& c : below)
                if (c == '/') c = '\\';
    }
    std::vector<std::string> keys;
    for (const std::string& r : roots) {
        if (!paths::is_absolute(r, style) || !same_root_name(r, name, style)) continue;
        std::string local = paths::absolute_form(r, style, {});
        if (!below.empty()) local = paths::join(local, below, style);
        // Two spellings of one root give the same key, and then only the first path is returned.
        std::string key = paths::path_key(local, style, {});
        bool seen = false;
        for (const std::string& k : keys) seen = seen || k == key;
        if (seen) continue;
        keys.push_back(std::move(key));
        out.push_back(std::move(local));
    }
    return out;
}

}  // namespace history
