// SIGTERM, SIGINT and SIGHUP end the application through its ordinary quit,
// so that the open smart folders are detached on the way out.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTest>

#include <csignal>

// Each row starts a helper process of its own, since the signal ends it.
class SignalQuitTest : public QObject {
    Q_OBJECT

private slots:
    void signalEndsInCleanQuit_data();
    void signalEndsInCleanQuit();
};

void SignalQuitTest::signalEndsInCleanQuit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void SignalQuitTest::signalEndsInCleanQuit()
{
    QFETCH(int, signalNumber);
    QProcess helper;
    helper.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("smart_signal_quit_helper")));
    QVERIFY(helper.waitForStarted());
    // "ready" comes from the helper's event loop, after its handlers are installed; an earlier
    // signal could simply kill it. A helper that dies first ends the wait too.
    QVERIFY(QTest::qWaitFor([&] { return helper.canReadLine() || helper.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(helper.readLine(), QByteArray("ready\n"));

    ::kill(pid_t(helper.processId()), signalNumber);
    const bool ended = helper.waitForFinished(10000);
    // QVERIFY returns from the test on failure, so a hanging helper is killed before it.
    if (!ended)
        helper.kill();
    QVERIFY(ended);
    // Death by the signal itself would show as CrashExit.
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    QCOMPARE(helper.readAll(), QByteArray("quitting\n"));
}

QTEST_GUILESS_MAIN(SignalQuitTest)
#include "SignalQuitTest.moc"
