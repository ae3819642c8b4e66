// Placeholder: theme operations of the main window.
#include "app.h"

void MediaPlayerApp::_apply_theme() { colors = &theme::apply(this, style, QString::fromStdString(state_store.theme)); }
void MediaPlayerApp::_toggle_theme() {}
