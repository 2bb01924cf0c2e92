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
    m_mountPoints = readMountPoints().value_or(QSet<QString>());
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &MountWatcher::rescan);
}

MountWatcher::~MountWatcher()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<QSet<QString>> MountWatcher::readMountPoints() const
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
    const QStringList points = MountTable::parseMountInfo(text);
    return QSet<QString>(points.begin(), points.end());
}

void MountWatcher::rescan()
{
    if (m_fd < 0)
        return;
    // A failed read must not look like every mount vanishing at once.
    const std::optional<QSet<QString>> now = readMountPoints();
    if (!now)
        return;
    const QSet<QString> vanished = m_mountPoints - *now;
    const bool changed = m_mountPoints != *now;
    m_mountPoints = *now;
    for (const QString &path : vanished)
        emit mountVanished(path);
    if (changed)
        emit mountsChanged();
}
