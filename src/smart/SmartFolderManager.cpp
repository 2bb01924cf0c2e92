/*
 * Creates smart folders, opens them in place and closes them again on request, when idle, or on
 * screen lock, logout, suspend and quit. Creating, opening and ordinary closing go through
 * offMain(), which runs the engine on a separate thread and brings the outcome back to the main
 * thread, where m_active, m_opening and m_closing change. The stored list follows the open and
 * opening folders, so that the next start can adopt or repair them. Automatic closes with one
 * cause share a Batch, which is summed up when its last close ends. Quitting alone closes folders
 * in the calling thread.
 */
#include "SmartFolderManager.h"

#include "DesktopNotifier.h"
#include "FolderLook.h"
#include "MountTable.h"
#include "QuotedName.h"
#include "RecoveryKey.h"
#include "SecureWipe.h"
#include "SystemEvents.h"
#include "VaultEngine.h"
#include "VaultError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace {

// Appended to a mount path to guess the item's path when no entry in the list knows it; see
// handleExternalUnmount().
const QString extension = QStringLiteral(".latchkeep");

// Built anew for each use with fixed names, so that reading in recoverPersisted() and writing in
// persist() reach the same store.
QSettings userSettings() { return QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")); }

// File dialogs hand over file:// URLs, the command line plain paths.
QString localPath(const QString &pathOrUrl)
{
    QString path = pathOrUrl;
    if (pathOrUrl.startsWith(QLatin1String("file:")))
        path = QUrl(pathOrUrl).toLocalFile();
    // An empty path is handed back as it is, before anything tries to make it absolute.
    if (path.isEmpty())
        return path;
    // Relative paths are resolved against the current directory and dots are folded:
    // "../a//b.latchkeep" seen from /home/u/docs becomes /home/u/a/b.latchkeep. Symbolic links are
    // not resolved.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// "Photos.latchkeep" gives "Photos", "my.photos.latchkeep" gives "my.photos".
QString folderName(const QString &item) { return QFileInfo(item).completeBaseName(); }

// The error must not be null, since rethrowing a null exception_ptr is undefined; callers test it
// first. Exceptions without a text, or not derived from std::exception, get the general sentence,
// so the user is never shown an empty error.
QString textOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        const QString text = errorText(e);
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return QStringLiteral("The operation couldn't be completed.");
}

// A line naming the programs that keep a busy folder open, so that the
// user knows what to quit; nothing when none could be told.
QString busyHolders(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        // The leading line break lets announce() append the result straight to a sentence;
        // startClose() trims it off where the text stands alone.
        if (!e.holders().isEmpty())
            return QLatin1Char('\n') + VaultError::holdersSentence(e.holders());
    } catch (...) {
    }
    return {};
}

// Rethrowing is the way to get at the type behind an exception_ptr. The error must not be null;
// one that isn't a VaultError simply has no code and gives false.
bool hasCode(const std::exception_ptr &error, VaultError::Code code)
{
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        return e.code() == code;
    } catch (...) {
    }
    return false;
}

bool isDetachBusy(const std::exception_ptr &error) { return hasCode(error, VaultError::Code::detachBusy); }

bool isTargetFolderExists(const std::exception_ptr &error)
{
    return hasCode(error, VaultError::Code::targetFolderExists);
}

