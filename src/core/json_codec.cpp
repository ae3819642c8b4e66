#include "json_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "paths.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace state::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u(std::string& out, std::uint32_t unit) {
    const char esc[6] = {
        '\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(esc, 6);
}

// Printable ASCII other than '"' and '\\' is copied as it stands.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Eight bytes at once: none is a control, DEL, non-ASCII, '"' or '\\'.
bool plain8(const unsigned char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    const std::uint64_t del_or_high = ((x & ~highs) + ones) | x;  // top bit set from 0x7F up
    return ((below_space | (del_or_high & highs) | zero_byte(x ^ (ones * '"')) |
             zero_byte(x ^ (ones * '\\'))) == 0);
}

#ifdef __SSE2__
// Sixteen at once. Signed bytes: everything from 0x80 up is negative, so
// "below the space" also catches the non-ASCII bytes.
bool plain16(const unsigned char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i bad = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(bad) == 0;
}
#endif

// The first byte at or after p that ends a run of string content as it
// stands: a quote, a backslash or a control character.
const unsigned char* string_run_end(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)),
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        if (const int m = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
}

// The first byte at or after p that the writer would not copy as it stands.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
    while (end - p >= 16 && plain16(p)) p += 16;
#endif
    while (end - p >= 8 && plain8(p)) p += 8;
    while (p < end && plain(*p)) ++p;
    return p;
}

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), 0 if none.
std::size_t utf8_at(const unsigned char* s, std::size_t n, std::size_t i, std::uint32_t& cp) {
    const unsigned char c = s[i];
    std::size_t len;
    std::uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (n - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A cursor over the whole text; every routine returns false on invalid JSON.
class Reader {
public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool at_end() const { return p_ == end_; }
    const unsigned char* pos() const { return p_; }
    const unsigned char* end() const { return end_; }
    void skip_to(const unsigned char* p) { p_ = p; }
    bool peek(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }

    // A string at the cursor; decoded into out unless out is null.
    // nonempty tells whether it holds any character.
    bool string(std::string* out, bool& nonempty) {
        if (!eat('"')) return false;
        const unsigned char* start = p_;
        for (;;) {
            const unsigned char* run = p_;
            p_ = string_run_end(p_, end_);
            if (out) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || *p_ < 0x20) return false;
            if (*p_ == '"') {
                nonempty = p_ != start;
                ++p_;
                return true;
            }
            ++p_;  // the backslash
            if (p_ == end_) return false;
            const unsigned char e = *p_++;
            char simple = 0;
            switch (e) {
                case '"':
                    simple = '"';
                    break;
                case '\\':
                    simple = '\\';
                    break;
                case '/':
                    simple = '/';
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                case 'u':
                    break;
                default:
                    return false;
            }
            if (simple) {
                if (out) *out += simple;
                continue;
            }
            std::uint32_t unit;
            if (!hex4(unit)) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low;
                if (!(eat('\\') && eat('u') && hex4(low)) || low < 0xDC00 || low > 0xDFFF) return false;
                if (out) paths::append_utf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // A lone low surrogate carries one byte that was not UTF-8,
                // 0x80 to 0xFF; any other stands for nothing.
                if (unit < 0xDC80 || unit > 0xDCFF) return false;
                if (out) *out += static_cast<char>(unit - 0xDC00);
            } else if (out) {
                paths::append_utf8(*out, unit);
            }
        }
    }

    // A number at the cursor; nonzero is decided from the digits alone, so
    // 1e400 counts as non-zero like any other non-zero number.
    bool number(bool& nonzero) {
        nonzero = false;
        eat('-');
        if (eat('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            nonzero = true;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        if (eat('.')) {
            if (!digits(&nonzero)) return false;
        }
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits(nullptr)) return false;
        }
        return true;
    }

    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Skips one value of any kind and depth; truthy as the load rules count it.
    bool skip_value(bool& truthy) {
        ws();
        if (!peek('[') && !peek('{')) return scalar(truthy);
        std::string closers;  // the open containers, innermost last
        truthy = false;
        bool want_value = true;
        for (;;) {
            if (want_value) {
                ws();
                if (peek('[') || peek('{')) {
                    const char close = *p_++ == '[' ? ']' : '}';
                    closers += close;
                    ws();
                    if (eat(close)) {
                        closers.pop_back();
                        want_value = false;
                    } else {
                        if (closers.size() == 1) truthy = true;
                        if (close == '}' && !key()) return false;
                    }
                } else {
                    bool unused;
                    if (!scalar(unused)) return false;
                    want_value = false;
                }
                continue;
            }
            if (closers.empty()) return true;
            ws();
            if (eat(',')) {
                if (closers.back() == '}' && !key()) return false;
                want_value = true;
            } else if (eat(closers.back())) {
                closers.pop_back();
            } else {
                return false;
            }
        }
    }

