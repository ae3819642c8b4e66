// Path rules for both styles; see paths.h.
#include "paths.h"

#include <algorithm>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace paths {

namespace {

// Simple lower-case mapping of every upper-case code point (Unicode 14),
// as runs: code points first..last in steps of stride map to cp + delta.
struct CaseRun {
    // The table is searched by this field, so runs stand in ascending order of first and must not
    // overlap.
    std::uint32_t first;
    std::uint32_t last;
    // Signed, because some lower-case forms lie below their capital: 0x0178 with delta -121 gives
    // 0x00FF.
    std::int32_t delta;
    // A stride of 2 fits blocks where capitals and small letters alternate, so 0x0100 is mapped
    // and 0x0101 is passed over. It is used as a divisor and must never be zero.
    std::uint8_t stride;
};

constexpr CaseRun CASE_RUNS[] = {
    {0x0041, 0x005A, 32, 1},     {0x00C0, 0x00D6, 32, 1},     {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},      {0x0130, 0x0130, -199, 1},   {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x0181, 0x0181, 210, 1},    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},     {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},      {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},      {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},   {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},     {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},     {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},     {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D8, 0x03EE, 1, 2},      {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},     {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},      {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},      {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},   {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},   {0x1E900, 0x1E921, 34, 1},
};

// Binary search for the one run that could hold cp. upper_bound finds the first run that starts
// after cp, so the run just before it is the only candidate. A code point outside the runs comes
// back unchanged, which fold_case uses to tell that nothing needs rewriting.
std::uint32_t lower_code_point(std::uint32_t cp) {
    const CaseRun* end = std::end(CASE_RUNS);
    const CaseRun* it = std::upper_bound(std::begin(CASE_RUNS), end, cp,
                                         [](std::uint32_t c, const CaseRun& r) { return c < r.first; });
    // cp lies below the first run, so there is no earlier entry to step back to.
    if (it == std::begin(CASE_RUNS)) return cp;
    --it;
    // The candidate may end before cp, or cp may fall between strides: 0x0101 - 0x0100 = 1, and 1
    // % 2 is not 0, so 0x0101 stays as it is.
    if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
    // The sum is done in signed 64 bits so that a negative delta works: 0x212A (8490) - 8383 =
    // 107, which is 'k'.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range tests below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    std::uint32_t min;
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        // min is the smallest code point that really needs this length; the final check uses it to
        // refuse overlong encodings.
        n = 2, cp = c & 0x1Fu, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0Fu, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 84 AA goes 0x2, 0x84, 0x212A.
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
    }
    // Refuses overlong forms, values past the Unicode limit and surrogates. By now cp has been
    // written even on failure, so callers may use it only when the result is not 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The start of a path: a drive ("C:", "\\srv\share" or nothing), whether a
// root separator follows it, and where the components begin.
struct Prefix {
    // A view into the parsed string, so a Prefix must not outlive that string.
    std::string_view drive;
    bool unc = false;
    bool root = false;
    std::size_t rest = 0;
};

// Splits off the part of a path that ".." must not climb over. On Windows, "C:\x" gives drive
// "C:", root set and rest 3, while "C:x" gives the same drive without root and rest 2. For Posix
// the drive stays empty.
Prefix parse_prefix(std::string_view p, Style s) {
    Prefix pr;
    if (s == Style::Posix) {
        pr.root = !p.empty() && p[0] == '/';
        pr.rest = pr.root ? 1 : 0;
        return pr;
    }
    // This test comes before the single-separator case at the end, which would otherwise take a
    // share path for a plain rooted one.
    if (p.size() >= 2 && is_separator(p[0], s) && is_separator(p[1], s)) {
        // \\server\share: the share root is the root of everything below it.
        std::size_t i = 2;
        while (i < p.size() && !is_separator(p[i], s)) ++i;
        if (i < p.size()) ++i;
        while (i < p.size() && !is_separator(p[i], s)) ++i;
        pr.drive = p.substr(0, i);
        pr.unc = true;
        pr.root = true;
        // rest points at the separator after the share, not past it; for_each_component skips
        // leading separators, so this makes no difference to the components.
        pr.rest = i;
        return pr;
    }
    if (p.size() >= 2 && p[1] == ':' && ascii_letter(p[0])) {
        pr.drive = p.substr(0, 2);
        pr.root = p.size() >= 3 && is_separator(p[2], s);
        pr.rest = pr.root ? 3 : 2;
        return pr;
    }
    // A rooted path without a drive, such as "\x"; is_absolute does not count it as absolute.
    pr.root = !p.empty() && is_separator(p[0], s);
    pr.rest = pr.root ? 1 : 0;
    return pr;
}

