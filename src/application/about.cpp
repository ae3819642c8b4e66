// Placeholder: the About window.
#include "app.h"

void MediaPlayerApp::_show_info() {}
