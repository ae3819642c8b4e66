// One open folder being listed, the same shape on every platform, for the
// listing, the folder scans and the search walk. Internal to the core.
//
// The entry's type comes from the listing itself (d_type, or the find data on
// Windows); only links and entries of unknown type cost a stat. Subfolders are
// opened relative to their parent (openat), so deep walks never build long
// path strings just to open them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

private:
    unsigned long err_ = 0;
#ifdef _WIN32
    bool open_wide(std::wstring wpath);
    HANDLE find_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_{};
    std::wstring wpath_;  // the folder, no trailing separator added
    std::string name_;    // the current entry in UTF-8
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

// An existing directory, links followed; false when it cannot be tested.
bool is_existing_dir(const std::string& path);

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
