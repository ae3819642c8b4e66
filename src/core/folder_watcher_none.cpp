// The folder watcher where the system tells of no change: every folder is
// uncovered and checked by its stamp.
#include "folder_watcher.h"

namespace library {

struct FolderWatcher::Watch {};

FolderWatcher::FolderWatcher() = default;
FolderWatcher::~FolderWatcher() = default;
bool FolderWatcher::live() const { return false; }
bool FolderWatcher::watch(const std::string&) { return false; }
FolderWatcher::Placed FolderWatcher::place(const std::string& path) const { return {path}; }
bool FolderWatcher::take(const Placed&) { return false; }
void FolderWatcher::forget(const Placed&) {}
void FolderWatcher::unwatch(const std::string&) {}
void* FolderWatcher::handle_of(const std::string&) const { return nullptr; }
bool FolderWatcher::waiting() const { return false; }
FolderWatcher::Changes FolderWatcher::read() { return {}; }

}  // namespace library
