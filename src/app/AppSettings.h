#pragma once

// The terms acceptance, kept in the user's settings (QSettings, organisation
// and application "LatchKeep") under "latchkeep.acceptedTermsVersion".

#include <QObject>
#include <QString>

class AppSettings : public QObject {
    Q_OBJECT
    // "" when nothing was stored. Writing stores at once.
    Q_PROPERTY(QString acceptedTermsVersion READ acceptedTermsVersion WRITE setAcceptedTermsVersion NOTIFY acceptedTermsVersionChanged FINAL)
    Q_PROPERTY(QString currentTermsVersion READ currentTermsVersion CONSTANT FINAL)
    // acceptedTermsVersion equals currentTermsVersion exactly: show the main window.
    Q_PROPERTY(bool termsAccepted READ termsAccepted NOTIFY acceptedTermsVersionChanged FINAL)

public:
    static inline const QString settingsKey = QStringLiteral("latchkeep.acceptedTermsVersion");
    static inline const QString currentVersion = QStringLiteral("2");

    explicit AppSettings(QObject *parent = nullptr);

    QString acceptedTermsVersion() const { return m_accepted; }
    void setAcceptedTermsVersion(const QString &version);
    QString currentTermsVersion() const { return currentVersion; }
    bool termsAccepted() const { return m_accepted == currentVersion; }

    // The terms gate's accept callback: stores the current version.
    Q_INVOKABLE void accept();

signals:
    void acceptedTermsVersionChanged();

private:
    QString m_accepted;
};
