#include "SignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int writeFd = -1;

// Only async-signal-safe calls here: one write, errno kept as it was.
void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(writeFd, &byte, 1);
    errno = savedErrno;
}
} // namespace

SignalQuit *SignalQuit::install()
{
    static SignalQuit *instance = nullptr;
    if (instance)
        return instance;
    int fds[2];
    // Non-blocking at both ends: a full pipe can't stall the handler, and readPipe() stops once
    // the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    // Set before sigaction(), since a signal may arrive as soon as a handler is in place.
    writeFd = fds[1];
    instance = new SignalQuit(fds[0], QCoreApplication::instance());

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    return instance;
}

SignalQuit::SignalQuit(int readFd, QObject *parent)
    : QObject(parent), m_readFd(readFd), m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalQuit::readPipe);
}

void SignalQuit::readPipe()
{
    unsigned char byte = 0;
    bool received = false;
    while (::read(m_readFd, &byte, 1) == 1) {
        received = true;
        emit signalReceived(byte);
    }
    // exit(), not quit(): quit() first asks every window to close, and a
    // window that asks the user before quitting would then wait for an
    // answer nobody is there to give.
    if (received)
        QCoreApplication::exit(0);
}
