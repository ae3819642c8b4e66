// One Kinoloom per user, so that two windows never overwrite each other's
// state file. The guard is the state folder's lock (state::InstanceLock);
// the local socket named after the folder only carries a later start's
// request for the running window to come to the front.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <string>

#include "instance_lock.h"

class Dialogs;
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

    explicit SingleInstance(const std::string& state_dir, QObject* parent = nullptr);
    SingleInstance(std::string state_dir, QString name, QLocalServer::SocketOptions options,
                   QObject* parent = nullptr);

    enum class Start {
        run,              // this process holds the lock
        already_running,  // another one holds it: asked to come to the front, or the user was told
        refused,          // the lock could not be had: the user was told why
    };
    // Takes the lock for the life of this object, and then serves the
    // socket where it can: a name taken by someone else costs only the
    // raising. Never answers run without the lock.
    Start claim(Dialogs& dialogs);

    // What the program ends with when the start does not run.
    static int exit_code(Start start) { return start == Start::refused ? 1 : 0; }

signals:
    // A later start asked for the window.
    void raise_requested();

private:
    bool ask_running_one();
    void on_connection();

    std::string state_dir_;
    QString name_;
    QLocalServer::SocketOptions options_;
    state::InstanceLock lock_;
    QLocalServer server_;
};

// Shows the window, restored if minimised, raised and made active (which
// window systems such as X11 take as a request).
void bring_to_front(QWidget* window);
