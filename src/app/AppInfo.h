#pragma once

// Values the about sheet and the brand header show.

#include <QObject>
#include <QString>
#include <QUrl>

class AppInfo : public QObject {
    Q_OBJECT
    // "<version> (<build>)", e.g. "1.0 (1)".
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT FINAL)
    // The application icon (SVG in the resources); empty when it is missing,
    // so the UI falls back to its lock symbol.
    Q_PROPERTY(QUrl iconUrl READ iconUrl CONSTANT FINAL)
    // The full terms of use, shown by the terms link. The UI module may point
    // it at its own document.
    Q_PROPERTY(QUrl termsUrl READ termsUrl WRITE setTermsUrl NOTIFY termsUrlChanged FINAL)
    // The project's web address, as the build was told it.
    Q_PROPERTY(QUrl homepage READ homepage CONSTANT FINAL)
    // The licence in one sentence, for the about sheet.
    Q_PROPERTY(QString licence READ licence CONSTANT FINAL)

public:
    static inline const QString iconResource = QStringLiteral(":/LatchKeep/App/latchkeep.svg");
    static inline const QString defaultTermsResource = QStringLiteral(":/LatchKeep/UI/terms/terms-of-use.html");

    explicit AppInfo(QObject *parent = nullptr);

    QString appVersion() const;
    QUrl iconUrl() const;
    QUrl termsUrl() const { return m_termsUrl; }
    QUrl homepage() const;
    QString licence() const;
    void setTermsUrl(const QUrl &url);

signals:
    void termsUrlChanged();

private:
    QUrl m_termsUrl;
};