// The stored list: an array whose every element maps names to texts. A value
// of any other shape (perhaps written by a later version) is not ours to
// rewrite, so recovery leaves it alone.
std::optional<QList<QVariantMap>> readStoredList(const QVariant &value)
{
    // No stored value, as on a first run, also ends here; the caller then neither repairs nor
    // writes anything.
    if (!value.isValid() || value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<QVariantMap> entries;
    for (const QVariant &element : value.toList()) {
        // One element of the wrong shape rejects the whole list, not just itself: persist()
        // rewrites the list as a whole and would drop what was skipped.
        if (element.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariantMap map = element.toMap();
        // Only the type of each field is checked, so additional names pass. Whether the needed
        // names are there is for recoverPersisted() to decide.
        for (const QVariant &field : map)
            if (field.typeId() != QMetaType::QString)
                return std::nullopt;
        entries.append(map);
    }
    return entries;
}

// “A”, “B” and “C”.
QString listOfNames(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(quotedName(name));
    // No names give an empty text, a single one stands without "and".
    if (quoted.size() < 2)
        return quoted.value(0);
    // With A, B and C, C is taken off, A and B are joined by a comma, and C follows after "and".
    const QString last = quoted.takeLast();
    return quoted.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// Observers hear of real changes only.
template <typename T> bool assign(T &field, const T &value)
{
    // The result tells the setter whether to emit its signal, so setting the same value twice
    // emits once.
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

// The notifier is set after the other constructor has finished, so recovery at start-up runs
// without one. The new SystemEvents has no parent yet and is adopted in observeSystemEvents().
SmartFolderManager::SmartFolderManager(QObject *parent) : SmartFolderManager(Clock(), new SystemEvents(), parent)
{
    setNotifier(new DesktopNotifier());
}

SmartFolderManager::SmartFolderManager(Clock clock, SystemEvents *events, QObject *parent)
    : QObject(parent), m_clock(std::move(clock))
{
    // An empty clock is replaced before recovery runs, because recoverPersisted() already asks
    // now() for the time. Calling an empty std::function would throw.
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTimeUtc(); };
    // What earlier runs left when they died (a killed lock's image, a dead
    // volume's mount and sealed folder) goes before anything is reconciled.
    VaultEngine::clearLeftovers();
    recoverPersisted();
    startTimer();
    observeSystemEvents(events);
}

// Open folders are not closed here; that is tied to the quitting signal. Running tasks aren't
// waited for either: the guard in offMain() drops their results once the manager is gone.
SmartFolderManager::~SmartFolderManager() { SecureWipe::wipe(m_recoveryKeyToShow); }

QDateTime SmartFolderManager::now() const { return m_clock(); }

// Built afresh on each call. The minutes left are worked out at that moment, so they go down
// between two activeChanged signals without one being emitted.
QVariantList SmartFolderManager::activeList() const
{
    QVariantList list;
    for (const Active &a : m_active)
        list.append(QVariantMap{{QStringLiteral("id"), a.id},
                                {QStringLiteral("name"), a.name},
                                {QStringLiteral("lockedPath"), a.lockedPath},
                                {QStringLiteral("mountPath"), a.mountPath},
                                {QStringLiteral("mountedAt"), a.mountedAt},
                                {QStringLiteral("idleSince"), a.idleSince},
                                {QStringLiteral("minutesLeft"), minutesLeft(a.id)},
                                {QStringLiteral("inUseBy"), m_inUseBy.value(a.id)}});
    return list;
}

// Gives -1 for an id that isn't open and 0 for a folder that is due. A timeout below one minute
// counts as one, as in newBatch(), so that the display and tick() agree.
int SmartFolderManager::minutesLeft(const QString &id) const
{
    for (const Active &a : m_active) {
        if (a.id != id)
            continue;
        // The product is computed in 64 bits, so a very large timeout can't overflow an int.
        const qint64 left = qint64(std::max(m_timeoutMinutes, 1)) * 60 - a.idleSince.secsTo(now());
        // Rounds up to full minutes: with a timeout of 10 and 61 seconds idle, 539 seconds are
        // left, and (539 + 59) / 60 gives 9. The display thus reaches 0 only when the folder is
        // due.
        return left <= 0 ? 0 : int((left + 59) / 60);
    }
    return -1;
}

void SmartFolderManager::setKeepOpenAtQuit(bool keep)
{
    if (assign(m_keepOpenAtQuit, keep))
        emit keepOpenAtQuitChanged();
}

// ---- observable fields

void SmartFolderManager::setActive(const QList<Active> &active)
{
    // Only the list in memory changes here. Callers follow up with persist(), or the stored list
    // would fall behind.
    if (assign(m_active, active))
        emit activeChanged();
}

// Stored as given; the lower limit of one minute is applied where the value is used. The timer
// needs no restart, because tick() reads the timeout anew each time.
void SmartFolderManager::setTimeoutMinutes(int minutes)
{
    if (assign(m_timeoutMinutes, minutes))
        emit timeoutMinutesChanged();
}

void SmartFolderManager::setBusy(bool busy)
{
    if (assign(m_isBusy, busy))
        emit isBusyChanged();
}

void SmartFolderManager::setStatusMessage(const QString &text)
{
    if (assign(m_statusMessage, text))
        emit statusMessageChanged();
}

void SmartFolderManager::setErrorMessage(const QString &text)
{
    // Only fail() says which input the error refuses.
    if (text.isEmpty())
        m_credentialRefused = false;
    if (assign(m_errorMessage, text))
        emit errorMessageChanged();
}

void SmartFolderManager::setSuccessMessage(const QString &text)
{
    if (assign(m_successMessage, text))
        emit successMessageChanged();
}

void SmartFolderManager::setRecoveryKeyItem(const QString &path)
{
    if (assign(m_recoveryKeyItem, path))
        emit recoveryKeyItemChanged();
}

// Takes ownership and deletes the notifier set before. Null is allowed and turns announcements
// off. The same pointer must return early, or the notifier about to be kept would be deleted.
void SmartFolderManager::setNotifier(DesktopNotifier *notifier)
{
    if (notifier == m_notifier)
        return;
    delete m_notifier;
    m_notifier = notifier;
    if (notifier)
        notifier->setParent(this);
}

void SmartFolderManager::clearMessages()
{
    setErrorMessage(QString());
    setSuccessMessage(QString());
}

void SmartFolderManager::setRecoveryKeyToShow(const QString &text)
{
    // Comparing first also covers a caller that passes the field itself, whose text would
    // otherwise be wiped before it is copied.
    if (text == m_recoveryKeyToShow)
        return;
    // The old key is wiped before the assignment, since assigning alone would let its characters
    // linger in freed memory.
    SecureWipe::wipe(m_recoveryKeyToShow);
    m_recoveryKeyToShow = SecureWipe::privateCopy(text);
    emit recoveryKeyToShowChanged();
}

// ---- helpers

void SmartFolderManager::beginBusy(const QString &message)
{
    // The previous result goes first, so that an old error or success never stands beside the
    // status of the new task.
    setErrorMessage(QString());
    setSuccessMessage(QString());
    setBusy(true);
    setStatusMessage(message);
}

// Ends a failed task on the main thread. The error must not be null. The message is set last, so
// an observer of errorMessageChanged already finds the recovery key and the refused credential up
// to date.
void SmartFolderManager::fail(const std::exception_ptr &error)
{
    setBusy(false);
    setStatusMessage(QString());
    // A lock that made its item but couldn't delete the folder hands over
    // the item's recovery key: it is shown as after a successful creation.
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        if (!e.recoveryKey().isEmpty()) {
            setRecoveryKeyItem(e.imagePath());
            setRecoveryKeyToShow(e.recoveryKey());
        }
    } catch (...) {
    }
    // Rethrown a second time because this question is put to any std::exception, while the
    // recovery key above exists on VaultError only.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        m_credentialRefused = VaultEngine::inputFaultOf(e) == VaultEngine::InputFault::credential;
    } catch (...) {
    }
    setErrorMessage(textOf(error));
}

// Runs work on a new thread, then done on the main thread, with a null error on success or
// whatever work threw. Work must stay away from the manager's fields, which belong to the main
// thread; done may change them, and isn't called at all if the manager has been destroyed.
void SmartFolderManager::offMain(std::function<void()> work, std::function<void(std::exception_ptr)> done)
{
    QPointer<SmartFolderManager> guard(this);
    // A thread of its own per task: a lock can run for many minutes and must
    // not keep a close waiting for a slot in a shared pool.
    QThread *thread = QThread::create([work = std::move(work), done = std::move(done), guard] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            // Caught here because an exception that leaves a thread's function ends the whole
            // program.
            error = std::current_exception();
        }
        // Posted to the application object, which outlives the manager; the
        // guard is only read on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, error, guard] {
                if (guard)
                    done(error);
            },
            Qt::QueuedConnection);
    });
    // Connected before the start, so that even a very short task can't finish unnoticed. The
    // thread object has no other owner and deletes itself this way.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Writes the folders that are open and those still being opened, as maps of texts, the shape
