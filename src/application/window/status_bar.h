// The status bar: a plain label along the bottom edge, one line of its font
// high. A failed save takes the place of the message of the handler that
// saved, until that handler has returned to the event loop.
#pragma once

#include <QLabel>

class LibrarySession;

class StatusBar : public QLabel {
    Q_OBJECT
public:
    StatusBar(LibrarySession& session, QWidget* parent);

    // The message, unless a failed save holds the bar.
    void set_message(const QString& text);
    // The message shown, without the padding in front of it.
    QString message() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    void show_message(const QString& text);
    // Shown, and kept over the messages of the handlers of the same change.
    void hold(const QString& text);
    QSize one_line(QSize s) const;

    bool held_ = false;            // the bar shows a failed save; handlers wait
    bool release_posted_ = false;  // the end of that wait is queued
};
