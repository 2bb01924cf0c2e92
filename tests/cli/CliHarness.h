#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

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

    // Without a controlling terminal, so a prompt can never wait for a person,
    // in the work folder and allowed core files of any size (ulimit -c
    // unlimited), as a user who debugs crashes has it. With terminateAfter,
    // signal (SIGTERM unless told) is sent once that text shows on stderr.
    Run cli(const QStringList &arguments, const QByteArray &stdinBytes = {}, const QByteArray &terminateAfter = {},
            int signal = SIGTERM) const;
    // cli() with another working folder, as after "cd there".
    Run cliIn(const QString &workingDirectory, const QStringList &arguments);
    // The same, left running (its input written and closed) for the test to
    // act while it works; finish() waits for its end.
    std::unique_ptr<QProcess> startCli(const QStringList &arguments, const QByteArray &stdinBytes = {}) const;
    Run finish(QProcess &process) const;
    // Left running with its input open, so that it waits at its first read
    // of a secret; asUser runs it under that user and group id.
    std::unique_ptr<QProcess> waitingCli(const QStringList &arguments, std::optional<uint> asUser = std::nullopt) const;
    // Processes that run with this test's runtime directory: the helpers of
    // its volumes and the tools the CLI started.
    QList<pid_t> helpers() const;
    // The helpers still running after a while of waiting for them to end.
    QList<pid_t> waitForHelpers() const;
    // On a pseudo-terminal; each line is typed once its prompt has appeared.
    TerminalRun cliOnTerminal(const QStringList &arguments, const QList<QPair<QByteArray, QByteArray>> &answers) const;

    QString path(const QString &relative) const { return m_root.filePath(QStringLiteral("work/") + relative); }
    // A program in the test's own folder (outside the work folder): a shell
    // script with that text.
    QString writeScript(const QString &name, const QByteArray &text) const;
    // The built latchkeep-image beside the CLI.
    static QString imageTool();
    // Checks condition every stepMs until it holds or ms have passed;
    // whether it holds at the end.
    static bool waitUntil(const std::function<bool()> &condition, int ms, int stepMs = 20);
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString runtimeDir() const { return m_root.filePath(QStringLiteral("run")); }
    QStringList mountsBelowRoot() const;

    // From here on every run is an ordinary user's: when the test runs as
    // root, the unprivileged "nobody", who then owns the test's folders;
    // otherwise this user. For the faults only a user meets (permissions
    // root ignores). Root can't look into that user's volumes: go through
    // asUser() there.
    void runAsOrdinaryUser();
    // Any program, run as the CLI is (that user, the work folder, its
    // environment).
    Run asUser(const QString &program, const QStringList &arguments, const QByteArray &stdinBytes = {}) const;
    // The same, left running for the test to act while it works; finish()
    // waits for its end.
    std::unique_ptr<QProcess> startAsUser(const QString &program, const QStringList &arguments) const;
    // What the test itself made below path, given to that user.
    void giveToUser(const QString &path) const;
    std::optional<uint> ordinaryUser() const { return m_user; }

    // More NAME=value for every run of the CLI, in place of any value of
    // that name it would have.
    QStringList extraEnvironment;

private:
    QStringList environment() const;
    void prepare(QProcess &process, std::optional<uint> asUser) const;
    void unmountAndStopHelpers();
    // What was mounted below the root, now unmounted (lazily).
    QStringList unmountAll() const;
    Run collect(QProcess &process, const QByteArray &terminateAfter, int signal) const;

    QTemporaryDir m_root;
    QString m_workingDirectory; // empty: the work folder
    std::optional<uint> m_user; // every run as this user (runAsOrdinaryUser)
    // What takes down the test's mounts, helpers and folder should the test
    // program die before its TearDown; told "done" there.
    pid_t m_guardian = -1;
    int m_guardianPipe = -1;
};

// Small trees written and compared by relative path: type, content, mode
// and link target.
namespace Tree {
void writeFile(const QString &path, const QByteArray &content);
// Nested folders, hidden files, an empty file, a symbolic link, awkward names.
void makeSample(const QString &root);
QStringList describe(const QString &root, bool withModes = true);
} // namespace Tree
