/*
 * Turns a resource location into a file in the cache folder and hands the result to the desktop.
 * An empty URL from the first step stops the second.
 */
#include "TermsDocument.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QUrl TermsDocument::openableUrl(const QUrl &url)
{
    // "qrc:/a/b.html" has the path "/a/b.html" and becomes ":/a/b.html", the form QFile reads.
    QString resource;
    if (url.scheme() == QLatin1String("qrc"))
        resource = QLatin1Char(':') + url.path();
    else if (url.scheme().isEmpty() && url.path().startsWith(QLatin1String(":/")))
        resource = url.path();
    else
        return url;

    QFile source(resource);
    if (!source.open(QIODevice::ReadOnly))
        return {};
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return {};
    // Rewritten every time, so the copy is always the version this build
    // asks the user to accept.
    QSaveFile copy(QDir(folder).filePath(QFileInfo(resource).fileName()));
    // The new copy takes the name only at commit(), so a failed write leaves an earlier copy
    // whole.
    if (!copy.open(QIODevice::WriteOnly) || copy.write(source.readAll()) < 0 || !copy.commit())
        return {};
    return QUrl::fromLocalFile(copy.fileName());
}

void TermsDocument::open(const QUrl &url)
{
    const QUrl target = openableUrl(url);
    if (!target.isEmpty())
        QDesktopServices::openUrl(target);
}
