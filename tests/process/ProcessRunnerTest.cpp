/*
 * Runs real system tools through ProcessRunner and checks what a caller can rely on. A tool that
 * starts gives a ProcessResult whatever its exit code, and one that can't be started throws
 * ProcessLaunchError. Input, if given, goes to the tool's stdin, which is then closed, while both
 * outputs are collected as raw bytes. The last tests cover use from several threads at once and a
 * runner that dies before its tool.
 */
#include "ProcessRunner.h"

#include "Leftovers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QString kSh = QStringLiteral("/bin/sh");

// No input and empty input differ: std::nullopt leaves the child our own stdin, an empty
// QByteArray gives it a stdin that ends at once.
ProcessResult sh(const QString &script, const std::optional<QByteArray> &input = std::nullopt)
{
    return ProcessRunner::run(kSh, {QStringLiteral("-c"), script}, input);
}

} // namespace

TEST(ProcessRunner, MissingExecutableFailsBothAttemptsWithTheToolsName)
{
    const QString missing = QStringLiteral("/nonexistent/dir/no-such-tool");
    QElapsedTimer timer;
    timer.start();
    try {
        ProcessRunner::run(missing, {QStringLiteral("x")});
        FAIL() << "a missing tool must not give a result";
    } catch (const ProcessLaunchError &e) {
        // The pause before the second try is what makes run() slower than one
        // attempt; a lower bound, so it holds on any machine.
        EXPECT_GE(timer.elapsed(), 80);
        EXPECT_EQ(e.tool(), QStringLiteral("no-such-tool"));
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("Couldn't launch no-such-tool. "))) << e.what();
        EXPECT_FALSE(e.underlying().isEmpty());
        EXPECT_EQ(QString::fromUtf8(e.what()), e.description());
    }
}

TEST(ProcessRunner, FileWithoutExecutePermissionIsALaunchError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.sh"));
    // QFile creates files without an execute bit, so the launch is refused although the content is
    // a valid script.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    EXPECT_THROW(ProcessRunner::attempt(path, {}), ProcessLaunchError);
}

