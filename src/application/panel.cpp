// Placeholder: the Recently Watched panel.
#include "app.h"

#include <QScrollArea>
#include <QWidget>

const QString MediaPlayerApp::EPISODE_HINT = QStringLiteral("Click a title to reveal it • double-click to replay • Next plays the next episode");
const QString MediaPlayerApp::FOLDER_HINT = QStringLiteral("Click a show or season to reveal it in the library");

std::tuple<QWidget*, QScrollArea*, QWidget*> MediaPlayerApp::_make_scroll_area(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* area = new QScrollArea(page);
    auto* inner = new QWidget;
    area->setWidget(inner);
    return {page, area, inner};
}
void MediaPlayerApp::_wheelbind(QWidget*, QScrollArea*) {}
void MediaPlayerApp::_on_tab_changed(int) {}
void MediaPlayerApp::_refresh_recent() { _refresh_episodes(); _refresh_folders(); }
void MediaPlayerApp::_refresh_episodes() {}
void MediaPlayerApp::_refresh_folders() {}
void MediaPlayerApp::_clear_active_tab() {}
