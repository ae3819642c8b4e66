#include "dialogs.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include "symbols.h"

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

namespace {

// A chooser opened from another modal window must take the keyboard itself:
// under a plain window manager it otherwise stays with the window below,
// which takes no input while the chooser is open. The focus starts in the
// name field, so typing a path works at once; Escape cancels (QDialog's).
std::string run_chooser(QFileDialog& dialog) {
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.raise();
        dialog.activateWindow();
        if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setFocus(Qt::OtherFocusReason);
    });
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? std::string() : from_qstring(chosen.front());
}

}  // namespace

std::string QtDialogs::choose_directory(QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title);
    dialog.setOptions(QFileDialog::ShowDirsOnly | keeping_no_history());
    dialog.setFileMode(QFileDialog::Directory);
    return run_chooser(dialog);
}

std::string QtDialogs::choose_file(QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title);
    dialog.setOptions(keeping_no_history());
    dialog.setFileMode(QFileDialog::ExistingFile);
    return run_chooser(dialog);
}

// Messages carry file names, so they are plain text, never markup.
std::unique_ptr<QMessageBox> QtDialogs::message_box(QWidget* parent, const QString& title,
                                                    const QString& text, bool question) {
    auto box = std::make_unique<QMessageBox>(
        question ? QMessageBox::Question : QMessageBox::Critical, title, text,
        question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    // Selectable text is drawn by the toolkit's text engine, which shows a
    // symbol no font has as a box; plain, it is drawn by the style, which
    // draws our picture of it.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        label && symbols::any_missing(text, label->font()))
        box->setTextInteractionFlags(Qt::NoTextInteraction);
    return box;
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, title, text, false)->exec();
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return message_box(parent, title, text, true)->exec() == QMessageBox::Yes;
}
