/*
 * Lets one process per state folder run and turns a later start into a request to raise the first
 * window. claim takes the folder's lock and decides by its outcome: the holder listens on a local
 * socket, a later start connects to that socket through ask_running_one and sends one line, and a
 * lock that fails ends in an error dialog. In the holder, on_connection checks who is calling,
 * reads the line and emits raise_requested. Both ends find each other because the socket name is
 * computed from the folder's path alone.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "dialogs.h"
#include "guarded.h"
#include "path_text.h"

namespace {

constexpr int WAIT_MS = 2000;
// With every connection timing out, a later start blocks for about 5 × 2000 + 4 × 100 = 10400 ms
// before it gives up.
constexpr int CONNECT_TRIES = 5;
constexpr unsigned long RETRY_MS = 100;
// The newline is part of the protocol: the reader waits for a whole line and compares it with its
// newline included.
constexpr const char* RAISE = "raise\n";

// Whether the other end runs as this user: an abstract name can be taken
// by anyone on the machine.
bool same_user(const QLocalSocket& socket) {
#ifdef Q_OS_LINUX
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return false;
    return peer.uid == ::geteuid();
#else
    (void)socket;
    return true;
#endif
}

}  // namespace

QString SingleInstance::name_for(const std::string& state_dir) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(state_dir), QCryptographicHash::Sha256);
    // 32 hex digits are the first 16 bytes of the digest. The path is hashed as spelled, so two
    // spellings of one folder give two names.
    QString name = QStringLiteral("kinoloom-") + QString::fromLatin1(digest.toHex().left(32));
#ifdef Q_OS_LINUX
    // Absolute, so that the abstract name does not depend on TMPDIR.
    name.prepend(QLatin1Char('/'));
#endif
    return name;
}

QLocalServer::SocketOptions SingleInstance::default_options() {
#ifdef Q_OS_LINUX
    return QLocalServer::AbstractNamespaceOption;
#else
    return QLocalServer::UserAccessOption;
#endif
}

SingleInstance::SingleInstance(const std::string& state_dir, QObject* parent)
    : SingleInstance(state_dir, name_for(state_dir), default_options(), parent) {}

SingleInstance::SingleInstance(std::string state_dir, QString name, QLocalServer::SocketOptions options,
                               QObject* parent)
    : QObject(parent), state_dir_(std::move(state_dir)), name_(std::move(name)), options_(options) {
    // Options take effect only for a later listen, so they are set here, before claim can run.
    server_.setSocketOptions(options_);
    connect(&server_, &QLocalServer::newConnection, this, [this] { guarded([&] { on_connection(); }); });
}

SingleInstance::Start SingleInstance::claim(Dialogs& dialogs) {
    switch (lock_.acquire(state_dir_)) {
        case state::InstanceLock::Outcome::acquired:
            // With the lock, no instance of this folder serves the name: a
            // socket file left by a crash is taken over.
            if (!(options_ & QLocalServer::AbstractNamespaceOption)) QLocalServer::removeServer(name_);
            // The result does not change the answer: the lock alone decides that this process
            // runs, and without the socket only raise requests are lost.
            server_.listen(name_);
            return Start::run;
        case state::InstanceLock::Outcome::held_elsewhere:
            // The user is told only when the running window could not be asked; the answer is
            // already_running in both cases.
            if (!ask_running_one())
                dialogs.show_error(nullptr, QStringLiteral("Kinoloom"),
                                   QStringLiteral("Kinoloom is already running for this user."));
            return Start::already_running;
        case state::InstanceLock::Outcome::failed:
            break;
    }
    dialogs.show_error(nullptr, QStringLiteral("Cannot start Kinoloom"),
                       QStringLiteral("Kinoloom locks a file in its state folder, so that a second window "
                                      "never overwrites the first one's watched episodes and library "
                                      "folders. That lock could not be taken:\n\n") +
                           to_qstring(lock_.error()));
    return Start::refused;
}

bool SingleInstance::ask_running_one() {
    // The holder may have taken the lock a moment ago and not serve the name yet.
    for (int attempt = 0; attempt < CONNECT_TRIES; ++attempt) {
        if (attempt > 0) QThread::msleep(RETRY_MS);
        // A fresh socket for each attempt, so nothing of a failed connection carries over.
        QLocalSocket socket;
        if (options_ & QLocalServer::AbstractNamespaceOption)
            socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(name_);
        if (!socket.waitForConnected(WAIT_MS)) continue;
        // Another user's server will not become ours by waiting, so this gives up at once instead
        // of retrying.
        if (!same_user(socket)) return false;
        socket.write(RAISE);
        if (!socket.waitForBytesWritten(WAIT_MS)) return false;
        socket.disconnectFromServer();
        // Success means the request was written, not that the window has come forward.
        return true;
    }
    return false;
}

void SingleInstance::on_connection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
        // Connected before the user check, so that a refused peer is freed as well once it
        // disconnects.
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        if (!same_user(*peer)) {
            peer->abort();
            continue;
        }
        const auto read = [this, peer] {
            guarded([&] {
                // Part of a line stays buffered until the next readyRead calls this again.
                if (!peer->canReadLine()) return;
                if (peer->readLine() == RAISE) emit raise_requested();
                peer->disconnectFromServer();
            });
        };
        connect(peer, &QLocalSocket::readyRead, this, read);
        read();  // the request may have come with the connection
    }
}

void bring_to_front(QWidget* window) {
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}
