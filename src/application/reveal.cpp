// Placeholder: revealing a path in the tree.
#include "app.h"

void MediaPlayerApp::_reveal(const std::string&) {}
