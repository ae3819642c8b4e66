// Finding and starting VLC on POSIX systems: PATH as the shell searches it,
// a double fork and an exec whose failure comes back through a pipe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vlc_launcher_native.h"

namespace vlc_launcher::native {

// Unreachable: a folder on the way refused, a path longer than the system
// takes.
Presence presence(const std::string& p, std::string& why) {
    // A NUL ends the text the system sees: such a path names no file.
    if (p.empty() || p.find('\0') != std::string::npos) return Presence::gone;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Presence::here : Presence::gone;
    if (errno == ENOENT || errno == ENOTDIR) return Presence::gone;
    why = std::strerror(errno);
    return Presence::unreachable;
}

namespace {

// As the shell finds a program: each PATH directory in turn (an empty entry
// is the current directory), a regular file that may be executed.
std::optional<std::string> search_path(const std::string& name) {
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            path.resize(n);
            ::confstr(_CS_PATH, path.data(), n);
            path.resize(n - 1);
        } else {
            path = "/bin:/usr/bin";
        }
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string system_error(int err) { return std::strerror(err); }

// Closes (or marks close-on-exec) every descriptor above standard error; the
// report pipe is close-on-exec already and lives until the exec. Runs between
// fork and exec: async-signal-safe calls only.
void close_inherited(int report_fd, int max_fd) {
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (report_fd >= 3) {
        if ((report_fd == 3 || ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) == 0) &&
            ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0) == 0)
            return;
    } else if (::close_range(3, ~0U, 0) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != report_fd) ::close(fd);
}

void report_errno(int fd, int err) {
    const char* p = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int open_report_pipe(int fds[2]) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

}  // namespace

std::optional<std::string> find_on_system() { return search_path("vlc"); }

const std::vector<std::string>& platform_candidates() {
#ifdef __APPLE__
    return mac_candidates();
#else
    return linux_candidates();
#endif
}

std::optional<std::string> refusal(const std::string&) { return std::nullopt; }

// Double fork: the middle child exits at once and is reaped here, so the
// player is adopted by init and never lingers as our zombie. An exec failure
// comes back as errno through a close-on-exec pipe; end of file means the exec
// happened.
LaunchResult start_player(const std::string& exe, const std::string& arg) {
    // Everything the children need is prepared before fork.
    std::string exe_copy = exe;
    std::string arg_copy = arg;
    char* argv[] = {exe_copy.data(), arg_copy.data(), nullptr};
    int max_fd = 65536;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536u)
        max_fd = static_cast<int>(rl.rlim_cur);

    int fds[2];
    if (open_report_pipe(fds) != 0) return failure("Failed to start VLC:\n" + system_error(errno));

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return failure("Failed to start VLC:\n" + system_error(err));
    }
    if (middle == 0) {
        const pid_t player = ::fork();
        if (player < 0) {
            report_errno(fds[1], errno);
            ::_exit(1);
        }
        if (player > 0) ::_exit(0);
        ::close(fds[0]);
        close_inherited(fds[1], max_fd);
        ::execv(exe_copy.c_str(), argv);
        report_errno(fds[1], errno);
        ::_exit(127);
    }

    ::close(fds[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    std::size_t got = 0;
    char* p = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        ssize_t n = ::read(fds[0], p + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    if (got == sizeof err) return failure("Failed to start VLC:\n" + system_error(err));
    return {true, {}};
}

}  // namespace vlc_launcher::native
