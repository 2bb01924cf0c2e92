#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into QCoreApplication::quit(), so that a
// killed or logged-out application still runs aboutToQuit and detaches its
// open smart folders. The handler only writes a byte to a pipe; the quit
// itself happens in the event loop.
class SignalQuit : public QObject {
    Q_OBJECT
public:
    // Installs the handlers once per process (later calls return the same
    // object); call after the QCoreApplication exists.
    static SignalQuit *install();

signals:
    void signalReceived(int signalNumber);

private:
    explicit SignalQuit(int readFd, QObject *parent);
    void readPipe();

    int m_readFd;
    QSocketNotifier *m_notifier;
};
