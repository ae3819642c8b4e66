// Every modal question the window asks goes through this interface, so tests
// can answer them without a person.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "path_text.h"

class QMessageBox;
class QWidget;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // An empty result means the user cancelled.
    virtual std::string choose_directory(QWidget* parent, const QString& title) = 0;
    virtual std::string choose_file(QWidget* parent, const QString& title) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real, modal Qt dialogs.
class QtDialogs : public Dialogs {
public:
    std::string choose_directory(QWidget* parent, const QString& title) override;
    std::string choose_file(QWidget* parent, const QString& title) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;

    // The box show_error (or, with question, ask_yes_no) runs, not yet shown.
    static std::unique_ptr<QMessageBox> message_box(QWidget* parent, const QString& title,
                                                    const QString& text, bool question);
};