// Compares drives or share names byte by byte, ignoring ASCII case and the kind of slash, so
// "//Srv/Share" matches "\\srv\share". Two empty drives are equal.
bool same_drive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
        if (x == '/') x = '\\';
        if (y == '/') y = '\\';
        if (x != y) return false;
    }
    return true;
}

// Components of p after its prefix, without empty ones.
template <typename F>
void for_each_component(std::string_view p, std::size_t from, Style s, F&& f) {
    std::size_t i = from;
    while (i < p.size()) {
        while (i < p.size() && is_separator(p[i], s)) ++i;
        // The component is the range from i to j. It is empty only when the path ends in
        // separators, and then f is not called. The views handed to f point into p.
        std::size_t j = i;
        while (j < p.size() && !is_separator(p[j], s)) ++j;
        if (j > i) f(p.substr(i, j - i));
        i = j;
    }
}

// Resolves "." and ".." by using parts as a stack. For an unrooted "../a/../../b" the second ".."
// removes "a", the third finds only ".." on top and is kept, and the result is "..", "..", "b".
std::vector<std::string_view> normal_components(std::string_view p, std::size_t from, bool rooted, Style s) {
    std::vector<std::string_view> parts;
    for_each_component(p, from, s, [&](std::string_view c) {
        if (c == ".") return;
        if (c == "..") {
            // A ".." already on the stack stands for an unknown parent and cannot be cancelled by
            // another one.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(c);
            }
            return;
        }
        parts.push_back(c);
    });
    return parts;
}

bool fold_equal(std::string_view a, std::string_view b) {
    // Identical bytes are the cheap case and avoid building two folded strings. Different sizes
    // prove nothing, since folding can change the byte length: 0x212A takes three bytes and folds
    // to the single byte 'k'.
    if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return true;
    return fold_case(a) == fold_case(b);
}

}  // namespace

// Encodes by size class, leading byte first, so 0xE9 becomes C3 A9. The value is not checked: the
// caller must pass a code point no higher than 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char separator(Style s) { return s == Style::Windows ? '\\' : '/'; }

// Under Posix rules a backslash is an ordinary character of a name.
bool is_separator(char c, Style s) { return c == '/' || (s == Style::Windows && c == '\\'); }

// On Windows both a drive and a root are needed: "C:x" and "\x" still depend on the working
// directory.
bool is_absolute(std::string_view p, Style s) {
    const Prefix pr = parse_prefix(p, s);
    if (s == Style::Posix) return pr.root;
    return pr.unc || (!pr.drive.empty() && pr.root);
}

// Works on the text alone and never asks the file system, so "a/link/.." becomes "a" even where
// link is a symbolic link.
std::string lexical_normal(std::string_view p, Style s) {
    if (p.empty()) return ".";
    const Prefix pr = parse_prefix(p, s);
    const char sep = separator(s);
    std::string out;
    out.reserve(p.size());
    // A share name carries separators of its own, which are brought to the style's separator here;
    // letter case is kept.
    for (char c : pr.drive) out += is_separator(c, s) ? sep : c;
    // A share always counts as rooted, so "\\srv\share" comes out with a separator at its end.
    if (pr.root) out += sep;
    const auto parts = normal_components(p, pr.rest, pr.root, s);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out.append(parts[i]);
    }
    // Components can cancel out completely, as in "a/..", and an empty string would not name the
    // current directory.
    if (out.empty()) out = ".";
    return out;
}

