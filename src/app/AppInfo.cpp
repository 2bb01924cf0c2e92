/*
 * Serves the UI version and licence texts fixed at build time, and turns resource paths into URLs
 * only when the resource exists. Just the terms URL can change later, and it signals only a real
 * change.
 */
#include "AppInfo.h"

#include <QFile>

namespace {
QUrl resourceUrl(const QString &resource)
{
    if (!QFile::exists(resource))
        return {};
    // The path brings its own colon: ":/a.svg" becomes "qrc:/a.svg".
    return QUrl(QStringLiteral("qrc") + resource);
}
} // namespace

AppInfo::AppInfo(QObject *parent) : QObject(parent), m_termsUrl(resourceUrl(defaultTermsResource)) {}

QString AppInfo::appVersion() const
{
    return QStringLiteral(LATCHKEEP_VERSION_SHORT " (" LATCHKEEP_BUILD_TEXT ")");
}

QUrl AppInfo::iconUrl() const
{
    return resourceUrl(iconResource);
}

QUrl AppInfo::homepage() const
{
    return QUrl(QStringLiteral(LATCHKEEP_HOMEPAGE));
}

QString AppInfo::licence() const
{
    return QStringLiteral("Free software, licensed under the LatchKeep licence: use, copy and share it free of "
                          "charge. It comes with no warranty.");
}

void AppInfo::setTermsUrl(const QUrl &url)
{
    if (m_termsUrl == url)
        return;
    m_termsUrl = url;
    emit termsUrlChanged();
}
