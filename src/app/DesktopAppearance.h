#pragma once

// Whether the window is drawn light or dark: as the desktop prefers, through
// the XDG desktop portal's "color-scheme" setting (org.freedesktop.appearance),
// followed live as the user switches. 1 asks for dark, 2 for light; no
// preference (0) or no portal is light, as GNOME and most desktops draw an
// application that has not been told otherwise.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

class DesktopAppearance : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged FINAL)
    // "dark" or "light" to draw it so whatever the desktop says; "" follows
    // the desktop. LATCHKEEP_COLOR_SCHEME gives it at start.
    Q_PROPERTY(QString forced READ forced WRITE setForced NOTIFY darkChanged FINAL)

public:
    // The user's session bus.
    explicit DesktopAppearance(QObject *parent = nullptr);
    // Another bus (a private test bus).
    explicit DesktopAppearance(const QDBusConnection &bus, QObject *parent = nullptr);

    bool dark() const;
    QString forced() const { return m_forced; }
    void setForced(const QString &scheme);
    // The portal's value: 0 no preference, 1 dark, 2 light.
    int colorScheme() const { return m_colorScheme; }

signals:
    void darkChanged();

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void ask();
    void setColorScheme(int scheme);

    QDBusConnection m_bus;
    int m_colorScheme = 0;
    QString m_forced;
};