// Builds one full path by joining text and leaves the cleaning to lexical_normal. The result is
// absolute only if cwd is; with an empty cwd a plain relative path stays relative.
std::string absolute_form(std::string_view p, Style s, std::string_view cwd) {
    const char sep = separator(s);
    if (is_absolute(p, s)) return lexical_normal(p, s);
    std::string full;
    if (s == Style::Windows) {
        const Prefix pr = parse_prefix(p, s);
        const Prefix cw = parse_prefix(cwd, s);
        if (pr.drive.empty() && pr.root) {
            // "\x": the root of the working directory's drive.
            full.assign(cw.drive);
            full.append(p);
            return lexical_normal(full, s);
        }
        if (!pr.drive.empty()) {
            // "C:x": against the working directory when it is on that drive,
            // else against the drive's root.
            if (same_drive(pr.drive, cw.drive)) {
                full.assign(cwd);
            } else {
                full.assign(pr.drive);
            }
            // cwd may already end in a separator; the doubled one disappears because normalising
            // drops empty components.
            full += sep;
            // The drive here is two characters long, since a share path has already returned as
            // absolute. With cwd "C:\w", "C:x" becomes "C:\w\x"; "D:x" becomes "D:\x".
            full.append(p.substr(2));
            return lexical_normal(full, s);
        }
    }
    if (cwd.empty()) return lexical_normal(p, s);
    full.reserve(cwd.size() + 1 + p.size());
    full.assign(cwd);
    full += sep;
    full.append(p);
    return lexical_normal(full, s);
}

// Turns spellings of one path into the same string for comparison: on Windows "C:\A" and "c:/a"
// both give "c:\a". Posix keys keep their case.
std::string path_key(std::string_view p, Style s, std::string_view cwd) {
    std::string a = absolute_form(p, s, cwd);
    if (s == Style::Windows) return fold_case(a);
    return a;
}

// Lower-cases text one code point at a time without failing on bad UTF-8. The output may be
// shorter or longer than the input, as 0x023A takes two bytes and its lower case 0x2C65 three, so
// offsets into one do not fit the other.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += ascii_lower(c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            // An invalid byte is copied alone and decoding resumes at the very next byte, so a
            // valid sequence right after it is still folded.
            out += c;
            ++i;
            continue;
        }
        const std::uint32_t lo = lower_code_point(cp);
        if (lo == cp) {
            out.append(text.substr(i, n));
        } else {
            append_utf8(out, lo);
        }
        // Advances by the length read, not the length written: 0x0130 takes two bytes but is
        // written as the single byte 'i'.
        i += n;
    }
    return out;
}

// Only glues the parts together: "." and ".." stay in the result. A name with its own root
// replaces dir, or on Windows possibly just the part after the drive. An empty name leaves dir
// ending in a separator, except after an empty dir or a bare drive.
std::string join(std::string_view dir, std::string_view name, Style s) {
    const char sep = separator(s);
    if (s == Style::Posix) {
        if (!name.empty() && name[0] == '/') return std::string(name);
        std::string out(dir);
        if (!out.empty() && out.back() != '/') out += '/';
        out.append(name);
        return out;
    }
    const Prefix np = parse_prefix(name, s);
    const Prefix dp = parse_prefix(dir, s);
    std::string out;
    if (np.root) {
        // "\x" stays on dir's drive; anything with its own drive replaces dir.
        if (!np.drive.empty() || dp.drive.empty()) return std::string(name);
        // "C:\a" joined with "\x" gives "C:\x".
        out.assign(dp.drive);
        out.append(name);
        return out;
    }
    if (!np.drive.empty()) {
        if (!same_drive(np.drive, dp.drive)) return std::string(name);
        // On the same drive the name is relative to dir, so its drive is dropped before appending:
        // "C:\a" and "C:x" give "C:\a\x".
        name.remove_prefix(np.drive.size());
    }
    out.assign(dir);
    // "C:" alone means the current directory on that drive; adding a separator would turn "C:x"
    // into the rooted "C:\x". A share has no such form and does get the separator.
    const bool bare_drive = !dp.drive.empty() && !dp.unc && dir.size() == dp.drive.size();
    if (!out.empty() && !is_separator(out.back(), s) && !bare_drive) out += sep;
    out.append(name);
    return out;
}

// Both halves as the platforms' own path modules split: the head keeps the
// drive and root, then loses the separators that end it.
static std::size_t head_floor(std::string_view p, Style s) {
    if (s == Style::Posix) return 0;
    const std::size_t d = parse_prefix(p, s).drive.size();
    // The index that the backward scans must not pass: the drive plus one root separator, so 3 for
    // "C:\a" and 2 for "C:a".
    return d + (d < p.size() && is_separator(p[d], s) ? 1 : 0);
}