// readStoredList() accepts. The three names are the ones recoverPersisted() asks for. Times are
// left out, so the idle count starts over after a restart.
void SmartFolderManager::persist()
{
    QVariantList list;
    for (const Active &a : m_active)
        list.append(QVariantMap{{QStringLiteral("container"), a.lockedPath},
                                {QStringLiteral("mountPath"), a.mountPath},
                                {QStringLiteral("name"), a.name}});
    // A folder being opened is listed too: should the program die halfway, the next start still
    // knows which item and mount path to look at.
    for (const VaultEngine::SmartMount &m : m_opening)
        list.append(QVariantMap{{QStringLiteral("container"), m.lockedPath},
                                {QStringLiteral("mountPath"), m.mountPath},
                                {QStringLiteral("name"), m.name}});
    QSettings settings = userSettings();
    settings.setValue(QLatin1String(persistKey), list);
    // Written out at once instead of at some later moment, because the list matters most when the
    // program ends without warning.
    settings.sync();
}

// Remembers what is mounted at the folder, so that followMovedFolder() can find it after its path
// has changed. An unknown source is not recorded.
void SmartFolderManager::noteSource(const QString &id)
{
    const QString source = MountTable::sourceOf(id);
    if (!source.isEmpty())
        m_sources.insert(id, source);
}

// Tells a folder whose path changed from one that was unmounted, and returns true if the entry now
// follows the new path. The times in the entry are kept, so moving a folder doesn't restart its
// idle count.
bool SmartFolderManager::followMovedFolder(const Active &entry)
{
    const QStringList points = MountTable::mountPointsOf(m_sources.value(entry.id));
    // No mount point means the folder is gone, several leave open which one is meant, and an
    // unchanged path means there is nothing to follow.
    if (points.size() != 1 || points.first() == entry.mountPath)
        return false;
    // The item lay beside its folder, so it moved along.
    Active moved = entry;
    // Id and mount path are the same text in every entry, so both change together. If
    // /home/u/Work/Photos turns up as /home/u/Jobs/Photos, the item Photos.latchkeep is then
    // expected in /home/u/Jobs.
    moved.id = moved.mountPath = points.first();
    moved.lockedPath = QDir(QFileInfo(moved.mountPath).path()).filePath(QFileInfo(entry.lockedPath).fileName());
    QList<Active> list = m_active;
    for (Active &a : list)
        if (a.id == entry.id)
            a = moved;
    // The source moves to the new id, so that a second move can be followed as well.
    m_sources.insert(moved.id, m_sources.take(entry.id));
    m_announcedFailure.remove(entry.id);
    // The entry passed in may be an element of m_active, which is replaced here, so it must not be
    // read from this point on.
    setActive(list);
    persist();
    return true;
}

