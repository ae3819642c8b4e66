// One Kinoloom per user, so that two windows never overwrite each other's
// state file: the first start serves a local socket named after the state
// folder; a later start asks it to come to the front and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <string>

class QWidget;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The name of the socket of a state folder; two homes never share one.
    static QString name_for(const std::string& state_dir);
    // Where the socket lives by default: Linux's abstract namespace, which
    // holds no file and forgets the name when its process dies, however it
    // dies; elsewhere the platform's own place, cleared of a stale socket.
    static QLocalServer::SocketOptions default_options();

    explicit SingleInstance(QString name, QLocalServer::SocketOptions options = default_options(),
                            QObject* parent = nullptr);

    // False when a running instance of the same user took the request to
    // come to the front: this start then ends. True when this process owns
    // the name now, and also when no socket could be had at all, since a
    // start is never refused for an error of the system.
    bool claim();

signals:
    // A later start asked for the window.
    void raise_requested();

private:
    bool ask_running_one();
    void on_connection();

    QString name_;
    QLocalServer::SocketOptions options_;
    QLocalServer server_;
};

// Shows the window, restored if minimised, raised and made active (which
// window systems such as X11 take as a request).
void bring_to_front(QWidget* window);
