// Small operating-system services the application needs beyond paths.
#pragma once

namespace platform {

// On Windows, gives the process the taskbar identity "Kinoloom.App" through
// SetCurrentProcessExplicitAppUserModelID, loaded at run time; any failure is
// ignored. Elsewhere it does nothing. Returns whether the call was made.
bool set_windows_app_id();

}  // namespace platform
