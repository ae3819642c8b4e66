// Our figure beside a yardstick, measured the same way for every row of the
// table `make bench` ends with: one warm-up run of each side thrown away, then
// rounds of ours and each reference in turn (A B A B …, so a busy moment of
// the machine falls on both), medians of the rounds and of the paired ratios.
// References are whole processes (`ls -f`, `find`, …) or in-process floors.
// Each finished row is appended to the file named by KINOLOOM_BENCH_ROWS.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench_compare {

// Resident memory of this process in bytes.
// Resident memory of this process in bytes.
inline double resident_bytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Empties the page cache for a cold run; false without the right to (not root).
inline bool drop_caches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
}

// One run of a side: its time in seconds, then anything else it measured;
// empty when it failed.
using Sample = std::vector<double>;
using Run = std::function<Sample()>;

struct Aim {
    enum Kind { none, ratio, at_most } kind = none;
    double value = 0;
};
inline Aim ratio_at_most(double r) { return {Aim::ratio, r}; }
inline Aim at_most(double v) { return {Aim::at_most, v}; }

struct Reference {
    Reference(std::string n, Run r, Aim a = {}) : name(std::move(n)), run(std::move(r)), aim(a) {}
    std::string name;  // as the table shows it, e.g. "ls -f"
    Run run;           // empty: not available here (the row says so)
    Aim aim;
};

inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline int rounds() {
    const char* env = std::getenv("KINOLOOM_BENCH_ROUNDS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 15;
}

// Times one call in this process.
template <class F>
Run timed(F f) {
    return [f]() mutable -> Sample {
        const double t0 = now();
        f();
        return {now() - t0};
    };
}

namespace detail {

// Spawns argv (looked up on PATH) with stdin and stderr on /dev/null and
// stdout on `out`; the exit status, or -1 when it could not start.
inline int spawn_wait(const std::vector<std::string>& argv, int out) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(pos);
    const double frac = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
}

}  // namespace detail

inline double median(const std::vector<double>& v) { return detail::quantile(v, 0.5); }

// Whole processes, one after the other (e.g. `cp` then `sync`), output
// discarded: wall time from the first start to the last exit.
inline Run processes(std::vector<std::vector<std::string>> commands) {
    return [commands]() -> Sample {
        const double t0 = now();
        for (const auto& argv : commands)
            if (detail::spawn_wait(argv, -1) != 0) return {};
        return {now() - t0};
    };
}
inline Run process(std::vector<std::string> argv) { return processes({std::move(argv)}); }

// This executable again, with args; the numbers it printed on one line.
inline Sample run_self(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const int rc = detail::spawn_wait(argv, fds[1]);
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return {};
    Sample values;
    std::istringstream in(text);
    for (double x; in >> x;) values.push_back(x);
    return values;
}

// One row of the final table. unit "s" is shown in ms or µs; any other unit as is.
struct Row {
    explicit Row(std::string op, double value = NAN, std::string ref = "—")
        : operation(std::move(op)), ours(value), reference(std::move(ref)) {}
    std::string operation, unit = "s";
    double ours;
    std::string reference;
    double ref = NAN, ratio = NAN, ratio_lo = NAN, ratio_hi = NAN;
    Aim aim;
    std::string note;  // why the row has no figure
};

