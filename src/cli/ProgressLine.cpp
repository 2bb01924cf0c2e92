#include "ProgressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int terminalColumns(int fd)
{
    winsize size = {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return; // progress is a courtesy: a closed stderr doesn't stop the work
        done += n;
    }
}

} // namespace

ProgressLine::ProgressLine(int fd) : m_fd(fd), m_terminal(::isatty(fd) == 1) {}

void ProgressLine::report(const VaultProgress &progress)
{
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    // The watcher's last percentage may trail the next step's report, and
    // other programs freeing space can make it shrink: hold the line still.
    if (progress.fraction) {
        if (*progress.fraction < m_lastFraction)
            return;
        m_lastFraction = *progress.fraction;
    }
    if (progress.message == m_lastMessage)
        return;
    m_lastMessage = progress.message;

    QString text = progress.message;
    if (progress.fraction)
        text = QStringLiteral("[%1%] ").arg(int(*progress.fraction * 100), 3) + text;
    writeText(text);
}

void ProgressLine::finish()
{
    std::lock_guard lock(m_mutex);
    if (m_lineOpen)
        writeAll(m_fd, "\n");
    m_lineOpen = false;
    m_finished = true;
}

void ProgressLine::writeText(const QString &text)
{
    if (!m_terminal) {
        writeAll(m_fd, (text + QLatin1Char('\n')).toUtf8());
        return;
    }
    // Cut to the width so the line never wraps: a carriage return only goes
    // back to the start of the last screen line.
    const int width = terminalColumns(m_fd) - 1;
    const QString shown = text.size() > width ? text.left(width) : text;
    writeAll(m_fd, "\r\033[2K" + shown.toUtf8());
    m_lineOpen = true;
}
