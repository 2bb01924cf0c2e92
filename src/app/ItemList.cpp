/*
 * Keeps the user's list of items and publishes it as model rows. Four sources feed it: the stored
 * paths with their dates, the volumes known to be open, the missing paths and the notes on who
 * holds an item. Changes go into these first, and rebuild() then derives the rows and emits only
 * what differs. The engine is asked on a separate thread by refresh(), and apply() takes the
 * answer on the main thread if no later question was asked. Paths are compared as identity() gives
 * them, so callers' spellings must pass through it first.
 */
#include "ItemList.h"

#include "MountWatcher.h"
#include "SmartFolderManager.h"
#include "VaultEngine.h"
#include "VaultError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <functional>

namespace {

QSettings userSettings() { return QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")); }

QString stateName(ItemList::State state)
{
    switch (state) {
    case ItemList::State::locked:
        return QStringLiteral("locked");
    case ItemList::State::open:
        return QStringLiteral("open");
    case ItemList::State::inPlace:
        return QStringLiteral("inPlace");
    case ItemList::State::missing:
        return QStringLiteral("missing");
    }
    return {};
}

// QFileInfo::exists() follows links, so a link whose target is gone would count as missing without
// the second test.
bool exists(const QString &path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// Runs work on a thread of its own, then done on the main thread unless the
// list is gone by then. Not the shared pool: a lock there may take it for
// many minutes.
void offMain(ItemList *list, std::function<std::function<void(ItemList *)>()> work)
{
    // The worker only carries the guard along; it is tested on the main thread, where the list
    // lives, so the list can't vanish between test and use.
    QPointer<ItemList> guard(list);
    QThread *thread = QThread::create([work = std::move(work), guard] {
        std::function<void(ItemList *)> done = work();
        QCoreApplication *app = QCoreApplication::instance();
        // The application object may be gone when long work ends; the result is then dropped.
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [done = std::move(done), guard] {
                if (guard)
                    done(guard.data());
            },
            Qt::QueuedConnection);
    });
    // The thread has no parent and deletes itself once it has finished.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace

// What the engine said was open, and which listed items are gone.
struct ItemList::Seen {
    QList<VaultEngine::OpenVolume> volumes;
    QSet<QString> missing;
};

ItemList::ItemList(QObject *parent) : QAbstractListModel(parent)
{
    load();
    // Mounts come and go in bursts (a lock's check volume, an opening's
    // export): one question once they have settled.
    m_settle.setSingleShot(true);
    m_settle.setInterval(150);
    connect(&m_settle, &QTimer::timeout, this, &ItemList::refresh);
    m_watcher = new MountWatcher(this);
    // Each start() begins the 150 ms anew: changes at 0, 100 and 200 ms lead to one refresh at 350
    // ms.
    connect(m_watcher, &MountWatcher::mountsChanged, &m_settle, qOverload<>(&QTimer::start));
    // The minutes a smart folder has left count down.
    m_minutes.setInterval(15000);
    connect(&m_minutes, &QTimer::timeout, this, &ItemList::rebuild);
    // Until the engine answers, items count as they are on disk.
    for (const Stored &stored : std::as_const(m_stored))
        if (!exists(stored.path))
            m_missing.insert(stored.path);
    // Shows rows at once from the stored list; the engine's answer replaces the guesses later.
    rebuild();
    refresh();
}

ItemList::~ItemList() = default;

// Brings a file URL or a path to one spelling, so that one item has one entry. An existing item
// gets its canonical path with links resolved. A missing one has none, so its absolute path is
// only tidied: "/a/../b.x" becomes "/b.x". Empty input stays empty.
QString ItemList::identity(const QString &location)
{
    QString path = location.startsWith(QLatin1String("file:")) ? QUrl(location).toLocalFile() : location;
    if (path.isEmpty())
        return path;
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : resolved;
}

void ItemList::load()
{
    // A value of another shape (a later version's, say) is left as it is:
    // the list starts empty and is not written until something is noted.
    const QVariant value = userSettings().value(QLatin1String(settingsKey));
    if (value.typeId() != QMetaType::QVariantList)
        return;
    for (const QVariant &element : value.toList()) {
        const QVariantMap map = element.toMap();
        const QString path = map.value(QStringLiteral("path")).toString();
        // A relative path would depend on the working directory, so it is skipped like an empty
        // one.
        if (path.isEmpty() || !QDir::isAbsolutePath(path))
            continue;
        const QDateTime usedAt = QDateTime::fromString(map.value(QStringLiteral("usedAt")).toString(), Qt::ISODate);
        // The first of several equal paths wins, which keeps the most forward place. A date that
        // can't be parsed stays invalid but doesn't cost the entry.
        if (std::none_of(m_stored.begin(), m_stored.end(), [&](const Stored &s) { return s.path == path; }))
            m_stored.append({path, usedAt});
    }
}

// Writes the whole list in its present order, which load() restores; the order is not worked out
// again from the dates.
void ItemList::store() const
{
    QVariantList list;
    for (const Stored &stored : m_stored)
        list.append(QVariantMap{{QStringLiteral("path"), stored.path},
                                {QStringLiteral("usedAt"), stored.usedAt.toString(Qt::ISODate)}});
    QSettings settings = userSettings();
    settings.setValue(QLatin1String(settingsKey), list);
    settings.sync();
}

// Expects a path from identity(). Removing and prepending keeps the path unique and gives it a
// fresh date. With storeNow false the caller must call store() itself, so several moves can share
// one write.
void ItemList::moveToFront(const QString &path, bool storeNow)
{
    m_stored.erase(std::remove_if(m_stored.begin(), m_stored.end(), [&](const Stored &s) { return s.path == path; }),
                   m_stored.end());
    m_stored.prepend({path, QDateTime::currentDateTimeUtc()});
    m_missing.remove(path);
    if (storeNow)
        store();
}

void ItemList::note(const QString &item)
{
    const QString path = identity(item);
    if (path.isEmpty())
        return;
    moveToFront(path, true);
    rebuild();
}

void ItemList::noteOpened(const QString &item, const QString &mountPoint, bool inPlace)
{
    const QString path = identity(item);
    moveToFront(path, true);
    // A fresh opening voids the old holders' note and any earlier volume of this item, so that
    // volumeOf() finds only the new mount point.
    m_inUse.remove(path);
    m_volumes.erase(std::remove_if(m_volumes.begin(), m_volumes.end(),
                                   [&](const VaultEngine::OpenVolume &v) { return v.item == path; }),
                    m_volumes.end());
    m_volumes.append({path, mountPoint, inPlace});
    rebuild();
    // An answer under way was asked before this opening: it would undo it.
    refresh();
}

// Drops the volume at once so that the row stops showing it open, then has the engine confirm. The
// item stays in the list.
void ItemList::noteClosed(const QString &item)
{
    const QString path = identity(item);
    m_inUse.remove(path);
    m_volumes.erase(std::remove_if(m_volumes.begin(), m_volumes.end(),
                                   [&](const VaultEngine::OpenVolume &v) { return v.item == path; }),
                    m_volumes.end());
    rebuild();
    refresh();
}

void ItemList::noteInUse(const QString &item, const QString &holders)
{
    const QString path = identity(item);
    // Empty holders withdraw the note. One on an item that isn't open lasts until the next
    // apply().
    if (holders.isEmpty())
        m_inUse.remove(path);
    else
        m_inUse.insert(path, holders);
    rebuild();
}

void ItemList::forget(const QString &item)
{
    const QString path = identity(item);
    const auto before = m_stored.size();
    m_stored.erase(std::remove_if(m_stored.begin(), m_stored.end(), [&](const Stored &s) { return s.path == path; }),
                   m_stored.end());
    // An unlisted item causes no write. A listed one that is still open comes back with the next
    // engine answer, since apply() lists every open volume.
    if (m_stored.size() == before)
        return;
    m_inUse.remove(path);
    store();
    rebuild();
}

// A listed item keeps its place and date under the new name; an unlisted one is put in front as
// just used.
void ItemList::renamed(const QString &from, const QString &to)
{
    const QString old = identity(from);
    const QString now = identity(to);
    bool found = false;
    for (Stored &stored : m_stored) {
        if (stored.path == old) {
            stored.path = now;
            found = true;
        }
    }
    if (!found)
        m_stored.prepend({now, QDateTime::currentDateTimeUtc()});
    // The new name was listed already (an item of that name, since gone):
    // one entry is left of it.
    QSet<QString> seen;
    // Goes front to back and keeps the first of equal paths: renaming A to B in [B, A, C] gives
    // [B, B, C] and then [B, C].
    m_stored.erase(std::remove_if(m_stored.begin(), m_stored.end(),
                                  [&](const Stored &s) {
                                      const bool again = seen.contains(s.path);
                                      seen.insert(s.path);
                                      return again;
                                  }),
                   m_stored.end());
    m_missing.remove(now);
    m_inUse.remove(old);
    store();
    rebuild();
}

void ItemList::refresh()
{
    // Numbers the question, so that an answer overtaken by a later refresh() can be told apart and
    // dropped.
    const quint64 generation = ++m_generation;
    QStringList paths;
    for (const Stored &stored : std::as_const(m_stored))
        paths.append(stored.path);
    // The worker gets copies of the paths and the number; the list's members are touched only on
    // the main thread.
    offMain(this, [paths, generation]() -> std::function<void(ItemList *)> {
        Seen seen;
        try {
            seen.volumes = VaultEngine::openVolumes();
        } catch (const std::exception &) {
            // The tool couldn't be run: what was known stays.
            return [](ItemList *) {};
        }
        for (const QString &path : paths)
            if (!exists(path))
                seen.missing.insert(path);
        return [seen, generation](ItemList *list) { list->apply(seen, generation); };
    });
}

void ItemList::apply(const Seen &seen, quint64 generation)
{
    // A later question is under way: its answer knows more.
    if (generation != m_generation)
        return;
    m_volumes = seen.volumes;
    m_missing = seen.missing;
    // Open, so the user has it: also what the command line opened.
    bool added = false;
    for (const VaultEngine::OpenVolume &volume : std::as_const(m_volumes)) {
        if (std::none_of(m_stored.begin(), m_stored.end(), [&](const Stored &s) { return s.path == volume.item; })) {
            // Appended, not moved to the front: being found open says nothing of when the user
            // last chose it.
            m_stored.append({volume.item, QDateTime::currentDateTimeUtc()});
            added = true;
        }
    }
    if (added)
        store();
    for (auto it = m_inUse.begin(); it != m_inUse.end();) {
        // A holders' note makes sense only for an open item. erase() returns the next position, so
        // the loop steps on only when it keeps an entry.
        if (!volumeOf(it.key()))
            it = m_inUse.erase(it);
        else
            ++it;
    }
    rebuild();
    // Emitted after each answer taken, even if no row changed; a stale answer or a failed question
    // emits nothing.
    emit refreshed();
}

void ItemList::setManager(SmartFolderManager *manager)
{
    if (manager == m_manager)
        return;
    // The old manager's connections go first, or its signals would go on changing this list.
    // Passing null just detaches.
    for (const QMetaObject::Connection &c : std::as_const(m_managerConnections))
        disconnect(c);
    m_managerConnections.clear();
    m_manager = manager;
    if (manager) {
        m_managerConnections
            << connect(manager, &SmartFolderManager::activeChanged, this, &ItemList::followManager)
            << connect(manager, &SmartFolderManager::timeoutMinutesChanged, this, &ItemList::rebuild)
            << connect(manager, &SmartFolderManager::created, this, &ItemList::note)
            << connect(manager, &QObject::destroyed, this, &ItemList::rebuild);
    }
    emit managerChanged();
    followManager();
}

// Only adds. A folder the manager no longer holds stays open here until noteClosed() or the
// engine's answer removes it.
void ItemList::followManager()
{
    // What the manager opened is listed, and shown open at once.
    if (m_manager) {
        bool added = false;
        for (const SmartFolderManager::Active &active : m_manager->active()) {
            const QString path = identity(active.lockedPath);
            if (std::none_of(m_stored.begin(), m_stored.end(), [&](const Stored &s) { return s.path == path; })) {
                moveToFront(path, false);
                added = true;
            }
            // A volume already known is kept as it is; a second record for the same item would
            // never be found by volumeOf().
            if (!volumeOf(path))
                m_volumes.append({path, active.mountPath, true});
        }
        // One write for all the folders added above.
        if (added)
            store();
    }
    rebuild();
}

// Tells what the list last learnt and doesn't ask the engine. It runs identity() on its argument,
// so it touches the file system.
std::optional<VaultEngine::OpenVolume> ItemList::volumeOf(const QString &item) const
{
    const QString path = identity(item);
    for (const VaultEngine::OpenVolume &volume : m_volumes)
        if (volume.item == path)
            return volume;
    return std::nullopt;
}

QString ItemList::mountPointOf(const QString &item) const
{
    const std::optional<VaultEngine::OpenVolume> volume = volumeOf(item);
    return volume ? volume->mountPoint : QString();
}

bool ItemList::isOpenInPlace(const QString &item) const
{
    const std::optional<VaultEngine::OpenVolume> volume = volumeOf(item);
    return volume && volume->inPlace;
}

// Derives all rows anew from the stored list and the state kept beside it, then publishes the
// smallest change. Whoever alters that state must call this, as the model's readers see only
// m_entries.
void ItemList::rebuild()
{
    QList<Entry> entries;
    bool anySmart = false;
    for (const Stored &stored : std::as_const(m_stored)) {
        Entry entry;
        entry.path = stored.path;
        entry.usedAt = stored.usedAt;
        entry.inUseBy = m_inUse.value(stored.path);
        // Open is tested before missing, so an item with a mounted volume shows open even if its
        // path was not found.
        if (const std::optional<VaultEngine::OpenVolume> volume = volumeOf(stored.path)) {
            entry.state = volume->inPlace ? State::inPlace : State::open;
            entry.mountPoint = volume->mountPoint;
            if (volume->inPlace && m_manager) {
                for (const SmartFolderManager::Active &active : m_manager->active()) {
                    // The mount point ties a volume to the manager's folder; only such a match
                    // makes the row smart and gives it minutes.
                    if (active.mountPath == volume->mountPoint) {
                        entry.smart = true;
                        entry.minutesLeft = m_manager->minutesLeft(active.id);
                        anySmart = true;
                    }
                }
            }
        } else if (m_missing.contains(stored.path)) {
            entry.state = State::missing;
        }
        entries.append(entry);
    }
    // Started only if idle: a start on each rebuild would put the next tick off again and again.
    // The timer stops with the last smart row.
    if (anySmart && !m_minutes.isActive())
        m_minutes.start();
    else if (!anySmart)
        m_minutes.stop();
    // usedAt is left out, so a new date alone emits nothing; a change of place shows in the order
    // of the paths.
    const auto same = [](const Entry &a, const Entry &b) {
        return a.path == b.path && a.state == b.state && a.mountPoint == b.mountPoint && a.smart == b.smart &&
               a.minutesLeft == b.minutesLeft && a.inUseBy == b.inUseBy;
    };
    const bool sameRows = entries.size() == m_entries.size() &&
                          std::equal(entries.begin(), entries.end(), m_entries.begin(),
                                     [](const Entry &a, const Entry &b) { return a.path == b.path; });
    // A different set or order of paths resets the model: [A, B] to [B, A] does. If only B opens,
    // the order holds and just row 1 is announced below.
    if (!sameRows) {
        beginResetModel();
        m_entries = entries;
        endResetModel();
        emit entriesChanged();
        return;
    }
    bool changed = false;
    for (qsizetype row = 0; row < entries.size(); ++row) {
        if (same(entries[row], m_entries[row]))
            continue;
        m_entries[row] = entries[row];
        emit dataChanged(index(int(row)), index(int(row)));
        changed = true;
    }
    if (changed)
        emit entriesChanged();
}

// The list is flat: a valid parent is a row, and rows have no children.
int ItemList::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

QHash<int, QByteArray> ItemList::roleNames() const
{
    return {{PathRole, "path"},           {NameRole, "name"},   {FolderRole, "folder"},
            {StateRole, "itemState"},         {MountPointRole, "mountPoint"}, {SmartRole, "smart"},
            {MinutesLeftRole, "minutesLeft"}, {InUseByRole, "inUseBy"}};
}

QVariant ItemList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const Entry &entry = m_entries[index.row()];
    switch (role) {
    case PathRole:
        return entry.path;
    case NameRole:
        // Cuts only the last suffix: "tax.2023.latchkeep" is shown as "tax.2023".
        return QFileInfo(entry.path).completeBaseName();
    case FolderRole:
        return QFileInfo(entry.path).absolutePath();
    case StateRole:
        return stateName(entry.state);
    case MountPointRole:
        return entry.mountPoint;
    case SmartRole:
        return entry.smart;
    case MinutesLeftRole:
        return entry.minutesLeft;
    case InUseByRole:
        return entry.inUseBy;
    }
    return {};
}

// One row as a map keyed by the role names, so its keys match what a delegate sees. A row out of
// range gives an empty map.
QVariantMap ItemList::get(int row) const
{
    QVariantMap map;
    if (row < 0 || row >= m_entries.size())
        return map;
    const QHash<int, QByteArray> roles = roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it)
        map.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
    return map;
}

int ItemList::openCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry &e) {
        return e.state == State::open || e.state == State::inPlace;
    }));
}