// Forgets a folder that is no longer open, without closing it. An unknown id changes nothing in
// the list. The maps are cleared before setActive() emits, so observers don't meet leftovers of
// the folder.
void SmartFolderManager::remove(const QString &id)
{
    m_sources.remove(id);
    m_inUseBy.remove(id);
    m_announcedFailure.remove(id);
    QList<Active> kept;
    for (const Active &a : m_active)
        if (a.id != id)
            kept.append(a);
    setActive(kept);
    persist();
}

// Starts the idle count over, which puts the next automatic attempt a full timeout away. The entry
// is changed in place, past setActive(), so the signal is emitted by hand. Nothing is stored,
// since persist() doesn't write times.
void SmartFolderManager::resetIdle(const QString &id)
{
    for (Active &a : m_active) {
        if (a.id == id) {
            a.idleSince = now();
            emit activeChanged();
            return;
        }
    }
}

// ---- start-up

void SmartFolderManager::recoverPersisted()
{
    // Without a readable list this returns before persist() below, which would overwrite the
    // stored value.
    const std::optional<QList<QVariantMap>> stored = readStoredList(userSettings().value(QLatin1String(persistKey)));
    if (!stored)
        return;
    QList<Active> found;
    const QDateTime startedAt = now();
    for (const QVariantMap &entry : *stored) {
        // An incomplete entry is passed over here and disappears from the store with the persist()
        // at the end.
        if (!entry.contains(QStringLiteral("container")) || !entry.contains(QStringLiteral("mountPath")) ||
            !entry.contains(QStringLiteral("name")))
            continue;
        const QString container = entry.value(QStringLiteral("container")).toString();
        const QString mountPath = entry.value(QStringLiteral("mountPath")).toString();
        const QString name = entry.value(QStringLiteral("name")).toString();
        // A folder still mounted is adopted and counts as opened just now; one that isn't is
        // handed to the engine for repair and leaves the list.
        if (VaultEngine::isMounted(mountPath)) {
            found.append({mountPath, name, container, mountPath, startedAt, startedAt});
            noteSource(mountPath);
        } else
            VaultEngine::recoverIfOrphaned(container, mountPath);
    }
    setActive(found);
    persist();
}

// A due folder is noticed at the next tick, so it can stay open up to one interval beyond its
// timeout.
void SmartFolderManager::startTimer()
{
    m_timer.setInterval(idleCheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &SmartFolderManager::tick);
    m_timer.start();
}

void SmartFolderManager::observeSystemEvents(SystemEvents *events)
{
    m_events = events;
    // Without events the manager still works, but closes folders only by timer and on request.
    if (!events)
        return;
    // Adopted only if nobody owns it yet; an object with a parent stays with that parent.
    if (!events->parent())
        events->setParent(this);
    // Queued: each event is handled as a task of its own on the main thread,
    // never inside the D-Bus or socket-notifier dispatch that reported it.
    connect(events, &SystemEvents::screenLocked, this,
            [this] { closeAll(QStringLiteral("screen lock"), Reason::screenLock); }, Qt::QueuedConnection);
    connect(events, &SystemEvents::sessionEnding, this, &SmartFolderManager::handleEndOfSession,
            Qt::QueuedConnection);
    connect(events, &SystemEvents::sleepStarting, this, &SmartFolderManager::suspendRequested,
            Qt::QueuedConnection);
    connect(events, &SystemEvents::mountVanished, this, &SmartFolderManager::handleExternalUnmount,
            Qt::QueuedConnection);
    // Direct: the detach must be over before aboutToQuit returns.
    connect(events, &SystemEvents::quitting, this, &SmartFolderManager::closeAllSynchronouslyBestEffort,
            Qt::DirectConnection);
}

// ---- creating and opening

