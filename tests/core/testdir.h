// A fresh temporary folder per test with helpers to build a small real tree
// in it: folders, empty files, links. Removed at the end, after the
// permissions taken away by a test have been given back.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace testing_support {

// UTF-8 text to a path, also where the narrow encoding is not UTF-8 (Windows).
inline std::filesystem::path fs_path(std::string_view s) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
#else
    return std::filesystem::path(std::string(s));
#endif
}

inline std::string text_of(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
#else
    return p.string();
#endif
}

class TestDir {
public:
    TestDir() {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            auto p = base / ("kinoloom-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(p, ec)) {
                // Canonical, so paths compare with what the code builds from them.
                root_ = text_of(std::filesystem::canonical(p, ec));
                if (ec) root_ = text_of(p);
                return;
            }
        }
    }
    ~TestDir() {
        if (root_.empty()) return;
        restore_permissions(fs_path(root_));
        std::error_code ec;
        std::filesystem::remove_all(fs_path(root_), ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& root() const { return root_; }

    // The full path of rel, with the native separator.
    std::string path(std::string_view rel = {}) const {
        if (rel.empty()) return root_;
        return text_of((fs_path(root_) / fs_path(rel)).make_preferred());
    }

    std::string dir(std::string_view rel) const {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(path(rel)), ec);
        return path(rel);
    }

    // An empty file (or one holding content), its folders made first.
    std::string file(std::string_view rel, std::string_view content = {}) const {
        const auto p = fs_path(path(rel));
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        std::ofstream(p, std::ios::binary) << content;
        return path(rel);
    }

    // A symbolic link at rel pointing at target (taken as it is: absolute or
    // relative to the link). False where the system refuses links.
    bool link(std::string_view target, std::string_view rel) const {
        std::error_code ec;
        const auto at = fs_path(path(rel));
        std::filesystem::create_directories(at.parent_path(), ec);
        std::filesystem::create_symlink(fs_path(target), at, ec);
        return !ec;
    }

    // Takes all permissions from rel (given back at the end).
    void lock(std::string_view rel) const {
        std::error_code ec;
        std::filesystem::permissions(fs_path(path(rel)), std::filesystem::perms::none, ec);
    }

private:
    static void restore_permissions(const std::filesystem::path& p) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(p, ec);
        if (ec || st.type() != std::filesystem::file_type::directory) return;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
            restore_permissions(it->path());
    }

    std::string root_;
};

// While alive, permission checks hold for this thread even when the tests run
// as root: the file-access override capabilities leave the effective set.
// active() is false where that is not possible (then root reads everything).
class PermissionsEnforced {
public:
    PermissionsEnforced() {
#ifndef _WIN32
        if (::geteuid() != 0) {
            active_ = true;
            return;
        }
#endif
#if defined(__linux__)
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &hdr, saved_) != 0) return;
        __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = active_ = ::syscall(SYS_capset, &hdr, data) == 0;
#endif
    }
    ~PermissionsEnforced() {
#if defined(__linux__)
        if (!changed_) return;
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &hdr, saved_);
#endif
    }
    PermissionsEnforced(const PermissionsEnforced&) = delete;
    PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
    bool changed_ = false;
#if defined(__linux__)
    __user_cap_data_struct saved_[2]{};
#endif
};

#ifndef _WIN32
// lib/top and below it a chain of `depth` folders named "d", the last one
// named `bottom` instead, holding e.mkv; in memory (/dev/shm) where there is
// such a place, as making and removing 30,000 folders on a disk that
// discards freed blocks takes seconds. Built and removed through
// descriptors: its paths are far longer than the system takes.
class DeepTree {
public:
    DeepTree(int depth, const std::string& bottom) {
        std::error_code ec;
        const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
        std::string tmpl =
            (shm ? std::string("/dev/shm") : std::filesystem::temp_directory_path(ec).string()) +
            "/kinoloom-deep-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        base_ = tmpl;
        std::filesystem::create_directories(base_ + "/lib/top", ec);
        int fd = ::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            const char* name = i + 1 == depth ? bottom.c_str() : "d";
            ::mkdirat(fd, name, 0755);
            const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0) {
            const int f = ::openat(fd, "e.mkv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ok_ = f >= 0;
            ::close(f);
            ::close(fd);
        }
        path_ = top();
        for (int i = 0; i + 1 < depth; ++i) path_ += "/d";
        path_ += "/" + bottom;
    }
    // Pulls the chain up one level at a time, then removes what is left.
    ~DeepTree() {
        if (base_.empty()) return;
        const int fd = ::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (::renameat(fd, "d/d", fd, "up") == 0) {
            ::unlinkat(fd, "d", AT_REMOVEDIR);
            ::renameat(fd, "up", fd, "d");
        }
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    bool ok() const { return ok_; }
    std::string lib() const { return base_ + "/lib"; }
    std::string top() const { return base_ + "/lib/top"; }
    const std::string& path() const { return path_; }  // of the bottom folder

private:
    std::string base_;
    std::string path_;
    bool ok_ = false;
};
#endif

// A random tree under "r": folders with mixed-case names, videos and other
// files, links to folders (loops among them), to files and to nothing, and
// with perms some folders that cannot be listed, entered or tested inside.
inline void random_tree(const TestDir& t, unsigned seed, bool perms) {
    std::mt19937 rng(seed);
    auto name = [&] {
        static const char* parts[] = {"Season", "season", "Show", "a",      "B",
                                      "extras", "Ünï",    "x y",  ".hidden"};
        return std::string(parts[rng() % 9]) + std::to_string(rng() % 7);
    };
    std::vector<std::string> dirs = {"r"};
    t.dir("r");
    for (int i = 0; i < 80; ++i) {
        const std::string d = dirs[rng() % dirs.size()] + "/" + name();
        if (std::find(dirs.begin(), dirs.end(), d) != dirs.end()) continue;
        t.dir(d);
        dirs.push_back(d);
    }
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
        static const char* exts[] = {".mkv", ".MP4", ".srt", ""};
        const std::string f = dirs[rng() % dirs.size()] + "/" + name() + "f" + exts[rng() % 4];
        if (std::find(dirs.begin(), dirs.end(), f) != dirs.end()) continue;
        t.file(f);
        files.push_back(f);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string at = dirs[rng() % dirs.size()] + "/" + name() + "link";
        switch (rng() % 4) {
            case 0:
            case 1:
                t.link(t.path(dirs[rng() % dirs.size()]), at);
                break;  // often up the same path: a loop
            case 2:
                t.link(t.path(files[rng() % files.size()]), at);
                break;
            default:
                t.link(t.path("r/nothing here"), at);
        }
    }
    if (!perms) return;
    for (int i = 0; i < 4; ++i) {
        namespace fs = std::filesystem;
        static const fs::perms modes[] = {fs::perms::none, fs::perms::owner_write | fs::perms::owner_exec,
                                          fs::perms::owner_read | fs::perms::owner_write};
        std::error_code ec;
        fs::permissions(testing_support::fs_path(t.path(dirs[1 + rng() % (dirs.size() - 1)])),
                        modes[rng() % 3], ec);
    }
}

}  // namespace testing_support
