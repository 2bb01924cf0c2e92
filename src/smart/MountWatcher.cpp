#include "MountWatcher.h"

#include "MountTable.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

MountWatcher::MountWatcher(QObject *parent) : QObject(parent)
{
    m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return; // no table, nothing to report
    if (const std::optional<Table> table = readTable()) {
        m_all = table->all;
        m_own = table->own;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &MountWatcher::rescan);
}

MountWatcher::~MountWatcher()
{
    // Deleted by hand because a child would otherwise go only in ~QObject, after its descriptor
    // was closed.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<MountWatcher::Table> MountWatcher::readTable() const
{
    QByteArray text;
    if (::lseek(m_fd, 0, SEEK_SET) < 0)
        return std::nullopt;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buffer, n);
    }
    const QStringList all = MountTable::parseMountInfo(text);
    const QStringList own = MountTable::parseMountInfo(text, uint(::getuid()));
    return Table{QSet<QString>(all.begin(), all.end()), QSet<QString>(own.begin(), own.end())};
}

void MountWatcher::rescan()
{
    if (m_fd < 0)
        return;
    // A failed read must not look like every mount vanishing at once.
    const std::optional<Table> now = readTable();
    if (!now)
        return;
    // Only this user's: another user's volume going away is not ours to
    // repair (a window run as root would write into their folders).
    const QSet<QString> vanished = m_own - now->own;
    const bool changed = m_all != now->all;
    m_all = now->all;
    m_own = now->own;
    for (const QString &path : vanished)
        emit mountVanished(path);
    if (changed)
        emit mountsChanged();
}
