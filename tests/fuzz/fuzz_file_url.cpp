// libFuzzer target of the URL-to-path decoder. For any input:
//  - it agrees with a reference decoder written the plain way;
//  - a path it gives is absolute and holds no NUL;
//  - the path, escaped byte by byte as players write URLs, decodes to itself.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "positions.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_file_url: %s\n", what);
    std::abort();
}

std::optional<std::string> reference(std::string url) {
    std::string low = url.substr(0, 7);
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (low != "file://") return std::nullopt;
    url.erase(0, 7);
    // Cut before any escape is decoded, so "%23" and "%3F" stay in the path as '#' and '?'.
    for (std::size_t i = 0; i < url.size(); ++i)
        if (url[i] == '#' || url[i] == '?') {
            url.resize(i);
            break;
        }
    const std::size_t slash = url.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string host = url.substr(0, slash);
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string out;
    // Starts at the slash itself, so whatever is returned begins with '/'.
    for (std::size_t i = slash; i < url.size(); ++i) {
        if (url[i] == '\0') return std::nullopt;
        if (url[i] != '%') {
            out += url[i];
            continue;
        }
        // Both digits must be there: in "/%4" i is 1 and 1 + 2 reaches the size 3, so it is
        // refused.
        if (i + 2 >= url.size()) return std::nullopt;
        const std::string hex = url.substr(i + 1, 2);
        char* end = nullptr;
        // Checked first because strtol alone would take "+4" or " 4", and stop early at "4g".
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (v == 0) return std::nullopt;
        out += static_cast<char>(v);
        // The loop's own step passes the third character. Decoded bytes are not looked at again:
        // "%2541" gives "%41".
        i += 2;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(bytes), size);
    const std::optional<std::string> path = positions::file_url_path(url);
    // Compares the optionals, so a URL refused by only one decoder fails too.
    if (path != reference(url)) fail("differs from the reference decoder");
    if (!path) return 0;
    if (path->empty() || (*path)[0] != '/') fail("a path that is not absolute");
    if (path->find('\0') != std::string::npos) fail("a path holding a NUL");
    std::string again = "file://";
    static const char HEX[] = "0123456789ABCDEF";
    // Unsigned, as a negative char would index outside HEX; byte 0xC3 becomes "%C3".
    for (unsigned char c : *path) {
        if (c == '/') {  // the separators stay, as in any URL
            again += '/';
            continue;
        }
        again += '%';
        again += HEX[c >> 4];
        again += HEX[c & 15];
    }
    if (positions::file_url_path(again) != path) fail("an escaped path does not decode to itself");
    return 0;
}