void SmartFolderManager::createSmartFolder(const QString &folder, const QString &password, const QString &confirm)
{
    // The steps are: lock the folder on the worker thread, give the item its look, then show the
    // recovery key and the result on the main thread.
    beginBusy(QStringLiteral("Preparing…"));
    const QString path = localPath(folder);
    QPointer<SmartFolderManager> guard(this);
    // Progress that arrives after the result (the copy watcher runs on a
    // thread of its own) must not leave a stale status behind.
    auto finished = std::make_shared<bool>(false);
    // Shared between the two functions given to offMain(). The worker writes it before its result
    // is posted and the main thread reads it afterwards, so no lock is needed.
    auto result = std::make_shared<VaultEngine::LockResult>();
    auto looksLikeFolder = std::make_shared<bool>(false);
    // Copies of its own, because the caller's texts may be gone by the time the thread runs, and
    // so that both can be wiped after use.
    auto secrets = std::make_shared<std::pair<QString, QString>>(SecureWipe::privateCopy(password), SecureWipe::privateCopy(confirm));
    offMain(
        [path, guard, finished, result, secrets, looksLikeFolder] {
            const ProgressCallback progress = [guard, finished](const VaultProgress &p) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [guard, finished, message = p.message] {
                        if (guard && !*finished)
                            guard->setStatusMessage(message);
                    },
                    Qt::QueuedConnection);
            };
            try {
                *result = VaultEngine::lock(path, secrets->first, secrets->second, VaultFilesystem::hfsPlus, progress);
            } catch (...) {
                // The secrets are wiped on failure as well, then the exception goes on to
                // offMain(), which hands it to the function below.
                SecureWipe::wipe(secrets->first);
                SecureWipe::wipe(secrets->second);
                throw;
            }
            SecureWipe::wipe(secrets->first);
            SecureWipe::wipe(secrets->second);
            *looksLikeFolder = FolderLook::apply(result->container);
        },
        [this, finished, result, looksLikeFolder, path](std::exception_ptr error) {
            *finished = true;
            if (error) {
                // Must come before the announcement, which takes its text from m_errorMessage.
                fail(error);
                announceIfAway(QStringLiteral("%1 couldn't be made a smart folder").arg(quotedName(QFileInfo(path).fileName())),
                               m_errorMessage, true);
                return;
            }
            // Linux file managers show the extension whatever the item says,
            // and a folder icon only where they read GIO's per-file icon: the
            // text says what the user will find.
            setBusy(false);
            setStatusMessage(QString());
            setRecoveryKeyItem(result->container);
            setRecoveryKeyToShow(result->recoveryKey);
            // The manager holds its own copy by now, so the one in the result can go. Wiping it
            // any earlier would leave nothing to show.
            SecureWipe::wipe(result->recoveryKey);
            emit created(result->container);
            const QString shownAs = quotedName(QFileInfo(result->container).fileName());
            // All three texts are filled in by a single arg() call, so a "%2" within a folder's
            // name is left as it is.
            setSuccessMessage(QStringLiteral("Smart folder created:\n%1\n\nYour file manager shows it as %2%3: "
                                             "double-click it, enter your password, and it opens in place — then "
                                             "closes itself.")
                                  .arg(folderName(result->container), shownAs,
                                       *looksLikeFolder ? QStringLiteral(" with a folder icon") : QString()));
            announceIfAway(QStringLiteral("%1 is a smart folder now").arg(quotedName(folderName(result->container))),
                           m_successMessage, false);
        });
}

void SmartFolderManager::activate(const QString &item, bool useRecoveryKey, const QString &secret)
{
    activate(item, useRecoveryKey ? VaultEngine::Credential::recoveryKey(secret)
                                  : VaultEngine::Credential::password(secret));
}

void SmartFolderManager::activate(const QString &item, const VaultEngine::Credential &credential)
{
    const QString path = localPath(item);
    const QString name = folderName(path);
    // Checked before beginBusy(), so that a refusal doesn't disturb the status of a task already
    // running.
    for (const Active &a : m_active) {
        if (a.name == name) {
            setErrorMessage(QStringLiteral("%1 is already open.").arg(quotedName(name)));
            return;
        }
    }
    beginBusy(QStringLiteral("Opening %1 in place…").arg(name));
    const VaultEngine::SmartMount target = VaultEngine::inPlaceTarget(path);
    // Recorded and stored before the engine starts, so that a program killed while opening leaves
    // a trace for recoverPersisted().
    m_opening.append(target);
    persist();
    auto mount = std::make_shared<VaultEngine::SmartMount>();
    // The worker gets its own copy of the secret, which it wipes whether opening succeeds or
    // throws.
    auto secret = std::make_shared<VaultEngine::Credential>(
        VaultEngine::Credential{credential.kind, SecureWipe::privateCopy(credential.text)});
    offMain(
        [path, mount, secret] {
            try {
                *mount = VaultEngine::openAsFolder(path, *secret);
            } catch (...) {
                secret->wipe();
                throw;
            }
            secret->wipe();
        },
        [this, mount, target](std::exception_ptr error) {
            // Taken out first in either case: after a success the folder would otherwise be stored
            // twice, as opening and as open; after a failure the persist() below removes it from
            // the store.
            m_opening.removeOne(target);
            if (error) {
                persist();
                fail(error);
                announceIfAway(QStringLiteral("%1 couldn't be opened in place").arg(quotedName(target.name)),
                               m_errorMessage, true);
                // Not a folder of the user's in the way, but this very item
                // open in place already, by a command outside this window.
                if (isTargetFolderExists(error) && VaultEngine::isMounted(target.mountPath))
                    setErrorMessage(QStringLiteral("%1 is already open in place, opened outside this window: close "
                                                   "it with 'latchkeep-cli close-in-place %2'.")
                                        .arg(quotedName(target.name), target.mountPath));
                return;
            }
            const QDateTime openedAt = now();
            QList<Active> list = m_active;
            // The mount path serves as the id, and the time of opening is also the start of the
            // idle count.
            list.append({mount->mountPath, mount->name, mount->lockedPath, mount->mountPath, openedAt, openedAt});
            noteSource(mount->mountPath);
            setActive(list);
            persist();
            setBusy(false);
            setStatusMessage(QString());
            QString opened = QStringLiteral("%1 opened in place. It closes by itself after %2 min of inactivity, "
                                            "or on screen lock / logout.")
                                 .arg(quotedName(mount->name))
                                 .arg(m_timeoutMinutes);
            if (!mount->note.isEmpty())
                opened += QLatin1Char(' ') + mount->note;
            setSuccessMessage(opened);
            announceIfAway(QStringLiteral("%1 is open in place").arg(quotedName(mount->name)), opened, false);
            // Written with "this" because the local text of the same name hides the signal.
            emit this->opened(mount->lockedPath);
        });
}