TEST(ProcessRunner, NonZeroExitIsAResultWithItsOutput)
{
    const ProcessResult r = sh(QStringLiteral("echo out; echo err >&2; exit 1"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stdoutBytes, QByteArray("out\n"));
    EXPECT_EQ(r.stderrBytes, QByteArray("err\n"));

    // $$ is the shell's own pid, so the shell dies by a signal and never sets an exit code. The
    // test asks only that this can't be taken for success.
    const ProcessResult killed = sh(QStringLiteral("kill -9 $$"));
    EXPECT_NE(killed.exitCode, 0);
}

TEST(ProcessRunner, SilentToolGivesEmptyOutputs)
{
    const ProcessResult r = ProcessRunner::run(QStringLiteral("/bin/true"), {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.stdoutBytes.isEmpty());
    EXPECT_TRUE(r.stderrBytes.isEmpty());
    EXPECT_EQ(r.stdoutString(), QString());
}

TEST(ProcessRunner, LargeOutputOnBothStreamsArrivesCompleteWithoutDeadlock)
{
    // stderr is written first and fills its pipe long before the tool exits:
    // a runner that read the streams one after the other would hang here.
    const ProcessResult r = sh(QStringLiteral("yes e | head -c 300000 >&2; yes o | head -c 300000"));
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.stdoutBytes.size(), 300000);
    ASSERT_EQ(r.stderrBytes.size(), 300000);
    // Each line is two bytes, so 300000 bytes hold 150000 of them. The count shows that the
    // streams weren't mixed, which the sizes alone would not.
    EXPECT_EQ(r.stdoutBytes.count("o\n"), 150000);
    EXPECT_EQ(r.stderrBytes.count("e\n"), 150000);
}

TEST(ProcessRunner, StandardInputArrivesByteForByteThenEndOfFile)
{
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once. The total
    // is well above the 64 KiB a Linux pipe holds by default, so it can't be passed on in one
    // piece.
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big.append(char(i * 7 % 256));
    // The explicit lengths count the carriage return and the NUL; without the 11, the third input
    // would end at "nul".
    const std::vector<QByteArray> inputs = {
        QByteArray("c2VjcmV0IHBhc3NwaHJhc2UgYmFzZTY0PQ==\n"),
        QByteArray("no line feed\r", 13),
        QByteArray("nul\0inside\n", 11),
        big,
        QByteArray(),
    };
    for (const QByteArray &input : inputs) {
        // cat only ends at end of file, so this also shows stdin was closed.
        const ProcessResult r = ProcessRunner::run(QStringLiteral("/bin/cat"), {}, input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.stdoutBytes, input) << input.size() << " bytes";
    }
}

TEST(ProcessRunner, ToolThatIgnoresItsInputIsStillAResult)
{
    // The shell exits without reading, and 500000 bytes don't fit in the pipe, so writing them
    // fails midway. That must neither end this process through SIGPIPE nor hide the exit code 3.
    const ProcessResult r = sh(QStringLiteral("exit 3"), QByteArray(500000, 'x'));
    EXPECT_EQ(r.exitCode, 3);
}

TEST(ProcessRunner, WithoutInputTheChildInheritsOurStandardInput)
{
    // /proc/self is whichever process looks it up: this test here, readlink in the script below.
    // Equal targets mean the descriptor was passed down through the shell.
    const QString ours = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/0"));
    const ProcessResult r = sh(QStringLiteral("readlink /proc/self/fd/0"));
    EXPECT_EQ(r.stdoutString().trimmed(), ours);
}

TEST(ProcessRunner, InvalidUtf8DecodesToReplacementCharacters)
{
    // Filled by hand, as only the decoding matters. 0xff and 0xfe never occur in UTF-8 and give
    // one U+FFFD each; the last 0xc3 lacks its second byte and gives one more.
    ProcessResult r;
    r.stdoutBytes = QByteArray("ok \xff\xfe end");
    r.stderrBytes = QByteArray("caf\xc3\xa9 \xc3");
    EXPECT_EQ(r.stdoutString(), QStringLiteral("ok \uFFFD\uFFFD end"));
    EXPECT_EQ(r.stderrString(), QStringLiteral("caf\u00e9 \uFFFD"));
}

TEST(ProcessRunner, RunsOnPlainThreadsAtTheSameTime)
{
    // The engine calls the runner from worker threads that have no event loop.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // moved meanwhile.
    std::vector<ProcessResult> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&results, i] {
            results[i] = ProcessRunner::run(QStringLiteral("/bin/cat"), {}, QByteArray::number(i).repeated(70000));
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(results[i].stdoutBytes, QByteArray::number(i).repeated(70000));
}

// A tool must not outlive the process that ran it: a killed lock would
// otherwise leave its volume being made, a killed removal its cp copying,
// on their own.
TEST(ProcessRunner, ToolEndsWhenTheProcessThatRanItIsKilled)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("tool.pid"));
    const pid_t runner = ::fork();
    if (runner == 0) {
        // The pid is written under another name and then renamed, so the file is complete once it
        // exists. exec keeps the shell's pid, so the number read is that of sleep.
        sh(QStringLiteral("echo $$ > '%1.new' && mv '%1.new' '%1' && exec sleep 600").arg(pidFile));
        ::_exit(0);
    }
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(pidFile) && waited.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t tool = pid_t(file.readAll().trimmed().toInt());
    // toInt gives 0 for text that is no number, and kill with pid 0 would signal this test's whole
    // process group.
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(!Leftovers::ended(tool));

    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    // The tool is the runner's child, not ours, so waitpid can't wait for it and its end has to be
    // polled.
    waited.restart();
    while (!Leftovers::ended(tool) && waited.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(!Leftovers::ended(tool));
    ::kill(tool, SIGKILL);
}
