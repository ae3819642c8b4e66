// Small operating-system services the application needs beyond paths.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>
#endif

namespace platform {

// On Windows, gives the process the taskbar identity "Kinoloom.App" through
// SetCurrentProcessExplicitAppUserModelID, loaded at run time; any failure is
// ignored. Elsewhere it does nothing. Returns whether the call was made.
bool set_windows_app_id();

#ifdef _WIN32
// UTF-8 <-> UTF-16 for the wide Win32 calls (the ANSI code page is not UTF-8).
// Invalid input is replaced, never rejected.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The system's description of a Win32 error code, without the line break
// FormatMessageW appends.
std::string win32_error_text(unsigned long code);
#endif

}  // namespace platform
