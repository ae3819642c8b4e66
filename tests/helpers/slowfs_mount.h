// The slowfs fixture mounted over a real folder for the life of the object:
// a stand-in for a network share. ok() is false, and why() says why, where
// it cannot mount (no usable /dev/fuse, no fixture built); callers skip then.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class SlowMount {
public:
    // Delays in milliseconds; cache_s: how long the kernel keeps names and
    // attributes; typed: whether listings tell the entries' types.
    // extra: more of slowfs's options (--hang=..., --eio=..., --gone-after=N).
    SlowMount(const std::string& exe, const std::string& source, const std::string& mountpoint, double dir_ms,
              double stat_ms, double cache_s = 1, bool typed = true,
              const std::vector<std::string>& extra = {})
        : mountpoint_(mountpoint) {
        if (exe.empty()) {
            why_ = "the slowfs fixture is not built here (no libfuse3)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse is not usable here";
            return;
        }
        ::mkdir(mountpoint.c_str(), 0755);
        struct stat before;
        if (::stat(mountpoint.c_str(), &before) != 0) {
            why_ = "no mount point " + mountpoint;
            return;
        }
        std::vector<std::string> args = {exe,
                                         source,
                                         mountpoint,
                                         "--dir-delay=" + std::to_string(dir_ms),
                                         "--stat-delay=" + std::to_string(stat_ms),
                                         "--cache=" + std::to_string(cache_s)};
        if (!typed) args.push_back("--no-types");
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            why_ = "slowfs could not start";
            return;
        }
        // Mounted once the mount point is another device.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            struct stat now;
            if (::stat(mountpoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                mounted_ = true;
                return;
            }
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "slowfs could not mount (FUSE is not usable here)";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why_ = "slowfs did not mount in time";
    }
    ~SlowMount() {
        if (pid_ > 0) {
            // It unmounts on its way out.
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        ::rmdir(mountpoint_.c_str());
    }
    SlowMount(const SlowMount&) = delete;
    SlowMount& operator=(const SlowMount&) = delete;

    bool ok() const { return mounted_; }
    // A read held by --hang answers from now on.
    void release() const {
        if (pid_ > 0) ::kill(pid_, SIGUSR1);
    }
    const std::string& why() const { return why_; }
    const std::string& path() const { return mountpoint_; }

private:
    std::string mountpoint_;
    std::string why_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace testing_support