// Cuts after the last separator, at the same place as basename, then trims the head. "C:\a\b"
// gives "C:\a", and "C:\a" gives "C:\" because the floor protects the root.
std::string dirname(std::string_view p, Style s) {
    const std::size_t floor = head_floor(p, s);
    std::size_t i = p.size();
    while (i > floor && !is_separator(p[i - 1], s)) --i;
    // With a Posix floor of 0, the trimming below would eat the root itself. An empty head, as for
    // "a", also leaves here.
    if (s == Style::Posix && p.substr(0, i).find_first_not_of('/') == std::string_view::npos)
        return std::string(p.substr(0, i));  // "/" or "//" stays as it is
    std::size_t j = i;
    while (j > floor && is_separator(p[j - 1], s)) --j;
    return std::string(p.substr(0, j));
}

// A path that ends in a separator has an empty basename: "a/b/" splits into "a/b" and "". Callers
// wanting "b" strip the end first, as display_name does.
std::string basename(std::string_view p, Style s) {
    const std::size_t floor = head_floor(p, s);
    std::size_t i = p.size();
    while (i > floor && !is_separator(p[i - 1], s)) --i;
    return std::string(p.substr(i));
}

// Takes no style and removes both kinds of slash. A path of nothing but separators becomes empty
// and "C:\" becomes "C:". The result is a view into the caller's text.
std::string_view strip_trailing_separators(std::string_view p) {
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    return p;
}

std::string display_name(std::string_view p, Style s) {
    std::string name = basename(strip_trailing_separators(p), s);
    // Roots have no last component, so "/" and "C:\" are shown whole, in their unstripped form.
    if (name.empty()) return std::string(p);
    return name;
}

// Makes both paths full, skips their common leading components, climbs once for each base
// component left and then descends into the target. From base "/a/d/e" to target "/a/b/c" one
// component is shared, giving "../../b/c".
std::string relative(std::string_view target, std::string_view base, Style s, std::string_view cwd) {
    std::string t = absolute_form(target, s, cwd);
    const std::string b = absolute_form(base, s, cwd);
    const Prefix tp = parse_prefix(t, s);
    const Prefix bp = parse_prefix(b, s);
    if (s == Style::Windows && !same_drive(tp.drive, bp.drive)) return t;  // no relative path across drives
    // These views point into t and b, which must stay unchanged while the lists are in use.
    std::vector<std::string_view> tc, bc;
    for_each_component(t, tp.rest, s, [&](std::string_view c) { tc.push_back(c); });
    for_each_component(b, bp.rest, s, [&](std::string_view c) { bc.push_back(c); });
    std::size_t common = 0;
    // Windows names match regardless of case, but the output takes its components from the target
    // and so keeps the target's spelling.
    while (common < tc.size() && common < bc.size() &&
           (s == Style::Windows ? fold_equal(tc[common], bc[common]) : tc[common] == bc[common]))
        ++common;
    const char sep = separator(s);
    std::string out;
    for (std::size_t i = common; i < bc.size(); ++i) {
        if (!out.empty()) out += sep;
        out += "..";
    }
    for (std::size_t i = common; i < tc.size(); ++i) {
        if (!out.empty()) out += sep;
        out.append(tc[i]);
    }
    // Target and base are the same directory.
    if (out.empty()) out = ".";
    return out;
}

// Starts at 0 without parsing a prefix, so a leading separator leaves no entry and a drive counts
// as an ordinary component: "C:\a" gives "C:" and "a". The strings are copies and do not depend on
// rel.
std::vector<std::string> split(std::string_view rel, Style s) {
    std::vector<std::string> out;
    for_each_component(rel, 0, s, [&](std::string_view c) { out.emplace_back(c); });
    return out;
}

// Returns the directory as text, in UTF-8 on Windows and as the system's raw bytes elsewhere. An
// empty string means failure.
std::string current_dir() {
#ifdef _WIN32
    // Called with no buffer, this returns the size needed including the terminating null; the
    // second call returns the length without it.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    // The directory can change between the two calls. If the new one does not fit, n is the size
    // required rather than a length, and w holds no usable path.
    if (n == 0 || n >= w.size()) return {};
    w.resize(n);
    // The first conversion only measures. Because the length is passed explicitly, no terminating
    // null is counted or written.
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return {};
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
    return out;
#else
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            // getcwd ends the path with a null; the unused rest of the buffer must go, or it would
            // remain part of the string.
            buf.resize(std::char_traits<char>::length(buf.data()));
            return buf;
        }
        // ERANGE means the buffer was too small, so the loop retries with double the size; other
        // errors end it. Sizes run from 256 to 2 MiB, the last one tried, which keeps the loop
        // finite.
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
#endif
}

}  // namespace paths
