// One open folder being listed, the same shape on every platform, for the
// listing and the folder scans. Internal to the core.
//
// The entry's type comes from the listing itself (d_type, or the find data on
// Windows); only links and entries of unknown type cost a stat. Subfolders are
// opened relative to their parent (openat), so deep walks never build long
// path strings just to open them, and a path longer than the system takes in
// one piece is opened piece by piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace library::detail {

enum class Type : unsigned char {
    dir,
    reg,
    other,
    unknown,  // a link, or a type the listing did not tell: resolve() says
};

// Identity of a folder on its device, for cutting link cycles.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};
struct FileIdHash {
    std::size_t operator()(const FileId& f) const {
        return static_cast<std::size_t>(f.ino * 0x9E3779B97F4A7C15ull ^ f.dev);
    }
};

class Dir {
public:
    Dir() = default;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() { close(); }

    // Opens a folder by its path text (links followed); false on failure,
    // with error() set.
    bool open(const std::string& path);
    // Opens the entry `name` of an open folder; with nofollow a link is refused.
    bool open_child(const Dir& parent, const char* name, bool nofollow = false);
    void close();

    // Advances to the next entry other than "." and "..". False at the end
    // of the listing or when reading it fails (then error() != 0).
    bool next();
    // Name of the current entry, NUL-terminated; valid until next().
    const char* name() const;
    std::size_t name_size() const;
    std::string_view name_view() const { return {name(), name_size()}; }
    // Type of the current entry as the listing gives it.
    Type type() const;
    // Type of the current entry with links followed: dir, reg or other.
    // False when testing the entry fails; a link whose target does not exist
    // is `other`, no failure. is_link tells whether the entry itself is a
    // link (a reparse point of the link kinds on Windows).
    bool resolve(Type& out, bool* is_link = nullptr) const;

    // Identity of this open folder; false when the system cannot tell.
    bool id(FileId& out) const;

    // The last failure of open(), open_child() or next(); 0 when none.
    unsigned long error() const { return err_; }
    // The system's description of error(), naming the folder.
    std::string message(std::string_view path) const;
    // The system's description of an error code.
    static std::string describe(unsigned long err);

private:
    // For resolve(), of an entry the listing typed unknown. examine: whether
    // the entry itself is a link, and its type when that is known without
    // following it (out stays unknown otherwise); false when testing fails.
    // follow: its type with links followed; false when that fails, missing
    // telling whether nothing is there.
    bool examine(Type& out, bool& link) const;
    bool follow(Type& out, bool& missing) const;

    unsigned long err_ = 0;
#ifdef _WIN32
    bool open_wide(std::wstring wpath);
    HANDLE find_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_{};
    std::wstring wpath_;    // the folder, no trailing separator added
    std::string name_;      // the current entry in UTF-8
    bool pending_ = false;  // data_ holds an entry not handed out yet
#elif defined(__linux__)
    int native_fd() const;
    unsigned char native_type() const;
    // getdents64 straight into our own buffer: fdopendir would add an fcntl
    // and an fstat to every folder, a third of the system calls of a scan.
    bool adopt(int fd);
    int fd_ = -1;
    char* buf_ = nullptr;
    std::size_t pos_ = 0, end_ = 0;
    const char* ent_ = nullptr;  // the current struct linux_dirent64
    mutable std::size_t name_len_ = std::string::npos;
#else
    int native_fd() const;
    unsigned char native_type() const;
    DIR* dir_ = nullptr;
    const struct dirent* ent_ = nullptr;
    mutable std::size_t name_len_ = std::string::npos;
#endif
};

// A failure from a lack of descriptors or memory, not from the folder: a
// walk that skipped the folder would be wrong, not just partial.
bool exhausted(unsigned long err);
// A failure of the file system itself, not of one folder: the device or the
// share went away (EIO, ENOTCONN, ESTALE and their kin). A walk that meets
// one cannot tell what it missed.
bool file_system_lost(unsigned long err);

// An existing directory, links followed; false when it cannot be tested.
bool is_existing_dir(const std::string& path);
// The identity of what the path names, links followed; false when it cannot be told.
bool id_of(const std::string& path, FileId& out);

// What says a folder may have changed since it was read, links followed: its
// identity, when its entries last changed (mtime) and when the folder itself
// did (ctime: a change of its permissions too; Windows has no such time and
// gives the attributes instead). Times in nanoseconds on now_ns()'s clock.
struct Stamp {
    FileId id;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    bool operator==(const Stamp&) const = default;
};
bool stamp_of(const std::string& path, Stamp& out);
#ifndef _WIN32
// The stamp of the entry name of the open folder dirfd (or AT_FDCWD).
bool stamp_at(int dirfd, const char* name, Stamp& out);
#endif
// A regular file, links followed; false when it cannot be tested.
bool is_regular_file(const std::string& path);
// The type of what the path names, links followed (dir, reg or other);
// false when it cannot be tested.
bool type_at(const std::string& path, Type& out);
std::int64_t now_ns();
// The absolute path with every link resolved, in the system's own form;
// empty when it cannot be resolved.
std::string real_path(const std::string& path);

// The subfolders of one listing, in the walk's order: by lower-cased name,
// stably (the tree's order, so every walk meets a folder reachable twice
// under the same path first). Names lie end to end, NUL-terminated.
class Subfolders {
public:
    struct Entry {
        std::uint32_t name_off, name_len;
        std::uint32_t low_off, low_len;
        std::uint32_t idx;  // listing order, for a stable sort
        bool link;
    };
    void clear();
    void add(std::string_view name, bool link);
    void sort();
    std::size_t size() const { return list_.size(); }
    const Entry& operator[](std::size_t i) const { return list_[i]; }
    const char* name(const Entry& e) const { return names_.c_str() + e.name_off; }
    std::string_view name_view(const Entry& e) const { return {names_.data() + e.name_off, e.name_len}; }
    std::string_view lowered(const Entry& e) const { return {lowered_.data() + e.low_off, e.low_len}; }
    // Memory it holds.
    std::size_t bytes() const {
        return names_.capacity() + lowered_.capacity() + list_.capacity() * sizeof(Entry);
    }

private:
    std::string names_;
    std::string lowered_;
    std::vector<Entry> list_;
};

// The native separator, and the lower-casing of a name inside a path key
// (Windows keys are lower-cased, POSIX keys keep their case).
#ifdef _WIN32
inline constexpr char SEP = '\\';
#else
inline constexpr char SEP = '/';
#endif

// Appends the lower-cased form of name (plain ASCII folded in place, anything
// else through paths::fold_case).
void append_lower(std::string& out, std::string_view name);

}  // namespace library::detail
