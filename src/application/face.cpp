// Placeholder: window icon, logo and hidden picture.
#include "app.h"

void MediaPlayerApp::_set_app_icon() {}
std::optional<QPixmap> MediaPlayerApp::_load_logo() { return std::nullopt; }
void MediaPlayerApp::_on_logo_click() {}
std::optional<QPixmap> MediaPlayerApp::_load_egg() { return std::nullopt; }
void MediaPlayerApp::_show_egg() {}
void MediaPlayerApp::_hide_egg() {}
