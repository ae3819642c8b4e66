// Kinoloom: a folder-based TV library that plays episodes in VLC.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "dialogs.h"
#include "guarded.h"
#include "library_session.h"
#include "single_instance.h"
#include "state.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kinoloom"));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    // Docks and Wayland compositors match the window to its desktop entry by this.
    QGuiApplication::setDesktopFileName(QStringLiteral(KINOLOOM_APP_ID));
    // A second window would overwrite the first one's state file: the one
    // running comes to the front instead, and none runs without the lock.
    QtDialogs dialogs;
    SingleInstance instance(state::STATE_DIR());
    const SingleInstance::Start start = instance.claim(dialogs);
    if (start != SingleInstance::Start::run) return SingleInstance::exit_code(start);
    MediaPlayerApp window;
    QObject::connect(&instance, &SingleInstance::raise_requested, &window,
                     [&window] { guarded([&] { bring_to_front(&window); }); });
    window.show();
    const int code = QApplication::exec();
    // The saves still queued are written, and the history's lines; then the
    // process ends at once, joining no other thread: a reader stuck on a
    // network folder that stopped answering would never return. Such a
    // shared folder is given 3 s: what it misses is in the local journal,
    // and goes there when sharing is taken up again. The lock and the socket
    // go with the process.
    window.session().finish_history(std::chrono::seconds(3));
    window.session().wait_for_saves();
    std::fflush(nullptr);
    std::_Exit(code);
}
