// Kinoloom: a folder-based TV library that plays episodes in VLC.
#include <QApplication>

#include "app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kinoloom"));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    // Docks and Wayland compositors match the window to its desktop entry by this.
    QGuiApplication::setDesktopFileName(QStringLiteral(KINOLOOM_APP_ID));
    MediaPlayerApp window;
    window.show();
    return QApplication::exec();
}
