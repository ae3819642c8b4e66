// Placeholder: context menu and watch marking.
#include "app.h"

void MediaPlayerApp::_on_tree_right_click(int, const QPoint&) {}
void MediaPlayerApp::_set_watched(const std::string&, bool) {}
void MediaPlayerApp::_set_watching(const std::string&, bool) {}
void MediaPlayerApp::_mark_subtree(const std::string&, bool) {}
void MediaPlayerApp::_bulk_watched(const std::string&, bool) {}
void MediaPlayerApp::_set_watched_silent(const std::string&, bool) {}
