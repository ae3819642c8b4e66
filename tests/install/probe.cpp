// A Qt plugin that looks at a running Kinoloom from inside its process, so
// the installed binary is checked as it ships, with no test mode of its own.
// Loaded through QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=kinoloomprobe:
// once the main window is shown it prints what it found and ends the program,
// with exit code 0 when the window icon is set, the logo is shown and the
// status reads "Ready", else 1.
#include <QApplication>
#include <QElapsedTimer>
#include <QGenericPlugin>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace {

QMainWindow* shown_main_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<QMainWindow*>(w);
        if (main && main->isVisible() && main->windowHandle() && main->windowHandle()->isExposed())
            return main;
    }
    return nullptr;
}

int report(QMainWindow* window) {
    // Only a picture read from icon.png carries its 256 pixel size; Qt's own
    // fallback icon on Linux is none at all.
    const QIcon icon = window->windowIcon();
    const bool icon_set = !icon.isNull() && icon.availableSizes().contains(QSize(256, 256));
    const auto* logo = window->findChild<QLabel*>(QStringLiteral("logo"));
    const bool logo_shown = logo && logo->isVisible() && !logo->pixmap().isNull();
    QString status;
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisible() && label->text().trimmed() == QStringLiteral("Ready"))
            status = label->text().trimmed();
    std::printf("window icon: %s\nlogo: %s\nstatus: %s\n", icon_set ? "set" : "missing",
                logo_shown ? "shown" : "missing", status.isEmpty() ? "(no \"Ready\")" : qPrintable(status));
    std::fflush(stdout);
    return icon_set && logo_shown && !status.isEmpty() ? 0 : 1;
}

class Probe : public QObject {
public:
    Probe() {
        clock_.start();
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, &Probe::look);
        timer_.start();
    }

private:
    void look() {
        QMainWindow* window = shown_main_window();
        if (!window && clock_.elapsed() < 30000) return;
        timer_.stop();
        if (!window) {
            std::printf("no main window shown within 30 s\n");
            std::fflush(stdout);
            QCoreApplication::exit(1);
            return;
        }
        // Let the first frame finish before looking.
        QCoreApplication::processEvents();
        QCoreApplication::exit(report(window));
    }

    QTimer timer_;
    QElapsedTimer clock_;
};

}  // namespace

class ProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")
public:
    QObject* create(const QString& key, const QString&) override {
        return key == QStringLiteral("kinoloomprobe") ? new Probe : nullptr;
    }
};

#include "probe.moc"
