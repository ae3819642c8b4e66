#include "instance_lock.h"

#include "paths.h"
#include "state_io.h"

#ifdef _WIN32
#include <windows.h>

#include "platform.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace state {

namespace {

constexpr const char* LOCK_NAME = "instance.lock";

std::string not_a_file(const std::string& p) { return "Not a regular file: " + p; }

}  // namespace

std::string InstanceLock::file_in(const std::string& state_dir) {
    return paths::join(state_dir, LOCK_NAME, paths::native);
}

InstanceLock::~InstanceLock() { release(); }

InstanceLock::Outcome InstanceLock::acquire(const std::string& state_dir) {
    if (held()) return Outcome::acquired;
    error_.clear();
    if (state_dir.empty()) {
        error_ = "No home folder was found to keep the state folder in.";
        return Outcome::failed;
    }
    if (io::Failure f = io::make_dirs(state_dir)) {
        error_ = *f;
        return Outcome::failed;
    }
    const std::string file = file_in(state_dir);
#ifdef _WIN32
    const auto why = [&](DWORD code) { return platform::win32_error_text(code) + ": " + file; };
    // Not inheritable (no security attributes), so a player started from
    // here never holds the lock on; a link at the name is opened, not
    // followed, and refused below. No delete sharing: the file stays while held.
    HANDLE h = CreateFileW(platform::to_wide(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = why(GetLastError());
        return Outcome::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        error_ = why(GetLastError());
        CloseHandle(h);
        return Outcome::failed;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        error_ = not_a_file(file);
        CloseHandle(h);
        return Outcome::failed;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        if (e == ERROR_LOCK_VIOLATION) return Outcome::held_elsewhere;
        error_ = why(e);
        return Outcome::failed;
    }
    handle_ = h;
    return Outcome::acquired;
#else
    const auto why = [&](int e) { return std::generic_category().message(e) + ": " + file; };
    // Close-on-exec, so a player started from here never holds the lock on;
    // a link at the name is refused, never followed; non-blocking, so a pipe
    // planted there cannot stall the start.
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = why(errno);
        return Outcome::failed;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        error_ = stated ? not_a_file(file) : why(errno);
        ::close(fd);
        return Outcome::failed;
    }
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Outcome::held_elsewhere;
        error_ = why(e);
        return Outcome::failed;
    }
    fd_ = fd;
    return Outcome::acquired;
#endif
}

bool InstanceLock::held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

void InstanceLock::release() {
    // Closing the only handle drops the lock.
#ifdef _WIN32
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
}

}  // namespace state
