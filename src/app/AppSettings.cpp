/*
 * Loads the accepted terms version once at construction, then serves reads from memory and writes
 * each change through to QSettings before announcing it.
 */
#include "AppSettings.h"

#include <QSettings>

namespace {
QSettings userSettings()
{
    return QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep"));
}
} // namespace

AppSettings::AppSettings(QObject *parent) : QObject(parent)
{
    m_accepted = userSettings().value(settingsKey).toString();
}

void AppSettings::setAcceptedTermsVersion(const QString &version)
{
    if (m_accepted == version)
        return;
    m_accepted = version;
    {
        // The block ends the settings object before the signal runs its slots.
        QSettings settings = userSettings();
        settings.setValue(settingsKey, version);
        settings.sync();
    }
    emit acceptedTermsVersionChanged();
}

void AppSettings::accept()
{
    setAcceptedTermsVersion(currentVersion);
}