// ---- closing

void SmartFolderManager::tick()
{
    // Runs at every timer interval. All folders due in the same tick share a batch, so they are
    // announced together.
    const QDateTime current = now();
    const std::shared_ptr<Batch> batch = newBatch(Reason::idle);
    const qint64 limitSeconds = qint64(batch->timeoutMinutes) * 60;
    // A copy, since handleExternalUnmount() can remove entries from m_active while the loop runs.
    const QList<Active> entries = m_active;
    for (const Active &entry : entries) {
        // Catches folders that were unmounted without an event reaching the manager.
        if (!VaultEngine::isMounted(entry.mountPath)) {
            handleExternalUnmount(entry.mountPath);
            continue;
        }
        // With a timeout of 10 minutes a folder is due from 600 seconds on. The count starts at
        // opening and again whenever a close is refused because files are in use, which is how a
        // folder being worked in stays open.
        if (entry.idleSince.secsTo(current) >= limitSeconds)
            startClose(entry, true, batch);
    }
}

// An id that is no longer open is ignored, so a request that arrives late does no harm.
void SmartFolderManager::attemptClose(const QString &id, bool automatic)
{
    for (const Active &a : m_active) {
        if (a.id == id) {
            attemptClose(a, automatic);
            return;
        }
    }
}

void SmartFolderManager::attemptClose(const Active &entry, bool automatic) { startClose(entry, automatic, nullptr); }

// Closes even though files in the folder are open, so programs using them may lose unsaved
// changes. It counts as a request by the user: no batch, and errors are shown.
void SmartFolderManager::forceClose(const QString &id)
{
    for (const Active &a : m_active) {
        if (a.id == id) {
            startClose(a, false, nullptr, true);
            return;
        }
    }
}

// The timeout is copied into the batch, so the announcement names the limit that applied when the
// closes began, even if the setting changes meanwhile.
std::shared_ptr<SmartFolderManager::Batch> SmartFolderManager::newBatch(Reason why) const
{
    auto batch = std::make_shared<Batch>();
    batch->reason = why;
    batch->timeoutMinutes = std::max(m_timeoutMinutes, 1);
    return batch;
}

// Every close but the one at quit passes through here. A batch marks an automatic close whose
// outcome is announced; without one the outcome appears in the messages only.
void SmartFolderManager::startClose(const Active &entry, bool automatic, const std::shared_ptr<Batch> &batch,
                                    bool force)
{
    // One close per mount path at a time. A second request is dropped and doesn't join its batch,
    // which would otherwise wait for a close it never started.
    if (m_closing.contains(entry.mountPath))
        return;
    m_closing.insert(entry.mountPath);
    if (batch) {
        batch->started.append(entry.mountPath);
        batch->names.insert(entry.mountPath, entry.name);
        batch->pending.insert(entry.mountPath);
    }
    // An automatic close leaves earlier messages alone; one asked for by the user clears them,
    // along with the note on who is using the folder.
    if (!automatic) {
        beginBusy(QStringLiteral("Closing %1…").arg(entry.name));
        if (m_inUseBy.remove(entry.id))
            emit activeChanged();
    }
    // Copied because the task outlives this call, and the entry may be an element of a list that
    // changes before the task ends.
    const Active a = entry;
    const VaultEngine::WhenBusy whenBusy = force ? VaultEngine::WhenBusy::force : VaultEngine::WhenBusy::refuse;
    // Where its item was saved, should it have been deleted while open.
    const auto note = std::make_shared<QString>();
    offMain(
        [a, whenBusy, note] {
            try {
                VaultEngine::closeInPlace(a.lockedPath, a.mountPath, whenBusy, note.get());
            } catch (const VaultError &e) {
                // Closed meanwhile by another window or command, before
                // this one heard of it: closed all the same, not a failure.
                if (e.code() == VaultError::Code::detachBusy || VaultEngine::isMounted(a.mountPath))
                    throw;
                // The folder is no longer mounted at this point, so what it left is put in order
                // first. If the exception is then not thrown again, the function below receives no
                // error and treats the folder as closed.
                VaultEngine::recoverIfOrphaned(a.lockedPath, a.mountPath);
                // Ended by itself instead: the user must hear how (its last
                // changes may be missing); the next tick drops the entry.
                if (!VaultEngine::foundNothingAttached(e))
                    throw;
            }
        },
        [this, a, automatic, batch, note](std::exception_ptr error) {
            // Cleared whatever the outcome, so that the folder can be tried again and a pending
            // suspend doesn't wait for it forever.
            m_closing.remove(a.mountPath);
            if (!error) {
                remove(a.id);
                setBusy(false);
                setStatusMessage(QString());
                setSuccessMessage(QStringLiteral("%1 closed and encrypted.").arg(quotedName(a.name)) +
                                  (note->isEmpty() ? QString() : QLatin1Char(' ') + *note));
            } else if (isDetachBusy(error)) {
                // Applies to every cause: a folder found in use at a screen lock is tried again
                // after a full timeout, not at the next tick.
                resetIdle(a.id);
                setBusy(false);
                setStatusMessage(QString());
                // The engine's text, which names the programs to quit; the
                // row offers to close it anyway.
                if (!automatic) {
                    const QString holders = busyHolders(error).trimmed();
                    m_inUseBy.insert(a.id, holders.isEmpty() ? QStringLiteral("Files in it are open.") : holders);
                    emit activeChanged();
                    setErrorMessage(textOf(error));
                }
            } else if (isQuietRetry(batch.get(), error)) {
                // Still due: the next tick tries again.
                setBusy(false);
                setStatusMessage(QString());
            } else {
                setBusy(false);
                setStatusMessage(QString());
                // The entry stays listed and its idle count runs on, so a folder that is due is
                // tried again at the next tick.
                setErrorMessage(textOf(error));
            }
            if (batch)
                closeEnded(batch, a, error);
            // Comes last, because the computer may go to sleep right after it: by now the list is
            // stored and the batch has been told.
            releaseSleepWhenClosed();
        });
}

