// Placeholder: folder search.
#include "app.h"

void MediaPlayerApp::_on_search_changed() {}
void MediaPlayerApp::_clear_search() {}
void MediaPlayerApp::_do_search() {}
void MediaPlayerApp::_show_search_results(const std::vector<std::string>&, const QString&) {}
