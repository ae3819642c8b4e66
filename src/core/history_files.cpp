/*
 * Does the disk work for journals through the system's own calls, once for Windows and once for
 * POSIX, with folder listing and whole-file replacement common to both. The writing side holds one
 * file open and adds flushed bytes at its end. The reading side opens, measures, reads and closes
 * on each call, so the caller must keep the offset where reading stopped. A failed append comes
 * back as text naming the path, a failed read as plain false.
 */
#include "history_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "state_io.h"
#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace history::files {

namespace {

// Windows needs the wide form: std::filesystem::path reads a narrow string there in the system's
// code page, not as UTF-8.
std::filesystem::path fs_path(const std::string& p) {
#ifdef _WIN32
    return {platform::to_wide(p)};
#else
    return {p};
#endif
}

std::string name_of(const std::filesystem::path& p) {
#ifdef _WIN32
    return platform::to_utf8(p.filename().wstring());
#else
    return p.filename().string();
#endif
}

#ifdef _WIN32
std::string why(DWORD err, const std::string& path) { return platform::win32_error_text(err) + ": " + path; }
#else
std::string why(int err, const std::string& path) {
    return std::generic_category().message(err) + ": " + path;
}
#endif

}  // namespace

Appender::~Appender() { close(); }

#ifdef _WIN32

Failure Appender::open(const std::string& path) {
    close();
    path_ = path;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put each write at the file's end.
    // Leaving out FILE_SHARE_WRITE keeps a second writer from opening the file while this handle
    // lives; readers, renames and deletes stay possible.
    HANDLE h =
        CreateFileW(platform::to_wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return why(GetLastError(), path);
    handle_ = h;
    return std::nullopt;
}

Failure Appender::append(std::string_view bytes) {
    if (handle_ == nullptr) return why(ERROR_INVALID_HANDLE, path_);
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), chunk, &put, nullptr))
            return why(GetLastError(), path_);
        // A write that succeeds with no bytes would repeat the loop without end, so it counts as a
        // full disk.
        if (put == 0) return why(ERROR_DISK_FULL, path_);
        bytes.remove_prefix(put);
    }
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return why(GetLastError(), path_);
    return std::nullopt;
}

void Appender::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool Appender::is_open() const { return handle_ != nullptr; }

// The bytes are added to what out already holds. An offset at or past the end is no error: nothing
// is read, the result is true, and size lets the caller see where the file ends.
bool read_from(const std::string& path, std::uint64_t offset, std::size_t limit, std::string& out,
               std::uint64_t& size) {
    HANDLE h = CreateFileW(platform::to_wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER li{};
    ok = ok && GetFileSizeEx(h, &li);
    size = ok ? static_cast<std::uint64_t>(li.QuadPart) : 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    ok = ok && (offset >= size || SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    // With size 100, offset 90 and limit 64, left is 10. Growth after the size was taken waits for
    // the next call.
    std::uint64_t left = ok && offset < size ? std::min<std::uint64_t>(size - offset, limit) : 0;
    while (ok && left > 0) {
        const std::size_t from = out.size();
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, 1U << 20));
        out.resize(from + chunk);
        DWORD got = 0;
        ok = ReadFile(h, out.data() + from, chunk, &got, nullptr);
        out.resize(from + (ok ? got : 0));
        // Either the read failed and ok is false, or the file ended sooner than its size said and
        // what was read counts as a success.
        if (got == 0) break;
        left -= got;
    }
    CloseHandle(h);
    return ok;
}

#else

Failure Appender::open(const std::string& path) {
    close();
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return why(errno, path);
    struct stat st;
    // Checked on the open descriptor, so the answer holds for the very file that will be written,
    // whatever the path names by then.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return why(EINVAL, path);
    }
    return std::nullopt;
}

Failure Appender::append(std::string_view bytes) {
    if (fd_ < 0) return why(EBADF, path_);
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        // A signal stopped the call before any byte went out, so the same bytes are tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return why(errno, path_);
        if (put == 0) return why(ENOSPC, path_);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
#ifdef __linux__
    const int synced = ::fdatasync(fd_);
#else
    const int synced = ::fsync(fd_);
#endif
    if (synced != 0) return why(errno, path_);
    return std::nullopt;
}

void Appender::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Appender::is_open() const { return fd_ >= 0; }

bool read_from(const std::string& path, std::uint64_t offset, std::size_t limit, std::string& out,
               std::uint64_t& size) {
    // Non-blocking: a pipe or a device put in a journal's place never hangs the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size = ok ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::uint64_t left = ok && offset < size ? std::min<std::uint64_t>(size - offset, limit) : 0;
    std::uint64_t at = offset;
    while (ok && left > 0) {
        const std::size_t from = out.size();
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1U << 20));
        out.resize(from + chunk);
        const ssize_t got = ::pread(fd, out.data() + from, chunk, static_cast<off_t>(at));
        // Takes back the growth of this round before retrying; otherwise up to 1 MiB of zero bytes
        // would stay in out ahead of the real ones.
        if (got < 0 && errno == EINTR) {
            out.resize(from);
            continue;
        }
        ok = got >= 0;
        out.resize(from + (ok ? static_cast<std::size_t>(got) : 0));
        if (got <= 0) break;
        left -= static_cast<std::uint64_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return ok;
}

#endif

bool list(const std::string& dir, std::vector<FileInfo>& out) {
    out.clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(fs_path(dir), ec);
    if (ec) return false;
    // A failed step is caught by the check inside the loop or, when it leaves the iterator at its
    // end, by the return below. After false, out may hold part of the folder.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code e2;
        // Not through links: nothing outside the folder is read as a journal.
        if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
        FileInfo info;
        info.name = name_of(it->path());
        info.size = it->file_size(e2);
        if (e2) continue;
        const auto t = it->last_write_time(e2);
        info.mtime_ns =
            e2 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
#ifndef _WIN32
        struct stat st;
        if (::stat(it->path().c_str(), &st) == 0) info.id = static_cast<std::uint64_t>(st.st_ino);
#endif
        out.push_back(std::move(info));
    }
    return !ec;
}

bool is_dir(const std::string& dir) {
    std::error_code ec;
    return std::filesystem::is_directory(fs_path(dir), ec);
}

Failure replace_file(const std::string& path, const std::string& temp, std::string_view bytes) {
    if (Failure f = state::io::write_fresh(temp, {bytes})) return f;
    if (Failure f = state::io::replace(temp, path)) {
        state::io::remove(temp);
        return f;
    }
    return std::nullopt;
}

// Asks for one byte more than allowed to tell a full file from one too large: with limit 65536,
// getting 65537 bytes means false, and out still holds them.
bool read_small(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    std::uint64_t size = 0;
    if (!read_from(path, 0, limit + 1, out, size)) return false;
    return out.size() <= limit;
}

}  // namespace history::files
