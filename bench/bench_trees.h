// The synthetic libraries the benchmarks read, made once with the shared
// generator and reused by later runs (so the page cache is warm), and a way
// to time an outside command against the same tree.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_trees {

inline const char* kCache = "/tmp/kinoloom-bench";
// The shared tools sit beside the project.
inline const char* kMaker = KINOLOOM_SOURCE_DIR "/../shared/tools/make-tv-library";

inline bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The tree of a preset ("flat", "shows", "search"); empty when it cannot be made.
inline std::string tree(const std::string& preset) {
    const std::string dest = std::string(kCache) + "/" + preset;
    ::mkdir(kCache, 0755);
    // Other benchmark executables may want the same tree at the same time.
    const int lock = ::open((std::string(kCache) + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!exists(dest)) {
        const std::string cmd = std::string(kMaker) + " " + preset + " '" + dest + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make the %s tree\n", preset.c_str());
    }
    if (lock >= 0) ::close(lock);
    return exists(dest) ? dest : std::string();
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command per iteration: the yardstick for our own figure.
inline void run_command(benchmark::State& state, const std::string& cmd) {
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            break;
        }
    }
}

inline std::string quoted(const std::string& p) { return "'" + p + "'"; }

// The 45,000-entry folder of the "flat" preset, or empty when it cannot be made.
inline std::string flat_folder() {
    static const std::string dir = [] {
        const std::string t = tree("flat");
        return t.empty() ? t : t + "/Flat";
    }();
    return dir;
}

}  // namespace bench_trees
