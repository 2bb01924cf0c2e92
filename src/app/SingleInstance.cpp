#include "SingleInstance.h"

#include "OperationLock.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A ceiling, reached only when the running instance hangs: it answers from its
// event loop, so a launch racing with a first start waits for its window.
constexpr int handOverTimeoutMs = 10000;
constexpr char ack = 'A';

QString lockPath(const QString &dir) { return dir + QStringLiteral("/app.lock"); }
QString socketPath(const QString &dir) { return dir + QStringLiteral("/app.socket"); }

// Only this user's own processes may hand us items: the directory is
// private already, and the peer's credentials say so once more.
bool peerIsSameUser(const QLocalSocket *socket)
{
    struct ucred cred {};
    socklen_t length = sizeof cred;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(const QString &directory, QObject *parent) : QObject(parent), m_directory(directory) {}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(socketPath(m_directory));
    }
}

QString SingleInstance::defaultDirectory() { return OperationLock::runtimeDirectory(); }

bool SingleInstance::prepareDirectory()
{
    const QByteArray path = QFile::encodeName(m_directory);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        m_problem = QStringLiteral("Cannot create %1: %2").arg(m_directory, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0077) != 0) {
        m_problem = QStringLiteral("%1 is not a private folder of this user account.").arg(m_directory);
        return false;
    }
    return true;
}

SingleInstance::Role SingleInstance::start(const QStringList &items)
{
    if (!prepareDirectory())
        return Role::primary; // run alone rather than trust a folder others control

    m_lock = std::make_unique<QLockFile>(lockPath(m_directory));
    // Only a lock whose process has died is stale, however old it is.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        if (!listen())
            m_problem = QStringLiteral("Cannot listen on %1.").arg(socketPath(m_directory));
        return Role::primary;
    }
    m_lock.reset();
    if (handOver(items))
        return Role::handedOver;
    m_problem = QStringLiteral("LatchKeep is already running but did not answer.");
    return Role::failed;
}

bool SingleInstance::listen()
{
    // The lock is ours, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath(m_directory));
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
    if (!m_server->listen(socketPath(m_directory))) {
        m_server.reset();
        return false;
    }
    return true;
}

void SingleInstance::serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsSameUser(socket)) {
        socket->abort();
        return;
    }
    auto stream = std::make_shared<QDataStream>(socket);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, stream] {
        stream->startTransaction();
        QStringList items;
        *stream >> items;
        if (!stream->commitTransaction())
            return; // the rest is still on its way
        emit itemsReceived(items);
        emit activationRequested();
        socket->write(&ack, 1);
        socket->flush();
        socket->disconnectFromServer();
    });
}

bool SingleInstance::handOver(const QStringList &items)
{
    // The running instance may have taken the lock an instant ago and not
    // listen yet: keep trying until the deadline.
    QDeadlineTimer deadline(handOverTimeoutMs);
    QLocalSocket socket;
    while (true) {
        socket.connectToServer(socketPath(m_directory));
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    QDataStream stream(&socket);
    stream << items;
    socket.flush();
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    char reply = 0;
    return socket.read(&reply, 1) == 1 && reply == ack;
}
