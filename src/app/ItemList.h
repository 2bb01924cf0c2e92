#pragma once

// The items this user locked or opened here, each with what it is right
// now: locked, open as a volume (and where), open in place (a smart folder
// with the minutes before it closes by itself), or missing. The list lives
// in the user's settings, most recently used first. What is open is asked of
// the engine at start, whenever the mount table changes and after every
// action, so that items opened elsewhere (the command line, another window,
// a run that crashed) show as open too, and are listed from then on.
//
// Main thread only; the engine is asked on a thread of its own.

#include "SmartFolderManager.h"
#include "VaultTypes.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class MountWatcher;

// A list model, most recently used first, with the roles path, name (the
// file name without ".latchkeep"), folder (where it lies), itemState
// ("locked", "open", "inPlace" or "missing"), mountPoint ("" unless open),
// smart (true for a smart folder of the manager's: it closes by itself), minutesLeft
// (before it does; -1 for the others) and inUseBy (the programs that kept it
// open when the user last closed it, or ""). A change of state changes its
// row only, so a row keeps its focus while the minutes count down.
class ItemList : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY entriesChanged FINAL)
    Q_PROPERTY(int openCount READ openCount NOTIFY entriesChanged FINAL)
    // The item used last that is still there; "" when none.
    Q_PROPERTY(QString lastItem READ lastItem NOTIFY entriesChanged FINAL)
    // Whose smart folders close by themselves; set by the window.
    Q_PROPERTY(SmartFolderManager *manager READ manager WRITE setManager NOTIFY managerChanged FINAL)
    // closeAll() is under way.
    Q_PROPERTY(bool closing READ closing NOTIFY closingChanged FINAL)
    // What the last closeAll() had to leave open, each a map with name,
    // path, mountPoint and inUseBy; empty when it closed everything.
    Q_PROPERTY(QVariantList keptOpen READ keptOpen NOTIFY closingChanged FINAL)

public:
    enum class State { locked, open, inPlace, missing };
    struct Entry {
        QString path;
        QDateTime usedAt;
        State state = State::locked;
        QString mountPoint;
        bool smart = false;
        int minutesLeft = -1;
        QString inUseBy;
    };

    static constexpr const char *settingsKey = "latchkeep.items.v1";

    // Reads the stored list and asks at once what is open.
    explicit ItemList(QObject *parent = nullptr);
    ~ItemList() override;

    enum Role { PathRole = Qt::UserRole + 1, NameRole, FolderRole, StateRole, MountPointRole, SmartRole,
                MinutesLeftRole, InUseByRole };
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QList<Entry> items() const { return m_entries; }
    int count() const { return int(m_entries.size()); }
    int openCount() const;
    QString lastItem() const;
    SmartFolderManager *manager() const { return m_manager; }
    void setManager(SmartFolderManager *manager);
    bool closing() const { return m_closing; }
    QVariantList keptOpen() const { return m_keptOpen; }

    // One row as a map of its roles, for scripts; empty past the end.
    Q_INVOKABLE QVariantMap get(int row) const;

    // The same item however it was named: links resolved, "file:" URLs taken.
    static QString identity(const QString &location);

    // Lists the item, or moves it to the front, and stores the list.
    Q_INVOKABLE void note(const QString &item);
    // Shown so at once, before the engine is asked again.
    void noteOpened(const QString &item, const QString &mountPoint, bool inPlace);
    void noteClosed(const QString &item);
    // The programs that kept the item open when the user closed it; "" once
    // it closed or another close starts.
    void noteInUse(const QString &item, const QString &holders);
    Q_INVOKABLE void forget(const QString &item);
    // The item has a new name: its entry takes it, in its place.
    void renamed(const QString &from, const QString &to);
    // Asks the engine again what is open; the answer arrives later.
    Q_INVOKABLE void refresh();

    std::optional<VaultEngine::OpenVolume> volumeOf(const QString &item) const;
    Q_INVOKABLE QString mountPointOf(const QString &item) const;
    Q_INVOKABLE bool isOpenInPlace(const QString &item) const;

    // Closes every open item, refusing those that programs still use; the
    // smart folders among them through nothing but the engine, so that it
    // also works while their manager is busy. keptOpen says what stayed.
    Q_INVOKABLE void closeAll();

signals:
    void entriesChanged();
    void managerChanged();
    void closingChanged();
    // An answer of the engine has been applied.
    void refreshed();
    // closeAll() has ended; allClosed when nothing is open any more.
    void closeAllFinished(bool allClosed);

private:
    struct Stored {
        QString path;
        QDateTime usedAt;
    };
    struct Seen;

    void load();
    void store() const;
    void apply(const Seen &seen, quint64 generation);
    void rebuild();
    void followManager();
    void moveToFront(const QString &path, bool storeNow);

    QList<Stored> m_stored;
    QList<VaultEngine::OpenVolume> m_volumes;
    QSet<QString> m_missing;
    QHash<QString, QString> m_inUse;
    QList<Entry> m_entries;
    QPointer<SmartFolderManager> m_manager;
    QList<QMetaObject::Connection> m_managerConnections;
    MountWatcher *m_watcher = nullptr;
    QTimer m_settle;
    QTimer m_minutes;
    quint64 m_generation = 0;
    bool m_closing = false;
    QVariantList m_keptOpen;
};