inline void write_row(const Row& r) {
    // Google Benchmark may call a benchmark again (warm-up, repetitions): one row each.
    static std::set<std::string> written;
    if (!written.insert(r.operation + '\t' + r.reference).second) return;
    const char* path = std::getenv("KINOLOOM_BENCH_ROWS");
    if (!path || !*path) return;
    const char* kinds[] = {"", "ratio", "at_most"};
    char line[1024];
    const int n =
        std::snprintf(line, sizeof line, "%s\t%s\t%.9g\t%s\t%.9g\t%.6g\t%.6g\t%.6g\t%s\t%.9g\t%s\n",
                      r.operation.c_str(), r.unit.c_str(), r.ours, r.reference.c_str(), r.ref, r.ratio,
                      r.ratio_lo, r.ratio_hi, kinds[r.aim.kind], r.aim.value, r.note.c_str());
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (n > 0) (void)!::write(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    ::close(fd);
}

struct Outcome {
    std::vector<Sample> ours;              // every round but the warm-up
    double median = NAN;                   // of ours' first figures
    std::map<std::string, double> ratios;  // median paired ratio per reference
    std::string error;
};

namespace detail {
inline std::map<std::string, Outcome>& done() {
    static std::map<std::string, Outcome> d;
    return d;
}

inline const Outcome& report(benchmark::State& state, const Outcome& out) {
    if (!out.error.empty()) {
        state.SkipWithError(out.error.c_str());
        return out;
    }
    for (auto _ : state) state.SetIterationTime(out.median);
    for (const auto& [name, ratio] : out.ratios) state.counters[name] = ratio;
    return out;
}

inline Outcome measure(const std::string& operation, const Run& ours, const std::vector<Reference>& refs,
                       Aim alone) {
    Outcome out;
    std::vector<std::vector<double>> ref_times(refs.size()), ratios(refs.size());
    for (int round = 0, n = rounds(); round <= n && out.error.empty(); ++round) {
        Sample a = ours();
        if (a.empty()) {
            out.error = "failed";
            break;
        }
        for (std::size_t i = 0; i < refs.size() && out.error.empty(); ++i) {
            if (!refs[i].run) continue;
            const Sample b = refs[i].run();
            if (b.empty()) out.error = refs[i].name + " failed";
            if (b.empty() || round == 0) continue;  // round 0 is the warm-up
            ref_times[i].push_back(b[0]);
            ratios[i].push_back(a[0] / b[0]);
        }
        if (round > 0) out.ours.push_back(std::move(a));
    }
    std::vector<double> mine;
    for (const Sample& s : out.ours) mine.push_back(s[0]);
    out.median = median(mine);
    if (refs.empty()) {
        Row r(operation, out.median);
        r.aim = alone;
        r.note = out.error;
        write_row(r);
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
        Row r(operation, out.median, refs[i].name);
        r.aim = refs[i].aim;
        r.note = !refs[i].run ? "no " + refs[i].name + " here" : out.error;
        if (r.note.empty()) {
            r.ref = median(ref_times[i]);
            r.ratio = median(ratios[i]);
            r.ratio_lo = quantile(ratios[i], 0.25);
            r.ratio_hi = quantile(ratios[i], 0.75);
            std::string key = "ratio " + refs[i].name;
            std::replace(key.begin(), key.end(), ' ', '_');
            out.ratios[key] = r.ratio;
        }
        write_row(r);
    }
    return out;
}
}  // namespace detail

// True when the operation was measured already in this process (Google
// Benchmark calls again for its warm-up): the figure is reported again and
// the caller can skip its set-up.
inline bool replay(benchmark::State& state, const std::string& operation) {
    const auto it = detail::done().find(operation);
    if (it == detail::done().end()) return false;
    detail::report(state, it->second);
    return true;
}

// Runs ours against each reference in turn and writes a row per reference.
// Google Benchmark's own figure is the median of ours. Measured once per
// process however often the benchmark is called.
inline const Outcome& compare(benchmark::State& state, const std::string& operation, const Run& ours,
                              const std::vector<Reference>& refs) {
    auto& done = detail::done();
    auto it = done.find(operation);
    if (it == done.end()) it = done.emplace(operation, detail::measure(operation, ours, refs, {})).first;
    return detail::report(state, it->second);
}

// Ours alone, for an operation no outside program does.
inline const Outcome& alone(benchmark::State& state, const std::string& operation, const Run& ours,
                            Aim aim = {}) {
    auto& done = detail::done();
    auto it = done.find(operation);
    if (it == done.end()) it = done.emplace(operation, detail::measure(operation, ours, {}, aim)).first;
    return detail::report(state, it->second);
}

// A row that cannot be measured on this machine, with the reason.
inline void skip(benchmark::State& state, const std::string& operation, const std::string& why) {
    Row r(operation);
    r.note = why;
    write_row(r);
    state.SkipWithError(why.c_str());
}

// How a benchmark that compares is registered: one manual-time iteration
// carries the median, whatever warm-up flag the runner passes.
inline void once(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace bench_compare
