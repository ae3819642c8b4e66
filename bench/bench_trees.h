// The synthetic libraries the benchmarks read, made once by the project's
// tree maker (scripts/make-tv-library.py) and reused by later runs (so the
// page cache is warm).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace bench_trees {

inline const char* kCache = "/tmp/kinoloom-bench";
inline const char* kMaker = KINOLOOM_SOURCE_DIR "/scripts/make-tv-library.py";

inline bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The tree of a preset ("flat", "shows", "search"); empty when it cannot be
// made. The maker keeps one copy per version of itself and serialises
// benchmarks that ask for the same tree at once.
inline std::string tree(const std::string& preset) {
    static std::map<std::string, std::string> known;
    if (const auto it = known.find(preset); it != known.end()) return it->second;
    const std::string cmd = std::string("python3 '") + kMaker + "' --cache '" + kCache + "' " + preset;
    std::FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return {};
    std::string dest;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out)) dest = buf;
    if (::pclose(out) != 0) dest.clear();
    while (!dest.empty() && dest.back() == '\n') dest.pop_back();
    if (dest.empty() || !exists(dest)) {
        std::fprintf(stderr, "could not make the %s tree\n", preset.c_str());
        dest.clear();
    }
    return known[preset] = dest;
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// The 45,000-entry folder of the "flat" preset, or empty when it cannot be made.
inline std::string flat_folder() {
    static const std::string dir = [] {
        const std::string t = tree("flat");
        return t.empty() ? t : t + "/Flat";
    }();
    return dir;
}

}  // namespace bench_trees