// Rows follow the stored order, so this is the foremost item not known to be missing; empty if
// there is none.
QString ItemList::lastItem() const
{
    for (const Entry &entry : m_entries)
        if (entry.state != State::missing)
            return entry.path;
    return {};
}

// Closes what is known to be open, one volume after another on a worker thread, and reports on the
// main thread. m_closing turns away a second call until then. With nothing open it still ends in
// closeAllFinished(true), later.
void ItemList::closeAll()
{
    if (m_closing)
        return;
    m_closing = true;
    m_keptOpen.clear();
    emit closingChanged();
    // A copy for the worker, since m_volumes may change on the main thread meanwhile.
    QList<VaultEngine::OpenVolume> volumes = m_volumes;
    offMain(this, [volumes]() -> std::function<void(ItemList *)> {
        QVariantList kept;
        QList<VaultEngine::OpenVolume> closed;
        for (const VaultEngine::OpenVolume &volume : volumes) {
            // Caught for each volume, so one that can't be closed doesn't keep the rest from being
            // tried.
            try {
                if (volume.inPlace)
                    VaultEngine::closeInPlace(volume.item, volume.mountPoint);
                else
                    VaultEngine::detach(VaultEngine::MountInfo{std::nullopt, volume.mountPoint}, VaultEngine::WhenBusy::refuse);
                closed.append(volume);
            } catch (const std::exception &error) {
                // Closed meanwhile from elsewhere: closed all the same.
                if (!VaultEngine::isMounted(volume.mountPoint)) {
                    closed.append(volume);
                    continue;
                }
                const auto *vaultError = dynamic_cast<const VaultError *>(&error);
                // Only a busy volume has holders to name; any other failure puts its error text in
                // the same field, so the user still reads a reason.
                const bool busy = vaultError && vaultError->code() == VaultError::Code::detachBusy;
                kept.append(QVariantMap{
                    {QStringLiteral("name"), QFileInfo(volume.item).completeBaseName()},
                    {QStringLiteral("path"), volume.item},
                    {QStringLiteral("mountPoint"), volume.mountPoint},
                    {QStringLiteral("inUseBy"),
                     busy ? VaultError::holdersSentence(vaultError->holders()) : errorText(error)}});
            }
        }
        return [kept, closed](ItemList *list) {
            for (const VaultEngine::OpenVolume &volume : closed) {
                // The manager hears of its folders at once, not only when
                // the mount table's news reaches it.
                if (volume.inPlace && list->m_manager)
                    list->m_manager->handleExternalUnmount(volume.mountPoint);
                list->noteClosed(volume.item);
            }
            // These go in after the closed ones are noted. Their volumes are still in m_volumes,
            // so a later apply() keeps the notes as long as the engine reports them open.
            for (const QVariant &entry : kept)
                list->m_inUse.insert(entry.toMap().value(QStringLiteral("path")).toString(),
                                     entry.toMap().value(QStringLiteral("inUseBy")).toString());
            list->m_keptOpen = kept;
            // Cleared before the signals, so a listener may call closeAll() again from
            // closeAllFinished().
            list->m_closing = false;
            list->rebuild();
            emit list->closingChanged();
            emit list->closeAllFinished(kept.isEmpty());
        };
    });
}
