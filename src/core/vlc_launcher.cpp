// Finding the VLC executable and starting it, the same on every platform;
// the system calls are in vlc_launcher_posix.cpp and vlc_launcher_windows.cpp.
#include "vlc_launcher.h"

#include <utility>

#include "paths.h"
#include "vlc_launcher_native.h"

namespace vlc_launcher {

using native::failure;
using native::Presence;

// A path that is gone and one that cannot be reached both count as no; the reason is dropped.
bool native::is_regular_file(const std::string& p) {
    std::string why;
    return presence(p, why) == Presence::here;
}

const std::vector<std::string>& windows_candidates() {
    static const std::vector<std::string> list = {
        "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe",
        "C:\\Program Files (x86)\\VideoLAN\\VLC\\vlc.exe",
    };
    return list;
}

const std::vector<std::string>& mac_candidates() {
    static const std::vector<std::string> list = {"/Applications/VLC.app/Contents/MacOS/VLC"};
    return list;
}

const std::vector<std::string>& linux_candidates() {
    // The order is the preference: with both /usr/bin/vlc and /snap/bin/vlc present, the first is
    // taken.
    static const std::vector<std::string> list = {
        "/usr/bin/vlc",
        "/usr/local/bin/vlc",
        "/snap/bin/vlc",
        "/var/lib/flatpak/exports/bin/org.videolan.VLC",
    };
    return list;
}

// Tries the custom path, then what the system search reports, then the candidates in order. A
// custom path that is not a regular file is passed over without an error, so another VLC may be
// returned instead.
std::optional<std::string> find_vlc_among(const std::string& custom,
                                          const std::vector<std::string>& candidates) {
    if (!custom.empty() && native::is_regular_file(custom)) return custom;
    if (auto found = native::find_on_system()) return found;
    for (const auto& candidate : candidates)
        if (native::is_regular_file(candidate)) return candidate;
    return std::nullopt;
}

namespace {
// No value means the platform's own list applies, while an empty list means no fixed location at
// all.
std::optional<std::vector<std::string>>& fixed_override() {
    static std::optional<std::vector<std::string>> list;
    return list;
}
}  // namespace

void set_fixed_locations_for_testing(std::optional<std::vector<std::string>> list) {
    fixed_override() = std::move(list);
}

// The reference may point into the override, so it must not be kept across a call that replaces
// it.
const std::vector<std::string>& fixed_locations() {
    const auto& o = fixed_override();
    return o ? *o : native::platform_candidates();
}

std::optional<std::string> find_vlc(const std::string& custom) {
    return find_vlc_among(custom, fixed_locations());
}

// The media file is checked before VLC is looked for, so when both are missing the message is
// about the file. Every failure comes back as a result with its text.
LaunchResult launch(const std::string& file_path, const std::string& custom) {
    // The same normalized path is used for the check, the messages and the argument, so what was
    // checked is what gets opened.
    const std::string path = paths::lexical_normal(file_path, paths::native);
    std::string why;
    switch (native::presence(path, why)) {
        case Presence::here:
            break;
        case Presence::gone:
            return failure("File no longer exists:\n" + path);
        case Presence::unreachable:
            return failure("Cannot reach file:\n" + path + "\n" + why);
    }

    std::optional<std::string> vlc = find_vlc(custom);
    if (!vlc)
        return failure("VLC Media Player could not be found.\n\nInstall VLC from " +
                       std::string(VLC_WEBSITE) +
                       ", or use the ⓘ info window to set the VLC location manually, then try "
                       "again.");
    // Asked after the search, so it covers a VLC found by any of the ways above, not just a custom
    // one.
    if (const std::optional<std::string> refused = native::refusal(*vlc)) return failure(*refused);

    // A relative path could begin with "-" or ":", which the player would read
    // as an option; its absolute form cannot.
    const std::string arg = paths::is_absolute(path, paths::native)
                                ? path
                                : paths::absolute_form(path, paths::native, paths::current_dir());
    return native::start_player(*vlc, arg);
}

}  // namespace vlc_launcher
