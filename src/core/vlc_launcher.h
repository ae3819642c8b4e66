// Finding the VLC executable and starting it on one file. No state, no cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlc_launcher {

inline constexpr std::string_view VLC_WEBSITE = "https://www.videolan.org/vlc/";

const std::vector<std::string>& windows_candidates();
const std::vector<std::string>& mac_candidates();
const std::vector<std::string>& linux_candidates();

std::optional<std::string> find_vlc(const std::string& custom = {});
// find_vlc with another last-resort list in place of the platform's own
// (the fixed install locations cannot be created by a test).
std::optional<std::string> find_vlc_among(const std::string& custom,
                                          const std::vector<std::string>& candidates);

// The fixed install locations that find_vlc and launch try last: the
// platform's list unless a test handed another (a player really installed
// at /usr/bin/vlc must not decide a test). nullopt gives the platform's back.
void set_fixed_locations_for_testing(std::optional<std::vector<std::string>> list);
const std::vector<std::string>& fixed_locations();

struct LaunchResult {
    bool ok = false;
    std::string message;  // present only on failure
};
LaunchResult launch(const std::string& file_path, const std::string& custom = {});

#ifdef _WIN32
std::optional<std::string> _windows_registry_vlc();
// One argument quoted for the C runtime's command-line parser.
std::wstring quote_windows_arg(std::wstring_view arg);
#endif

}  // namespace vlc_launcher
