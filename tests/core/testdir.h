// A fresh temporary folder per test with helpers to build a small real tree
// in it: folders, empty files, links. Removed at the end, after the
// permissions taken away by a test have been given back.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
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
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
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

}  // namespace testing_support
