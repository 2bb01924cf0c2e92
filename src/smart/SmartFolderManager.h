#pragma once

// Smart folders: items opened in place that lock themselves again. The
// manager keeps the list of smart folders open right now, mirrors it in the
// user settings so that a crash or a forced quit is repaired at the next
// start, and closes open folders after their idle time, on screen lock,
// logout, shutdown, suspend and quit.
//
// All state lives on the main thread. Blocking engine work runs on a
// background thread; its result comes back queued and is dropped when the
// manager is gone by then.

#include "VaultTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

class DesktopNotifier;
class SystemEvents;

class SmartFolderManager : public QObject {
    Q_OBJECT
    // Open smart folders in the order they were opened (or found open at
    // start-up); each a map with the keys id, name, lockedPath, mountPath
    // (texts), mountedAt, idleSince (QDateTime), minutesLeft (before it
    // closes by itself) and inUseBy (the programs that kept it open when the
    // user last closed it, named; "" otherwise).
    Q_PROPERTY(QVariantList active READ activeList NOTIFY activeChanged FINAL)
    // Idle minutes before an automatic close; 5 at every start, never stored.
    // Values below 1 behave as 1.
    Q_PROPERTY(int timeoutMinutes READ timeoutMinutes WRITE setTimeoutMinutes NOTIFY timeoutMinutesChanged FINAL)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged FINAL)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged FINAL)
    // The three texts below are optional: an empty string means "none".
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged FINAL)
    Q_PROPERTY(QString successMessage READ successMessage NOTIFY successMessageChanged FINAL)
    // Set once after a smart folder was created; the recovery-key sheet sets
    // it back to "" when dismissed (the old text is wiped from memory).
    Q_PROPERTY(QString recoveryKeyToShow READ recoveryKeyToShow WRITE setRecoveryKeyToShow NOTIFY
                   recoveryKeyToShowChanged FINAL)
    // The item recoveryKeyToShow opens (its path); kept until the next key.
    Q_PROPERTY(QString recoveryKeyItem READ recoveryKeyItem NOTIFY recoveryKeyItemChanged FINAL)
    // The error refuses the password or recovery key the user typed (to
    // open in place): the form selects it for correcting.
    Q_PROPERTY(bool credentialRefused READ credentialRefused NOTIFY errorMessageChanged FINAL)
    // The user chose to quit with the open folders left open: the quit
    // leaves them as they are, for the next start to take up again.
    Q_PROPERTY(bool keepOpenAtQuit READ keepOpenAtQuit WRITE setKeepOpenAtQuit NOTIFY keepOpenAtQuitChanged FINAL)

public:
    // One open smart folder. Identity is id, which always equals mountPath.
    struct Active {
        QString id;
        QString name;       // the item's file name without ".latchkeep"
        QString lockedPath; // the item
        QString mountPath;  // the folder's own path, where the volume is mounted
        QDateTime mountedAt;
        QDateTime idleSince; // start of the current idle period
        bool operator==(const Active &) const = default;
    };

    using Clock = std::function<QDateTime()>;

    static constexpr const char *persistKey = "latchkeep.smartActive.v1";
    static constexpr int idleCheckIntervalMs = 20000;

    // The system clock, and the system events of the user's own session bus,
    // system bus, mount table and application quit.
    explicit SmartFolderManager(QObject *parent = nullptr);
    // For tests and embedders: a clock of their own (empty: the system clock)
    // and the events to listen to (null: none). The manager takes ownership
    // of events.
    SmartFolderManager(Clock clock, SystemEvents *events, QObject *parent = nullptr);
    ~SmartFolderManager() override;

    // Our own startTimer() below starts the idle check; QObject's stay usable.
    using QObject::startTimer;

    QList<Active> active() const { return m_active; }
    QVariantList activeList() const;
    int timeoutMinutes() const { return m_timeoutMinutes; }
    void setTimeoutMinutes(int minutes);
    bool isBusy() const { return m_isBusy; }
    QString statusMessage() const { return m_statusMessage; }
    QString errorMessage() const { return m_errorMessage; }
    QString successMessage() const { return m_successMessage; }
    QString recoveryKeyToShow() const { return m_recoveryKeyToShow; }
    void setRecoveryKeyToShow(const QString &text);
    QString recoveryKeyItem() const { return m_recoveryKeyItem; }
    bool keepOpenAtQuit() const { return m_keepOpenAtQuit; }
    bool credentialRefused() const { return m_credentialRefused; }
    void setKeepOpenAtQuit(bool keep);
    // Whole minutes, rounded up, before the folder closes by itself; 0 when
    // it is due, -1 for none open by that id.
    Q_INVOKABLE int minutesLeft(const QString &id) const;

    // Where folders that close by themselves are announced (the default
    // constructor uses the session bus; the others announce nothing until
    // given one). The manager takes ownership; null stops the announcements.
    void setNotifier(DesktopNotifier *notifier);
    // Whether the user is away from the window (set by the window; never,
    // until then): a creation or an opening in place that ends meanwhile is
    // announced through the notifier too.
    void setAwayCheck(std::function<bool()> away) { m_away = std::move(away); }

    // The error and success texts go (they spoke of an earlier item); the
    // status of work under way stays.
    Q_INVOKABLE void clearMessages();

    // Each returns at once; the work runs in the background. folder and item
    // are paths or file:// URLs (as file dialogs hand them over).
    Q_INVOKABLE void createSmartFolder(const QString &folder, const QString &password, const QString &confirm);
    Q_INVOKABLE void activate(const QString &item, bool useRecoveryKey, const QString &secret);
    void activate(const QString &item, const VaultEngine::Credential &credential);

    // automatic: true for the idle timer and system events (a busy folder is
    // then retried silently), false for the user's "Close now".
    Q_INVOKABLE void attemptClose(const QString &id, bool automatic);
    void attemptClose(const Active &entry, bool automatic);
    Q_INVOKABLE void closeNow(const QString &id) { attemptClose(id, false); }
    // The user's "Close Anyway" after a close that programs refused: the
    // folder closes whatever is open in it (their later reads and writes
    // there fail).
    Q_INVOKABLE void forceClose(const QString &id);
    // A close of this folder is under way (its row's "Close now" can wait).
    Q_INVOKABLE bool isClosing(const QString &id) const { return m_closing.contains(id); }
    Q_INVOKABLE void closeAll(const QString &reason);
    // Detaches every open folder on the calling (main) thread, ignoring
    // errors, and shows the items of those it closed again; the list and the
    // settings stay as they are, for the next start to reconcile. For the
    // moment the application quits.
    Q_INVOKABLE void closeAllSynchronouslyBestEffort();

