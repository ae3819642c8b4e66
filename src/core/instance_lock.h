// One Kinoloom per state folder: a lock on a file in that folder, held for
// the life of the process. The kernel drops it however the process ends,
// and it holds across network namespaces, and across machines when a shared
// home's file system passes locks on (NFS does), where a socket name cannot.
#pragma once

#include <string>

namespace state {

class InstanceLock {
public:
    enum class Outcome { acquired, held_elsewhere, failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file of a state folder.
    static std::string file_in(const std::string& state_dir);

    // Takes the lock of state_dir without waiting, making the folder when it
    // is missing. A lock already held by this object is kept as it is.
    Outcome acquire(const std::string& state_dir);
    bool held() const;
    void release();
    // Why the last acquire failed, naming the path; empty otherwise.
    const std::string& error() const { return error_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string error_;
};

}  // namespace state
