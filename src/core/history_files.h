// The file work of the shared history: this computer's journal appended
// line by line and flushed, the others' read from where reading stopped,
// and whole small files replaced in one step. Errors are values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace history::files {

using Failure = std::optional<std::string>;  // the system's description, naming the path

// This computer's journal, kept open between changes.
class Appender {
public:
    Appender() = default;
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    Failure open(const std::string& path);
    // The bytes at the end of the file, flushed to the disk before it returns.
    Failure append(std::string_view bytes);
    void close();
    bool is_open() const;

private:
    std::string path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Up to `limit` bytes of a regular file from `offset` on, appended to out;
// `size` is the file's size as it was opened. False on any error.
bool read_from(const std::string& path, std::uint64_t offset, std::size_t limit, std::string& out,
               std::uint64_t& size);

struct FileInfo {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t id = 0;  // the file's identity where the system tells it (a file replaced whole changes it)
    bool operator==(const FileInfo&) const = default;
};
// The regular files directly in a folder; false when it cannot be listed.
bool list(const std::string& dir, std::vector<FileInfo>& out);
bool is_dir(const std::string& dir);

// The bytes written to `temp`, flushed, and renamed over `path` in one step.
Failure replace_file(const std::string& path, const std::string& temp, std::string_view bytes);
// A small file whole; false when it cannot be read or is larger than `limit`.
bool read_small(const std::string& path, std::string& out, std::size_t limit = 1U << 16);

}  // namespace history::files
