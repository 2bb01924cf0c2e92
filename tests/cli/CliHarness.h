#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Runs the built latchkeep-cli as a user would, each test in its own
// temporary home and runtime directory, and leaves no mount or helper
// process behind, also when the test fails.
class CliTest : public ::testing::Test {
protected:
    struct Run {
        int exitCode = -1;
        QString out;
        QString err;
    };
    struct TerminalRun {
        int exitCode = -1;
        QByteArray terminal; // everything the terminal showed (prompts, progress, errors)
        QByteArray out;      // standard output, a pipe
        bool echoOn = false; // the terminal's echo once the program has ended
    };

    void SetUp() override;
    void TearDown() override;

    // Without a controlling terminal, so a prompt can never wait for a person.
    // With terminateAfter, SIGTERM is sent once that text shows on stderr.
    Run cli(const QStringList &arguments, const QByteArray &stdinBytes = {},
            const QByteArray &terminateAfter = {}) const;
    // On a pseudo-terminal; each line is typed once its prompt has appeared.
    TerminalRun cliOnTerminal(const QStringList &arguments, const QList<QPair<QByteArray, QByteArray>> &answers) const;

    QString path(const QString &relative) const { return m_root.filePath(QStringLiteral("work/") + relative); }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QStringList mountsBelowRoot() const;

private:
    QStringList environment() const;
    void unmountAndStopHelpers();

    QTemporaryDir m_root;
};

// Small trees written and compared by relative path: type, content, mode
// and link target.
namespace Tree {
void writeFile(const QString &path, const QByteArray &content);
// Nested folders, hidden files, an empty file, a symbolic link, awkward names.
void makeSample(const QString &root);
QStringList describe(const QString &root, bool withModes = true);
} // namespace Tree