// True only for idle closes that met another operation on the same folder. A close without a batch
// gives false, so the user who asked for it sees the error.
bool SmartFolderManager::isQuietRetry(const Batch *batch, const std::exception_ptr &error)
{
    return batch && batch->reason == Reason::idle && hasCode(error, VaultError::Code::operationInProgress);
}

void SmartFolderManager::closeEnded(const std::shared_ptr<Batch> &batch, const Active &entry,
                                    const std::exception_ptr &error)
{
    // Each folder reports here once. The last one to do so triggers the announcement, so a slow
    // close delays the news about the others in its batch.
    batch->pending.remove(entry.mountPath);
    if (!error) {
        batch->closed.insert(entry.mountPath);
    } else if (isDetachBusy(error)) {
        batch->busy.insert(entry.mountPath, busyHolders(error));
    } else if (isQuietRetry(batch.get(), error)) {
    } else {
        // The same failure of the same folder, tick after tick, is news once.
        const QString text = textOf(error);
        // The last announced text is kept per folder: the same text again stays silent, a
        // different one is announced. Removing or moving the entry forgets it.
        if (m_announcedFailure.value(entry.mountPath) != text) {
            m_announcedFailure.insert(entry.mountPath, text);
            batch->failed.insert(entry.mountPath, text);
        }
    }
    if (batch->pending.isEmpty())
        announce(*batch);
}

// Turns a finished batch into at most two notifications, one for the folders that closed and one,
// marked critical, for those that didn't. Folders in none of the three result sets, such as quiet
// retries, are not mentioned.
void SmartFolderManager::announce(const Batch &batch)
{
    if (!m_notifier)
        return;
    QString why;
    switch (batch.reason) {
    case Reason::idle:
        // Each of these texts begins with a space, because it is set directly behind "itself" or
        // "themselves". Without a known cause it stays empty and the sentence still reads well.
        why = QStringLiteral(" after %1 min of inactivity").arg(batch.timeoutMinutes);
        break;
    case Reason::screenLock:
        why = QStringLiteral(" when the screen locked");
        break;
    case Reason::sessionEnd:
        why = QStringLiteral(" as the session ended");
        break;
    case Reason::suspend:
        why = QStringLiteral(" before the computer went to sleep");
        break;
    case Reason::other:
        break;
    }
    // In the order the folders were listed, whichever closed first.
    QStringList closed;
    QList<std::pair<QString, QString>> failed; // name, why
    for (const QString &mountPath : batch.started) {
        const QString name = batch.names.value(mountPath);
        if (batch.closed.contains(mountPath))
            closed.append(name);
        else if (batch.failed.contains(mountPath))
            failed.append({name, batch.failed.value(mountPath)});
        // A folder in use is simply not idle; but one that stays open through
        // a screen lock, a logout or a suspend is something to know.
        else if (batch.busy.contains(mountPath) && batch.reason != Reason::idle)
            failed.append({name, QStringLiteral("Files in it are in use, so it stays open. It will close "
                                                "automatically once it's free.") +
                                     batch.busy.value(mountPath)});
    }

    if (closed.size() == 1)
        m_notifier->notify(QStringLiteral("%1 closed and encrypted").arg(quotedName(closed.first())),
                           QStringLiteral("It closed by itself%1.").arg(why));
    else if (!closed.isEmpty())
        m_notifier->notify(QStringLiteral("%1 smart folders closed and encrypted").arg(closed.size()),
                           QStringLiteral("%1 closed by themselves%2.").arg(listOfNames(closed), why));

    if (failed.size() == 1) {
        m_notifier->notify(QStringLiteral("%1 couldn't be closed").arg(quotedName(failed.first().first)),
                           failed.first().second, DesktopNotifier::Urgency::critical);
    } else if (!failed.isEmpty()) {
        QStringList lines;
        for (const auto &[name, text] : failed)
            lines.append(QStringLiteral("%1: %2").arg(quotedName(name), text));
        m_notifier->notify(QStringLiteral("%1 smart folders couldn't be closed").arg(failed.size()),
                           lines.join(QLatin1Char('\n')), DesktopNotifier::Urgency::critical);
    }
}

