// The system calls of finding and starting VLC, in a file per platform.
// Internal to the core.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vlc_launcher.h"

namespace vlc_launcher::native {

inline LaunchResult failure(std::string message) { return {false, std::move(message)}; }

// Whether the file to play is there: an existing regular file (`here`), no
// such file (`gone`), or a test that failed for another reason
// (`unreachable`, with the system's description in why); links followed.
enum class Presence { here, gone, unreachable };
Presence presence(const std::string& p, std::string& why);
// An existing regular file, links followed.
bool is_regular_file(const std::string& p);

// VLC where the system finds a program named vlc: on PATH, and on Windows
// where its installer recorded it.
std::optional<std::string> find_on_system();
// The install locations of this platform, tried last.
const std::vector<std::string>& platform_candidates();

// Why the program at exe is not to be started at all; nothing when it may be.
std::optional<std::string> refusal(const std::string& exe);
// Starts exe on arg without waiting for it.
LaunchResult start_player(const std::string& exe, const std::string& arg);

}  // namespace vlc_launcher::native
