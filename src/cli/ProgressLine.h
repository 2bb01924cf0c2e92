#pragma once

#include "VaultTypes.h"

#include <QString>

#include <mutex>

// Progress on standard error: one line rewritten in place on a terminal,
// plain lines otherwise (logs, pipes). Reports may come from the copy
// watcher's thread, and one may arrive after the work has returned.
class ProgressLine {
public:
    explicit ProgressLine(int fd);

    void report(const VaultProgress &progress);
    // Ends the line; later reports are dropped so they can't overwrite results.
    void finish();

    bool isTerminal() const { return m_terminal; }

private:
    void writeText(const QString &text);

    const int m_fd;
    const bool m_terminal;
    std::mutex m_mutex;
    bool m_finished = false;
    bool m_lineOpen = false;
    double m_lastFraction = -1.0;
    QString m_lastMessage;
};
