/*
 * Asks the user through modal Qt dialogs and turns chosen paths back into byte strings; a
 * cancelled choice comes back as an empty string.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

std::string QtDialogs::choose_directory(QWidget* parent, const QString& title) {
    return from_qstring(QFileDialog::getExistingDirectory(parent, title));
}

std::string QtDialogs::choose_file(QWidget* parent, const QString& title) {
    return from_qstring(QFileDialog::getOpenFileName(parent, title));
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
    // Closing the box with Escape counts as No, the only other button, so just an explicit Yes
    // gives true.
    return box.exec() == QMessageBox::Yes;
}
