#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QSocketNotifier;

// Reports every mount point of this user's that disappears from the
// kernel's mount table, whoever unmounted it, and every change of the
// table. The kernel flags each change of mountinfo with
// POLLPRI, so nothing is polled on a timer.
class MountWatcher : public QObject {
    Q_OBJECT
public:
    explicit MountWatcher(QObject *parent = nullptr);
    ~MountWatcher() override;

    bool isWatching() const { return m_fd >= 0; }

public slots:
    // Re-reads the table and reports what vanished since the last read.
    void rescan();

signals:
    void mountVanished(const QString &mountPath);
    // After the vanished ones, once for any change: mounts came or went.
    void mountsChanged();

private:
    struct Table {
        QSet<QString> all;
        QSet<QString> own;  // this user's (MountTable::parseMountInfo)
    };
    // Absent when the table could not be read; nothing is reported then.
    std::optional<Table> readTable() const;

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QSet<QString> m_all;
    QSet<QString> m_own;
};
