#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>

namespace {

// Qt's file dialog keeps its history, sizes and last folder in the user's
// settings (~/.config/QtProject.conf and a lock beside it) as it closes.
// Kinoloom writes nothing outside its state folder: those settings point
// below a file, where no folder can ever be made, so the writes fail
// quietly. The dialogs are Qt's own everywhere, as the rest of the window,
// since a platform's chooser keeps lists of recent files of its own.
QFileDialog::Options keeping_no_history() {
    static const bool redirected = [] {
        for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(f, QSettings::UserScope, QStringLiteral("/dev/null"));
        return true;
    }();
    (void)redirected;
    return QFileDialog::DontUseNativeDialog;
}

}  // namespace

std::string QtDialogs::choose_directory(QWidget* parent, const QString& title) {
    return from_qstring(QFileDialog::getExistingDirectory(parent, title, QString(),
                                                          QFileDialog::ShowDirsOnly | keeping_no_history()));
}

std::string QtDialogs::choose_file(QWidget* parent, const QString& title) {
    return from_qstring(
        QFileDialog::getOpenFileName(parent, title, QString(), QString(), nullptr, keeping_no_history()));
}

// Messages carry file names, so they are plain text, never markup.
void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}