private:
    bool scalar(bool& truthy) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
                return string(nullptr, truthy);
            case 't':
                truthy = true;
                return literal("true");
            case 'f':
                truthy = false;
                return literal("false");
            case 'n':
                truthy = false;
                return literal("null");
            default:
                return number(truthy);
        }
    }

    // An object member's name and colon, skipped.
    bool key() {
        ws();
        bool unused;
        if (!string(nullptr, unused)) return false;
        ws();
        return eat(':');
    }

    bool digits(bool* nonzero) {
        const unsigned char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            if (nonzero && *p_ != '0') *nonzero = true;
            ++p_;
        }
        return p_ != start;
    }

    bool hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *p_++;
            std::uint32_t d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            v = (v << 4) | d;
        }
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

// The value of a list member: its string elements in order; another kind of
// value gives the empty list. dropped: something was left out.
bool read_string_list(Reader& r, std::vector<std::string>& out, bool& dropped) {
    out.clear();
    r.ws();
    if (!r.peek('[')) {
        dropped = true;
        bool unused;
        return r.skip_value(unused);
    }
    r.eat('[');
    r.ws();
    if (r.eat(']')) return true;
    for (;;) {
        r.ws();
        if (r.peek('"')) {
            std::string s;
            bool unused;
            if (!r.string(&s, unused)) return false;
            out.push_back(std::move(s));
        } else {
            dropped = true;
            bool unused;
            if (!r.skip_value(unused)) return false;
        }
        r.ws();
        if (r.eat(']')) return true;
        if (!r.eat(',')) return false;
    }
}

// Whether bytes are exactly what append_escaped writes for the decoded name.
bool written_as_ours(std::string_view raw, const std::string& name) {
    if (raw.size() == name.size()) {
        // No escape: the writer copies a name as it stands only when it is
        // printable ASCII throughout (raw control characters never parse).
        for (unsigned char c : raw)
            if (c >= 0x7F) return false;
        return true;
    }
    std::string ours;
    append_escaped(ours, name);
    return ours == raw;
}

// Where one member of "watched" lies and what it held.
struct WatchedMember {
    std::size_t name_at = 0, name_end = 0;  // the name's bytes, quotes excluded
    bool in_text = false;                   // the name is its own bytes (else decoded)
    std::string decoded;
    bool truthy = false;
    bool as_written = false;  // the name's bytes are what the writer writes for it
};

// One member: its name (left in the text when it is printable ASCII without
// escapes, the common case; decoded otherwise), then its value.
bool read_watched_member(Reader& r, std::string_view text, WatchedMember& m) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    r.ws();
    if (!r.peek('"')) return false;
    const unsigned char* name = r.pos() + 1;
    const unsigned char* stop = plain_run_end(name, r.end());
    m.name_at = static_cast<std::size_t>(name - base);
    m.in_text = stop < r.end() && *stop == '"';
    if (m.in_text) {
        m.name_end = static_cast<std::size_t>(stop - base);
        r.skip_to(stop + 1);
        m.as_written = true;
    } else {
        m.decoded.clear();
        bool unused;
        if (!r.string(&m.decoded, unused)) return false;
        m.name_end = static_cast<std::size_t>(r.pos() - base) - 1;
        m.as_written = written_as_ours(text.substr(m.name_at, m.name_end - m.name_at), m.decoded);
    }
    r.ws();
    if (!r.eat(':')) return false;
    r.ws();
    if (r.literal("true")) {
        m.truthy = true;
        return true;
    }
    return r.skip_value(m.truthy);
}

