// Windows and macOS: VLC speaks no MPRIS there, so nothing is followed.
#include "playback_tracker.h"

std::unique_ptr<PlaybackTracker> make_playback_tracker() { return nullptr; }
