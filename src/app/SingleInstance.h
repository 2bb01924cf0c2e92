#pragma once

// One LatchKeep per user session. The first instance holds a lock file and
// listens on a local socket in the user's private runtime directory; a later
// launch hands its opened items to it over that socket and exits, so that a
// double-click in the file manager lands in the window already open.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this process runs the application
        handedOver, // the running instance has the items; exit now
        failed,     // an instance runs but did not answer; exit with an error
    };

    // directory: where the lock and the socket live; it is created 0700 and
    // refused when it belongs to someone else or others may enter it.
    explicit SingleInstance(const QString &directory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The per-user runtime directory the operation locks and the disk-image
    // tool use too (OperationLock::runtimeDirectory).
    static QString defaultDirectory();

    // items: absolute paths (a relative one means nothing to the other process).
    Role start(const QStringList &items);
    // Why start() gave failed, or why this primary does not listen.
    QString problem() const { return m_problem; }
    bool isListening() const { return m_server && m_server->isListening(); }

signals:
    // Emitted on the primary for every later launch, also one without items.
    void itemsReceived(const QStringList &items);
    void activationRequested();

private:
    bool prepareDirectory();
    bool handOver(const QStringList &items);
    bool listen();
    void serve(class QLocalSocket *socket);

    QString m_directory;
    QString m_problem;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
