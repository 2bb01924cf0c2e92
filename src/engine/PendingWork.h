#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a running lock or password removal has made and not yet finished
// with (a lock's hidden temporary image, a removal's hidden folder being
// filled), recorded where a later run finds it even after a reboot:
// $XDG_STATE_HOME/latchkeep/pending, else ~/.local/state/... The run holds
// a lock on its record for as long as it lives, so a record nobody holds
// belongs to a run that died (killed, crashed, power lost), and what it
// lists is nobody's any more.
class PendingWork {
public:
    // Records leftovers (absolute paths) as this run's until it ends.
    // Best effort: without a record, only the clean-up at the next lock of
    // the same folder is lost.
    explicit PendingWork(const QStringList &leftovers);
    // Records a removal's hidden folder, filled from item: a copy in the
    // clear of what the item holds, which must not outlive a run that died
    // before the folder took its real name.
    PendingWork(const QString &extractionFolder, const QString &item);
    // The run ended, whichever way: its own clean-up dealt with the files.
    ~PendingWork();
    PendingWork(const PendingWork &) = delete;
    PendingWork &operator=(const PendingWork &) = delete;

    // Removes what dead runs left: every listed file that is a lock's
    // temporary image (".LatchKeep-<name>-<UUID>.sparseimage") and is not in
    // use (attached or being made), every listed directory that is a
    // removal's hidden folder (".LatchKeep-<name>-<hash>.partial") while no
    // run works on its item, then the record. Nothing else is ever deleted,
    // whatever a record says.
    static void clearDead();

    static QString directory();

private:
    void record(const QByteArray &content);

    int m_fd = -1;
    QByteArray m_path;
};