// Names of "watched" on their way into the map, a few at a time so that
// their lookups overlap. Keeps which slots hold a falsy value last.
class WatchedSink {
public:
    explicit WatchedSink(WatchedMap& map) : map_(map) {}
    void add(const WatchedMember& m) {
        if (!m.in_text) {
            flush();
            bool fresh = false;
            const std::size_t slot = map_.insert_slot(m.decoded, fresh);
            note(slot, fresh, m.truthy);
            return;
        }
        keys_[pending_] = {m.name_at, m.name_end - m.name_at};
        truthy_[pending_] = m.truthy;
        if (++pending_ == BATCH) flush();
    }
    void flush() {
        map_.insert_base_all(keys_, pending_, slots_, fresh_);
        for (std::size_t i = 0; i < pending_; ++i) note(slots_[i], fresh_[i], truthy_[i]);
        pending_ = 0;
    }
    // No name met twice.
    bool all_fresh() const { return all_fresh_; }
    const std::vector<bool>& falsy() const { return falsy_; }

private:
    void note(std::size_t slot, bool fresh, bool truthy) {
        all_fresh_ = all_fresh_ && fresh;
        if (!truthy) {
            if (falsy_.size() <= slot) falsy_.resize(slot + 1);
            falsy_[slot] = true;
        } else if (slot < falsy_.size()) {
            falsy_[slot] = false;
        }
    }

    static constexpr std::size_t BATCH = 32;
    WatchedMap& map_;
    WatchedMap::BaseKey keys_[BATCH];
    bool truthy_[BATCH] = {};
    std::size_t slots_[BATCH] = {};
    bool fresh_[BATCH] = {};
    std::size_t pending_ = 0;
    bool all_fresh_ = true;
    std::vector<bool> falsy_;  // by slot: the last value was falsy
};

// The value of "watched": names whose value is truthy, into map. A repeated
// name keeps its first place and its last value, as a JSON object's member
// would. text: the map's base. span: where the members lie, when they are
// laid out exactly as the writer lays them out with `newline` (each name as
// it escapes it, each value the literal true, no repeats); otherwise empty.
bool read_watched(Reader& r, WatchedMap& map, bool& dropped, std::string_view text, std::string_view newline,
                  std::optional<WatchedSpan>& span) {
    if (!map.empty()) map.drop_keys();  // a repeated "watched": the last one counts
    span.reset();
    r.ws();
    if (!r.peek('{')) {
        dropped = true;
        bool unused;
        return r.skip_value(unused);
    }
    const auto at = [&](const unsigned char* p) {
        return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
    };
    const std::size_t open = at(r.pos());
    r.eat('{');
    r.ws();
    if (r.eat('}')) return true;
    // The writer's separators: before the first name, between two members,
    // after the last value.
    const std::string before = std::string("{").append(newline).append("    \"");
    const std::string between = std::string("\": true,").append(newline).append("    \"");
    const std::string after = std::string("\": true").append(newline).append("  }");
    bool ours = true;
    std::size_t first = 0, last_end = 0;
    WatchedSink sink(map);
    WatchedMember m;
    for (bool start = true;; start = false) {
        if (!read_watched_member(r, text, m)) return false;
        if (ours) {
            const std::size_t from = start ? open : last_end;
            ours = m.as_written && text.substr(from, m.name_at - from) == (start ? before : between);
        }
        if (start) first = m.name_at;
        last_end = m.name_end;
        sink.add(m);
        r.ws();
        if (r.eat('}')) break;
        if (!r.eat(',')) return false;
    }
    sink.flush();
    map.erase_slots(sink.falsy());
    if (ours && sink.all_fresh() && text.substr(last_end, at(r.pos()) - last_end) == after)
        span = WatchedSpan{first, last_end};
    return true;
}

// A text member: the string, or nothing when the value is of another kind.
bool read_text(Reader& r, std::string& out, bool& is_string) {
    r.ws();
    is_string = r.peek('"');
    out.clear();
    bool unused;
    if (is_string) return r.string(&out, unused);
    return r.skip_value(unused);
}

}  // namespace

