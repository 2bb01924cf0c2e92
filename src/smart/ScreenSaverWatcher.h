#pragma once

#include "NameOwner.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <memory>
#include <vector>

// The desktop's screen saver on the session bus: ActiveChanged(true) from
// org.freedesktop.ScreenSaver (KDE, Xfce, most others) or org.gnome.ScreenSaver
// (GNOME Shell) means the screen just locked. Only signals sent by the owner
// of those names are heard.
class ScreenSaverWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit ScreenSaverWatcher(const QDBusConnection &sessionBus, QObject *parent = nullptr);

signals:
    void screenLocked();

private slots:
    void onActiveChanged(bool active);

private:
    std::vector<std::unique_ptr<NameOwner>> m_owners;
};