public slots:
    // The idle check; the 20-second timer calls it.
    void tick();
    // A mount point that disappeared, possibly not one of ours.
    void handleExternalUnmount(const QString &mountPath);
    // The desktop session is ending (QGuiApplication::commitDataRequest).
    void handleEndOfSession();

signals:
    void activeChanged();
    void timeoutMinutesChanged();
    void isBusyChanged();
    void statusMessageChanged();
    void errorMessageChanged();
    void successMessageChanged();
    void recoveryKeyToShowChanged();
    void recoveryKeyItemChanged();
    void keepOpenAtQuitChanged();
    // A smart folder was made: its item.
    void created(const QString &item);
    // An item was opened in place (by activate): the item.
    void opened(const QString &item);

private:
    // Why folders close by themselves, for the status and the notification.
    enum class Reason { idle, screenLock, sessionEnd, suspend, other };
    // The automatic closes started together (one tick, one system event),
    // announced in one notification once the last of them has ended.
    struct Batch {
        Reason reason;
        int timeoutMinutes;
        QStringList started;            // mount paths, in list order
        QHash<QString, QString> names;  // by mount path
        QSet<QString> pending;
        QSet<QString> closed;
        QHash<QString, QString> busy;   // the programs holding it, named, by mount path
        QHash<QString, QString> failed; // error text by mount path
    };

    QDateTime now() const;
    void recoverPersisted();
    void startTimer();
    void observeSystemEvents(SystemEvents *events);
    void persist();
    void remove(const QString &id);
    // Takes note of what is mounted on an open folder, so that the folder
    // can be followed should a folder above it be renamed.
    void noteSource(const QString &id);
    // The open folder moved with a renamed folder above it: the entry goes
    // where its volume is now. False when the volume is mounted nowhere else.
    bool followMovedFolder(const Active &entry);
    void resetIdle(const QString &id);
    void beginBusy(const QString &message);
    void fail(const std::exception_ptr &error);
    // Runs work on a background thread, then done on the main thread with
    // the exception work threw (null on success), unless the manager is gone.
    void offMain(std::function<void()> work, std::function<void(std::exception_ptr)> done);
    void suspendRequested();
    void releaseSleepWhenClosed();
    void closeAll(const QString &reason, Reason why);
    // An empty batch for closes started now, for this reason.
    std::shared_ptr<Batch> newBatch(Reason why) const;
    // Starts the close unless one of that folder is under way; the started
    // ones of an automatic batch report to it.
    void startClose(const Active &entry, bool automatic, const std::shared_ptr<Batch> &batch,
                    bool force = false);
    void closeEnded(const std::shared_ptr<Batch> &batch, const Active &entry, const std::exception_ptr &error);
    void announce(const Batch &batch);
    // An idle close that met another run on the item (a change of password,
    // a close from the command line) is no failure to tell of: the folder is
    // still due, and the next tick tries again.
    static bool isQuietRetry(const Batch *batch, const std::exception_ptr &error);
    // The end of the user's own creation or opening, told while away.
    void announceIfAway(const QString &summary, const QString &body, bool failed);

    void setActive(const QList<Active> &active);
    void setBusy(bool busy);
    void setStatusMessage(const QString &text);
    void setErrorMessage(const QString &text);
    void setSuccessMessage(const QString &text);
    void setRecoveryKeyItem(const QString &path);

    Clock m_clock;
    SystemEvents *m_events = nullptr;
    QList<Active> m_active;
    // Folders being opened in place. They are stored with the open ones from
    // before the mount starts, so that if the app dies half-way the next
    // start still finds the mount, or the hidden item, and sets it right.
    QList<VaultEngine::SmartMount> m_opening;
    int m_timeoutMinutes = 5;
    bool m_isBusy = false;
    QString m_statusMessage;
    QString m_errorMessage;
    QString m_successMessage;
    QString m_recoveryKeyToShow;
    QString m_recoveryKeyItem;
    DesktopNotifier *m_notifier = nullptr;
    // The failure last announced per folder: a close that keeps failing the
    // same way at every tick is announced once, not every 20 seconds.
    QHash<QString, QString> m_announcedFailure;
    // What is mounted on each open folder (its volume's device), by id.
    QHash<QString, QString> m_sources;
    QTimer m_timer;
    QSet<QString> m_closing;
    // The programs that kept a folder open when the user closed it, by id.
    QHash<QString, QString> m_inUseBy;
    bool m_sleepPending = false;
    bool m_keepOpenAtQuit = false;
    bool m_credentialRefused = false;
    std::function<bool()> m_away;
};
