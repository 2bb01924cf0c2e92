/*
 * Asks the desktop's file manager over D-Bus to show a path and falls back to the opener program
 * when there is no session bus or the call fails. Both ways are asynchronous and hang on context,
 * so done isn't called once context is destroyed.
 */
#include "FileManager.h"

#include "SystemTools.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QUrl>

namespace FileManager {

namespace {

void openWithOpener(const QString &folder, QObject *context, const std::function<void(bool)> &done)
{
    auto *process = new QProcess(context);
    QObject::connect(process, &QProcess::finished, context, [process, done](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        done(status == QProcess::NormalExit && code == 0);
    });
    // Only a failed start is handled here, as finished never follows it. A crash emits both
    // signals, and answering here as well would call done twice.
    QObject::connect(process, &QProcess::errorOccurred, context, [process, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        done(false);
    });
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(SystemTools::opener(), {folder});
}

} // namespace

void show(const QString &path, bool select, QObject *context, std::function<void(bool)> done)
{
    // The opener can't select an item, so it gets the holding folder: "/a/b.x" with select gives
    // "/a".
    const QString folder = select ? QFileInfo(path).absolutePath() : path;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openWithOpener(folder, context, done);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), select ? QStringLiteral("ShowItems") : QStringLiteral("ShowFolders"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // No answer within 10 seconds counts as an error and leads to the opener.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, folder, context, done] {
        watcher->deleteLater();
        if (watcher->isError())
            openWithOpener(folder, context, done);
        else
            done(true);
    });
}

QString notShownText(const QString &path)
{
    return QStringLiteral("No file manager could be opened to show \u201c%1\u201d: this desktop offers none. "
                          "It is here:\n%2")
        .arg(QFileInfo(path).fileName(), path);
}

} // namespace FileManager
