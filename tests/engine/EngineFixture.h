#pragma once

#include "VaultEngine.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

// One private playground per test: its own folders, runtime directory and
// home for the disk-image tool, and on the way out every mount below it
// undone and every helper that ran with its runtime directory gone, also
// when the test failed.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString path(const QString &relative) const; // below the playground
    QString runtimeDir() const;

    // A small executable script standing in for a tool, for the failures a
    // real one can't be made to produce.
    QString fakeTool(const QString &name, const QString &script) const;

    // A small file system of the test's own (a tmpfs of that size, "120m"),
    // in this program's private mount namespace, gone after the test; empty
    // without root.
    QString smallDisk(const QString &size);

    // Mounts below the playground and helper processes of ours still running.
    QStringList mountsLeft() const;
    QList<int> helpersLeft() const;
    // Waits a while for both to wind down, then expects none.
    void expectNoMountsOrHelpers() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldRuntime;
    QByteArray m_oldHome;
    QByteArray m_oldState;
    QStringList m_disks;
};

// What a tree looks like, entry by entry: kind, mode, owner, size, content
// digest or link target. Two equal snapshots hold the same data.
using TreeSnapshot = QMap<QString, QString>;
TreeSnapshot snapshot(const QString &root);
// Passes when both are equal; otherwise lists the entries that differ.
::testing::AssertionResult sameTree(const TreeSnapshot &actual, const TreeSnapshot &expected);

// The user's text of what action throws, or "<no error>".
QString errorOf(const std::function<void()> &action);

inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

// The fixture tree: nested folders, hidden files, an empty file, a 5 MB file,
// links (one dangling), names with spaces, quotes, a leading dash and
// non-ASCII letters.
void makeFixtureTree(const QString &root);

void writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);
// By the path's bytes, for names that aren't UTF-8 (which Qt's file classes
// can't name). Remove such files with unlink: QDir can't either.
bool writeRawFile(const QByteArray &path, const QByteArray &content);
QByteArray readRawFile(const QByteArray &path);
// Names in a directory, hidden ones included.
QStringList entries(const QString &directory);
