#include "single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QWidget>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "guarded.h"

namespace {

constexpr int WAIT_MS = 2000;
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

SingleInstance::SingleInstance(QString name, QLocalServer::SocketOptions options, QObject* parent)
    : QObject(parent), name_(std::move(name)), options_(options) {
    server_.setSocketOptions(options_);
    connect(&server_, &QLocalServer::newConnection, this, [this] { guarded([&] { on_connection(); }); });
}

bool SingleInstance::claim() {
    // Two starts at once: the one that loses the name asks the winner.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ask_running_one()) return false;
        // Nobody answers: a socket file left by a crash is no instance.
        if (!(options_ & QLocalServer::AbstractNamespaceOption)) QLocalServer::removeServer(name_);
        if (server_.listen(name_)) return true;
        if (server_.serverError() != QAbstractSocket::AddressInUseError) return true;
    }
    return true;
}

bool SingleInstance::ask_running_one() {
    QLocalSocket socket;
    if (options_ & QLocalServer::AbstractNamespaceOption)
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(name_);
    if (!socket.waitForConnected(WAIT_MS) || !same_user(socket)) return false;
    socket.write(RAISE);
    if (!socket.waitForBytesWritten(WAIT_MS)) return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::on_connection() {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        if (!same_user(*peer)) {
            peer->abort();
            continue;
        }
        const auto read = [this, peer] {
            guarded([&] {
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
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}