// Needs both a notifier and an m_away function that answers yes; otherwise the message set in the
// manager is all there is.
void SmartFolderManager::announceIfAway(const QString &summary, const QString &body, bool failed)
{
    if (m_notifier && m_away && m_away())
        m_notifier->notify(summary, body, failed ? DesktopNotifier::Urgency::critical : DesktopNotifier::Urgency::normal);
}

// Maps the text to a cause by exact comparison. Any other text still closes everything and shows
// in the status, but the announcement then gives no cause.
void SmartFolderManager::closeAll(const QString &reason)
{
    Reason why = Reason::other;
    if (reason == QLatin1String("screen lock"))
        why = Reason::screenLock;
    else if (reason == QLatin1String("logout / shutdown"))
        why = Reason::sessionEnd;
    else if (reason == QLatin1String("suspend"))
        why = Reason::suspend;
    closeAll(reason, why);
}

void SmartFolderManager::closeAll(const QString &reason, Reason why)
{
    // Returns before the status is set: it is cleared when a close ends, and with no folder open
    // there would be none to clear it.
    if (m_active.isEmpty())
        return;
    setStatusMessage(QStringLiteral("Closing smart folders (%1)…").arg(reason));
    const std::shared_ptr<Batch> batch = newBatch(why);
    const QList<Active> entries = m_active;
    for (const Active &entry : entries)
        startClose(entry, true, batch);
}

void SmartFolderManager::closeAllSynchronouslyBestEffort()
{
    Q_ASSERT(QThread::currentThread() == thread());
    // The folders stay mounted and in the stored list, from which the next start adopts them.
    if (m_keepOpenAtQuit)
        return;
    for (const Active &entry : std::as_const(m_active)) {
        // The item is shown again at once: left hidden, with its folder
        // gone, it would look lost in the file manager until the app starts
        // again, which may be never. The list stays; the next start finds
        // nothing to repair.
        try {
            // Called directly, not through offMain(), whose result is posted to an event loop that
            // is about to end. The try block sits inside the loop, so one folder that fails
            // doesn't keep the others from closing.
            VaultEngine::closeInPlace(entry.lockedPath, entry.mountPath);
        } catch (...) {
            // At quit there is nobody left to tell; the next start reconciles.
        }
    }
}

void SmartFolderManager::handleEndOfSession() { closeAll(QStringLiteral("logout / shutdown"), Reason::sessionEnd); }

void SmartFolderManager::suspendRequested()
{
    // Fills m_closing before it returns, so the check two lines down sees the closes just started.
    // With nothing to close, that check lets the sleep go ahead at once.
    closeAll(QStringLiteral("suspend"), Reason::suspend);
    m_sleepPending = true;
    releaseSleepWhenClosed();
}

void SmartFolderManager::releaseSleepWhenClosed()
{
    // Waits for every close under way, including those the user started. A failed close counts as
    // ended too, so a folder in use doesn't hold up the sleep. The flag is cleared first, so each
    // request is answered once.
    if (!m_sleepPending || !m_closing.isEmpty())
        return;
    m_sleepPending = false;
    if (m_events)
        m_events->sleepClosesFinished();
}

void SmartFolderManager::handleExternalUnmount(const QString &mountPath)
{
    // The manager's own closes make a mount vanish too; startClose() deals with those when they
    // end.
    if (m_closing.contains(mountPath))
        return;
    // The entry knows its item; the name beside the mount path is the fall-back
    // for folders no longer listed. Without this an item opened under another
    // extension would stay hidden for good once its entry is gone.
    QString item = mountPath + extension;
    // Held as a copy, since remove() replaces the list the entry lives in.
    std::optional<QString> id;
    for (const Active &a : std::as_const(m_active)) {
        if (a.mountPath == mountPath) {
            // Still open, only elsewhere: it must go on closing by itself.
            if (followMovedFolder(a))
                return;
            id = a.id;
            item = a.lockedPath;
            break;
        }
    }
    // exists() follows links and says no when the target is missing, so the second test is what
    // catches a link that leads nowhere.
    if (QFileInfo::exists(item) || QFileInfo(item).isSymLink())
        VaultEngine::recoverIfOrphaned(item, mountPath);
    // Only after the repair: if the program ends in between, the entry is still stored and the
    // next start tries again.
    if (id)
        remove(*id);
}