void append_string(std::string& out, std::string_view bytes) {
    out += '"';
    append_escaped(out, bytes);
    out += '"';
}

void append_escaped(std::string& out, std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
#ifdef __SSE2__
        while (n - run >= 16 && plain16(s + run)) run += 16;
#endif
        while (n - run >= 8 && plain8(s + run)) run += 8;
        while (run < n && plain(s[run])) ++run;
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    append_u(out, c);
                    break;  // other controls and DEL
            }
            ++i;
            continue;
        }
        std::uint32_t cp;
        const std::size_t len = utf8_at(s, n, i, cp);
        if (len == 0) {
            append_u(out, 0xDC00u + c);  // a byte that is not UTF-8
            ++i;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u(out, 0xD800u + (cp >> 10));
            append_u(out, 0xDC00u + (cp & 0x3FF));
            i += len;
        } else {
            append_u(out, cp);
            i += len;
        }
    }
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
#ifdef __SSE2__
        // Sixty-four, then eight ASCII bytes at a time: the bulk of any state file.
        while (n - i >= 64) {
            const auto* v = reinterpret_cast<const __m128i*>(s + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                             _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
        if (i == n) break;
#endif
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        const std::size_t len = utf8_at(s, n, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// Lines in the text, sixteen bytes at a time where that is possible.
std::size_t count_lines(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::size_t n = 0;
#ifdef __SSE2__
    // Per byte lane a count that is summed up before it can wrap.
    while (end - p >= 16) {
        __m128i lanes = _mm_setzero_si128();
        for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; p < end; ++p) n += *p == '\n';
    return n;
}

bool parse_fields(std::string_view text, StateData& out, std::string_view newline) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return false;
    if (!valid_utf8(text)) return false;
    Reader r(text);
    r.ws();
    if (!r.eat('{')) return false;
    r.ws();
    unsigned seen = 0;  // which of the six were met, one bit each
    if (!r.eat('}')) {
        for (;;) {
            r.ws();
            std::string name;
            bool unused;
            if (!r.string(&name, unused)) return false;
            r.ws();
            if (!r.eat(':')) return false;
            // A repeated member replaces what an earlier one gave.
            bool ok;
            unsigned member = 0;
            if (name == "watched") {
                member = 1;
                ok = read_watched(r, out.watched, out.dropped, text, newline, out.watched_span);
                out.watched.fit();
            } else if (name == "recent") {
                member = 2;
                ok = read_string_list(r, out.recent, out.dropped);
            } else if (name == "roots") {
                member = 4;
                ok = read_string_list(r, out.roots, out.dropped);
            } else if (name == "watching") {
                member = 8;
                ok = read_string_list(r, out.watching, out.dropped);
            } else if (name == "theme") {
                member = 16;
                std::string t;
                bool is_string;
                ok = read_text(r, t, is_string);
                out.theme = is_string && t == "dark" ? "dark" : "light";
                if (!is_string || (t != "dark" && t != "light")) out.dropped = true;
            } else if (name == "vlc_path") {
                member = 32;
                bool is_string;
                ok = read_text(r, out.vlc_path, is_string);
                if (!is_string) out.dropped = true;
            } else {
                out.dropped = true;
                ok = r.skip_value(unused);
            }
            if ((seen & member) != 0) out.dropped = true;
            seen |= member;
            if (!ok) return false;
            r.ws();
            if (r.eat('}')) break;
            if (!r.eat(',')) return false;
        }
    }
    r.ws();
    return r.at_end();
}

}  // namespace

SharedText share(std::string_view text) {
    std::shared_ptr<char[]> bytes(new char[text.size()]);
    if (!text.empty()) std::memcpy(bytes.get(), text.data(), text.size());
    return {std::move(bytes), text.size()};
}

bool parse_state(std::string_view text, StateData& out, std::string_view newline) {
    return parse_state(share(text), out, newline);
}

bool parse_state(SharedText text, StateData& out, std::string_view newline) {
    out = StateData{};
    // Held here too: a squeeze while reading may let the map drop its base.
    const SharedText held = text;
    out.watched.adopt_base(std::move(text));
    const std::string_view bytes = held.view();
    // A state file holds a watched file a line, each line some 32 bytes at
    // least: room for them at once spares rebuilding the table as it fills.
    out.watched.reserve(std::min(count_lines(bytes), bytes.size() / 32));
    if (!parse_fields(bytes, out, newline)) {
        out = StateData{};
        return false;
    }
    // Nothing in the text is kept when no key lies in it.
    if (out.watched.empty()) out.watched.clear();
    return true;
}

}  // namespace state::json

// ---- positions.json

namespace state::json {

namespace {

// An integer member value of up to 15 digits (no sign, fraction or
// exponent); any other value is skipped. false on invalid JSON.
bool read_count(Reader& r, std::optional<std::int64_t>& out) {
    r.ws();
    out.reset();
    const unsigned char* start = r.pos();
    if (!(r.peek('-') || (start < r.end() && *start >= '0' && *start <= '9'))) {
        bool unused;
        return r.skip_value(unused);
    }
    bool nonzero;
    if (!r.number(nonzero)) return false;
    const std::size_t n = static_cast<std::size_t>(r.pos() - start);
    if (n > 15) return true;
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (start[i] < '0' || start[i] > '9') return true;
        v = v * 10 + (start[i] - '0');
    }
    out = v;
    return true;
}

// One entry's value: {"at": N, "of": N}, each once; ok false on invalid JSON.
bool read_entry(Reader& r, PositionEntry& e, bool& usable) {
    r.ws();
    usable = false;
    if (!r.peek('{')) {
        bool unused;
        return r.skip_value(unused);
    }
    r.eat('{');
    std::optional<std::int64_t> at, of;
    bool extra = false;
    r.ws();
    if (!r.eat('}')) {
        for (;;) {
            r.ws();
            std::string name;
            bool unused;
            if (!r.string(&name, unused)) return false;
            r.ws();
            if (!r.eat(':')) return false;
            std::optional<std::int64_t> v;
            if (name == "at" || name == "of") {
                if (!read_count(r, v)) return false;
                std::optional<std::int64_t>& slot = name == "at" ? at : of;
                if (slot || !v) extra = true;
                slot = v;
            } else {
                extra = true;
                if (!r.skip_value(unused)) return false;
            }
            r.ws();
            if (r.eat('}')) break;
            if (!r.eat(',')) return false;
        }
    }
    if (!at || !of || extra) return true;
    e.at = *at;
    e.of = *of;
    usable = true;
    return true;
}

bool parse_positions_fields(std::string_view text, std::vector<PositionEntry>& out, bool& dropped) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return false;
    if (!valid_utf8(text)) return false;
    Reader r(text);
    r.ws();
    if (!r.eat('{')) return false;
    r.ws();
    bool seen = false;
    if (!r.eat('}')) {
        for (;;) {
            r.ws();
            std::string name;
            bool unused;
            if (!r.string(&name, unused)) return false;
            r.ws();
            if (!r.eat(':')) return false;
            r.ws();
            if (name != "positions" || seen || !r.peek('{')) {
                dropped = true;
                if (!r.skip_value(unused)) return false;
            } else {
                seen = true;
                r.eat('{');
                r.ws();
                if (!r.eat('}')) {
                    for (;;) {
                        r.ws();
                        PositionEntry e;
                        if (!r.string(&e.key, unused)) return false;
                        r.ws();
                        if (!r.eat(':')) return false;
                        bool usable;
                        if (!read_entry(r, e, usable)) return false;
                        if (usable)
                            out.push_back(std::move(e));
                        else
                            dropped = true;
                        r.ws();
                        if (r.eat('}')) break;
                        if (!r.eat(',')) return false;
                    }
                }
            }
            r.ws();
            if (r.eat('}')) break;
            if (!r.eat(',')) return false;
        }
    }
    r.ws();
    return r.at_end();
}

}  // namespace

bool parse_positions(std::string_view text, std::vector<PositionEntry>& out, bool& dropped) {
    out.clear();
    dropped = false;
    if (parse_positions_fields(text, out, dropped)) return true;
    out.clear();
    return false;
}

}  // namespace state::json
