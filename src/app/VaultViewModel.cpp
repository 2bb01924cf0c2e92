/*
 * Holds the state of the window's panes and turns what the user asks for into calls on VaultEngine
 * or, for smart folders, on the SmartFolderManager. A perform method checks the form, copies what
 * the job needs, calls beginBusy() and hands the work to runAction(), which runs it on a pool
 * thread and posts the outcome back to the main thread, to a finish step, finishWithError() or
 * finishStopped(). Members are touched on the main thread only, so the work gets copies and
 * reports through progressHandler(). Setters emit their signal on a real change, and typed secrets
 * are wiped when they are replaced, used successfully or destroyed with the object. The open pane
 * also follows ItemList, so a volume opened or closed elsewhere shows up there.
 */
#include "VaultViewModel.h"

#include "DesktopNotifier.h"
#include "FileManager.h"
#include "PasswordStrength.h"
#include "QuotedName.h"
#include "SecureWipe.h"
#include "SmartFolderManager.h"
#include "SyncFolders.h"
#include "VaultError.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

using VaultEngine::Credential;

namespace {

QString localPath(const QString &location)
{
    if (location.startsWith(QLatin1String("file:")))
        return QUrl(location).toLocalFile();
    return location;
}

// The common body of the plain setters. The field is stored before the signal goes out, so a slot
// that reads the property sees the new value; an equal value emits nothing, which also ends loops
// between properties bound to each other.
template <typename T>
void assign(VaultViewModel *self, T &field, const T &value, void (VaultViewModel::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit(self->*changed)();
}

// Like assign(), for secrets: the old text is wiped before it is replaced, and the field gets a
// buffer of its own, so that wiping it later leaves the caller's string alone. The result tells
// the setter whether anything changed, so that setting the same text again doesn't clear an error.
bool assignSecret(VaultViewModel *self, QString &field, const QString &value, void (VaultViewModel::*changed)())
{
    // This also covers a value that shares the field's own buffer: it compares equal and returns
    // before the wipe could destroy the text about to be copied.
    if (field == value)
        return false;
    SecureWipe::wipe(field);
    field = SecureWipe::privateCopy(value);
    emit(self->*changed)();
    return true;
}

void wipeSecret(VaultViewModel *self, QString &field, void (VaultViewModel::*changed)())
{
    // Read before the wipe, because afterwards it can't be told whether the field held anything; a
    // field that was empty already emits no signal.
    const bool wasEmpty = field.isEmpty();
    SecureWipe::wipe(field);
    if (!wasEmpty)
        emit(self->*changed)();
}

// Copies only the secret that the pane's switch selects. The copy belongs to the job, so the job
// can wipe it while the field keeps its text for another try, and the field can be wiped while the
// job still runs.
Credential credentialFrom(bool useRecovery, const QString &recoveryKey, const QString &password)
{
    return useRecovery ? Credential::recoveryKey(SecureWipe::privateCopy(recoveryKey)) : Credential::password(SecureWipe::privateCopy(password));
}

// The user's text for whatever an engine call threw.
QString describe(std::exception_ptr error)
{
    // Rethrowing is the way to ask an exception_ptr for its type. The handlers are tried in order,
    // so the VaultError one has to stay ahead of the general one for its own description to be
    // used.
    try {
        std::rethrow_exception(std::move(error));
    } catch (const VaultError &e) {
        return e.description();
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("An unexpected error occurred.");
    }
}

// The recovery key an error carries, in a buffer of its own, and the item it
// opens; both empty for most errors.
std::pair<QString, QString> recoveryKeyOf(const std::exception_ptr &error)
{
    // Looks only at a VaultError; whatever else was thrown ends in the empty handler and gives the
    // empty pair, so this function lets nothing escape.
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        if (!e.recoveryKey().isEmpty())
            return {SecureWipe::privateCopy(e.recoveryKey()), e.imagePath()};
    } catch (...) {
    }
    return {};
}

// The engine decides which kind of input an error refuses; finishWithError() then maps that kind
// to a field of the pane. Something that isn't a std::exception counts as no input fault.
VaultEngine::InputFault inputFaultOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return VaultEngine::inputFaultOf(e);
    } catch (...) {
    }
    return VaultEngine::InputFault::none;
}

// The user's own stop: no failure, the work simply didn't happen.
bool wasStopped(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        return e.code() == VaultError::Code::cancelled;
    } catch (...) {
    }
    return false;
}

// A damaged header whose copy the key file holds.
bool isRepairable(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        return e.code() == VaultError::Code::headerDamaged && e.repairable();
    } catch (...) {
    }
    return false;
}

// Packs the verdict into a map for the window. Since assign() compares whole maps, typing on
// without a change of level, name, reason or weakness emits no signal.
QVariantMap strengthOf(const QString &password)
{
    const PasswordStrength::Verdict verdict = PasswordStrength::assess(password);
    return {{QStringLiteral("level"), int(verdict.level)},
            {QStringLiteral("name"), PasswordStrength::levelName(verdict.level)},
            {QStringLiteral("reason"), verdict.reason},
            {QStringLiteral("weak"), verdict.weak()}};
}

// Runs on the main thread after the current events, only if the view model
// still exists then. Checking the weak pointer there (not on the worker)
// is what makes a view model destroyed mid-action safe.
template <typename F>
void onMain(const QPointer<VaultViewModel> &weak, F &&step)
{
    // While the application object is being torn down (it waits for running
    // tasks) there is no main thread to report to any more.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued even when the caller is on the main thread already, so a step doesn't run in the
    // middle of the code that posted it. Steps posted by one worker run in the order posted, so a
    // job's progress reports arrive ahead of its result.
    QMetaObject::invokeMethod(
        app,
        [weak, step = std::forward<F>(step)]() mutable {
            if (VaultViewModel *self = weak.data())
                step(self);
        },
        Qt::QueuedConnection);
}

// One detached background task: work() returns the result handed to
// finish(), or throws; either outcome reaches a still-living view model.
template <typename Work, typename Finish>
void runAction(VaultViewModel *self, Work work, Finish finish)
{
    // Made here on the caller's thread, before the worker starts; the worker only carries the weak
    // pointer along and leaves dereferencing it to onMain().
    QPointer<VaultViewModel> weak(self);
    // The future is not kept: nothing waits for or cancels an action.
    (void)QtConcurrent::run([weak, work = std::move(work), finish = std::move(finish)]() mutable {
        try {
            // work() has to return a value, which is why a job without a result, such as the
            // password change, returns true.
            auto result = work();
            // The result is handed over as a modifiable lvalue, so that a finish step can wipe
            // what is secret in it, as finishLock() does with the recovery key.
            onMain(weak, [finish, result = std::move(result)](VaultViewModel *vm) mutable { finish(vm, result); });
        } catch (...) {
            // The exception is taken apart here on the worker, and only plain values travel to the
            // main thread.
            const std::exception_ptr error = std::current_exception();
            onMain(weak, [text = describe(error), key = recoveryKeyOf(error), fault = inputFaultOf(error),
                          stopped = wasStopped(error), repairable = isRepairable(error)](VaultViewModel *vm) mutable {
                // A stop goes its own way: its text is shown as an ordinary message, and neither a
                // faulty field nor a failure notification follows.
                if (stopped) {
                    vm->finishStopped(text);
                } else {
                    vm->finishWithError(text, key.first, key.second, fault);
                    // Comes after the error is shown, so the offer to repair stands beside the
                    // message that explains it.
                    if (repairable)
                        vm->offerRepair();
                }
                // finishWithError() has put a private copy of the key into the view model by now,
                // so this carrier copy can go.
                SecureWipe::wipe(key.first);
            });
        }
    });
}

} // namespace

VaultViewModel::VaultViewModel(QObject *parent) : QObject(parent), m_items(new ItemList(this))
{
    // The three indicators start with the verdict on an empty password, so the window finds a
    // complete map before anything is typed.
    m_lockStrength = m_changeStrength = m_smartCreateStrength = strengthOf({});
    // Every pane that takes an item starts with the one used last.
    const QString last = m_items->lastItem();
    // Written straight to the fields: nothing can be connected to this object's signals yet, and
    // the setters would only do extra work.
    m_openImageURL = m_removeImageURL = m_changeImageURL = m_smartActivateURL = last;
    connect(m_items, &ItemList::entriesChanged, this, &VaultViewModel::followOpenedItem);
    // Run once by hand, because the item taken from the list may be open already and
    // entriesChanged only tells of later changes.
    followOpenedItem();
}

// Wipes directly and not with wipeSecret(), so that no change signals go out while the object is
// being destroyed. Unlike wipePasswords() it also covers the two smart-folder creation fields and
// the recovery key on show. A new secret field must be added here too.
VaultViewModel::~VaultViewModel()
{
    SecureWipe::wipe(m_lockPassword);
    SecureWipe::wipe(m_lockConfirm);
    SecureWipe::wipe(m_openPassword);
    SecureWipe::wipe(m_openRecoveryKey);
    SecureWipe::wipe(m_removePassword);
    SecureWipe::wipe(m_removeRecoveryKey);
    SecureWipe::wipe(m_changeCurrentPassword);
    SecureWipe::wipe(m_changeRecoveryKey);
    SecureWipe::wipe(m_changeNewPassword);
    SecureWipe::wipe(m_changeNewConfirm);
    SecureWipe::wipe(m_smartCreatePassword);
    SecureWipe::wipe(m_smartCreateConfirm);
    SecureWipe::wipe(m_smartActivatePassword);
    SecureWipe::wipe(m_smartActivateRecoveryKey);
    SecureWipe::wipe(m_recoveryKeyToShow);
}

QString VaultViewModel::rawValue(Mode mode)
{
    switch (mode) {
    case Mode::Lock:
        return QStringLiteral("lock");
    case Mode::Open:
        return QStringLiteral("open");
    case Mode::Remove:
        return QStringLiteral("remove");
    case Mode::Change:
        return QStringLiteral("change");
    case Mode::Smart:
        return QStringLiteral("smart");
    }
    // Reached only with a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new mode isn't handled.
    return {};
}

// Searches through rawValue(), so the two directions can't drift apart. The match is exact:
// "change" gives Mode::Change, while "Change" or an empty text gives nullopt. A new mode has to be
// added to the list in the loop as well.
std::optional<VaultViewModel::Mode> VaultViewModel::modeFromRawValue(const QString &raw)
{
    for (Mode mode : {Mode::Lock, Mode::Open, Mode::Remove, Mode::Change, Mode::Smart}) {
        if (rawValue(mode) == raw)
            return mode;
    }
    return std::nullopt;
}

QString VaultViewModel::pickerTitle(PickerKind kind)
{
    switch (kind) {
    case PickerKind::FolderToLock:
        return QStringLiteral("Choose the folder to protect");
    case PickerKind::ImageToOpen:
        return QStringLiteral("Choose a locked item to open");
    case PickerKind::ImageToRemove:
        return QStringLiteral("Choose a locked item to turn back into a folder");
    case PickerKind::ImageToChange:
        return QStringLiteral("Choose a locked item");
    case PickerKind::SmartCreateFolder:
        return QStringLiteral("Choose a folder to make smart");
    case PickerKind::SmartActivateImage:
        return QStringLiteral("Choose a smart folder");
    }
    return {};
}

// Two kinds start from an ordinary folder; the others pick an item that is locked already, which
// is chosen as a file and gets the name filters below.
bool VaultViewModel::pickerSelectsFolder(PickerKind kind)
{
    return kind == PickerKind::FolderToLock || kind == PickerKind::SmartCreateFolder;
}

QStringList VaultViewModel::pickerNameFilters(PickerKind kind)
{
    if (pickerSelectsFolder(kind))
        return {};
    // Any disk image may be chosen as an item, hence "All files" too.
    return {QStringLiteral("LatchKeep items (*.latchkeep)"), QStringLiteral("All files (*)")};
}

// The common body of the location setters. The comparison is made after the conversion to a path,
// so a URL and the plain path of the same place count as no change. An emptied field leaves the
// messages standing, which lets a finish step clear a pane without losing what it reports.
void VaultViewModel::assignLocation(QString &field, const QString &location, void (VaultViewModel::*changed)())
{
    const QString path = localPath(location);
    if (path == field)
        return;
    // What the window says about the earlier location is no longer about
    // what the pane shows.
    if (!path.isEmpty()) {
        setErrorMessage({});
        setFaultyField({});
        setSuccessMessage({});
    }
    field = path;
    emit(this->*changed)();
}

// The messages are cleared even when the mode stays the same, because choosing a pane starts it
// afresh.
void VaultViewModel::setMode(Mode mode)
{
    assign(this, m_mode, mode, &VaultViewModel::modeChanged);
    clearMessages();
}

void VaultViewModel::setLockFolderURL(const QString &location)
{
    assignLocation(m_lockFolderURL, location, &VaultViewModel::lockFolderURLChanged);
    // Worked out from the stored path and not from the argument, which may be a URL. An emptied
    // field is checked again too, so a warning doesn't outlive the folder it was about. The flag
    // is false for locking and true for making a smart folder.
    assign(this, m_lockSyncWarning, SyncFolders::warning(m_lockFolderURL, false),
           &VaultViewModel::lockSyncWarningChanged);
}
void VaultViewModel::setLockPassword(const QString &text)
{
    if (!assignSecret(this, m_lockPassword, text, &VaultViewModel::lockPasswordChanged))
        return;
    assign(this, m_lockStrength, strengthOf(m_lockPassword), &VaultViewModel::lockStrengthChanged);
    // The consent was given for the password typed before, so each change takes it back and the
    // user has to tick again.
    setLockWeakAccepted(false);
    clearError();
}
void VaultViewModel::setLockConfirm(const QString &text)
{
    if (!assignSecret(this, m_lockConfirm, text, &VaultViewModel::lockConfirmChanged))
        return;
    clearError();
}

void VaultViewModel::setOpenImageURL(const QString &location)
{
    // assignLocation() doesn't say whether it changed anything, so the old value is kept for
    // comparison.
    const QString before = m_openImageURL;
    assignLocation(m_openImageURL, location, &VaultViewModel::openImageURLChanged);
    if (m_openImageURL != before) {
        // Back to "nothing known", which differs from an empty path, "known to be closed".
        // followOpenedItem() then refreshes the pane even if the new item is closed as well, and
        // doesn't take the change of item for the earlier volume having ended.
        m_followedMountPoint.reset();
        followOpenedItem();
    }
}

// Brings the open pane in line with what the list knows of its item. m_followedMountPoint has
// three states: no value when nothing has been seen for this item yet, an empty path when it was
// seen closed, and a path when it was seen open there. A step from "/media/a/Taxes" to empty while
// no job runs is a volume that went away without us.
void VaultViewModel::followOpenedItem()
{
    // Only what the items say changes it: a mount point set by hand (or by
    // an opening not yet listed) stays until they know better.
    const std::optional<VaultEngine::OpenVolume> volume =
        m_openImageURL.isEmpty() ? std::nullopt : m_items->volumeOf(m_openImageURL);
    const QString mountPoint = volume ? volume->mountPoint : QString();
    // Also keeps the fuller mount information that finishOpen() stores: it records the mount point
    // here itself, so a later report of the same path changes nothing.
    if (m_followedMountPoint == mountPoint)
        return;
    // Gone without a close of ours: closed elsewhere, or ended by itself,
    // when the user must hear how (its last changes may be missing).
    if (!m_isBusy && m_followedMountPoint && !m_followedMountPoint->isEmpty() && mountPoint.isEmpty())
        tellHowItEnded(m_openImageURL, *m_followedMountPoint, m_openedInPlace);
    // The state moves on only now, since tellHowItEnded() above needs the old mount point and the
    // old in-place flag.
    m_followedMountPoint = mountPoint;
    if (volume)
        m_openMountInfo = VaultEngine::MountInfo{std::nullopt, volume->mountPoint};
    else
        m_openMountInfo.reset();
    setOpenedInPlace(volume && volume->inPlace);
    setOpenedMountPoint(mountPoint);
}

// Finds out in the background why a volume went away and shows it only if there is something to
// tell. It goes without runAction(), so the window isn't busy meanwhile and a failure of the
// question itself stays silent.
void VaultViewModel::tellHowItEnded(const QString &item, const QString &mountPoint, bool inPlace)
{
    QPointer<VaultViewModel> weak(this);
    (void)QtConcurrent::run([weak, item, mountPoint, inPlace] {
        QString howItEnded;
        // Only what is really gone: a detach of a mounted volume closes it.
        if (VaultEngine::isMounted(mountPoint))
            return;
        try {
            // Serves as a question: the volume is gone, so the call is expected to fail, and the
            // error's description carries what is known of the ending.
            VaultEngine::detach(VaultEngine::MountInfo{std::nullopt, mountPoint}, VaultEngine::WhenBusy::refuse);
        } catch (const VaultError &error) {
            // "Nothing attached" means nothing is known of a bad end, so the user isn't troubled.
            // The mount is checked once more because the volume may have been opened again since
            // the first look.
            if (!VaultEngine::foundNothingAttached(error) && !VaultEngine::isMounted(mountPoint))
                howItEnded = error.description();
        } catch (const std::exception &) {
        }
        // Its item is hidden while it is open in place: in view again.
        if (inPlace)
            VaultEngine::recoverIfOrphaned(item, mountPoint);
        if (howItEnded.isEmpty())
            return;
        onMain(weak, [item, howItEnded](VaultViewModel *vm) {
            // By now the user may have chosen another item or started a job, and this news would
            // then overwrite messages about something else.
            if (vm->m_openImageURL != item || vm->m_isBusy)
                return;
            vm->setSuccessMessage({});
            vm->setErrorMessage(QStringLiteral("It was no longer open. ") + howItEnded);
        });
    });
}

void VaultViewModel::setLockWeakAccepted(bool accepted)
{
    assign(this, m_lockWeakAccepted, accepted, &VaultViewModel::lockWeakAcceptedChanged);
}
void VaultViewModel::setChangeWeakAccepted(bool accepted)
{
    assign(this, m_changeWeakAccepted, accepted, &VaultViewModel::changeWeakAcceptedChanged);
}
void VaultViewModel::setSmartCreateWeakAccepted(bool accepted)
{
    assign(this, m_smartCreateWeakAccepted, accepted, &VaultViewModel::smartCreateWeakAcceptedChanged);
}

void VaultViewModel::setFaultyField(const QString &field)
{
    assign(this, m_faultyField, field, &VaultViewModel::faultyFieldChanged);
}

// Called when the user edits a form. It leaves the success message and the status alone, unlike
// clearMessages().
void VaultViewModel::clearError()
{
    setErrorMessage({});
    setFaultyField({});
    // In the smart pane the manager's texts are the ones shown.
    if (m_manager && m_mode == Mode::Smart)
        m_manager->clearMessages();
}

// Checks a new password before a job starts; true means refused, with the message and the faulty
// field set. The mismatch comes first and can't be waved through: "abc" against "abd" marks the
// confirm field whatever the tick says. Two equal but weak passwords mark the password field,
// unless weakAccepted is set.
bool VaultViewModel::refuseNewPassword(const QString &password, const QString &confirm, bool weakAccepted,
                                       const char *passwordField, const char *confirmField,
                                       const QString &mismatchText)
{
    // Set without clearing the other messages first, as the checks always were.
    if (password != confirm) {
        setErrorMessage(mismatchText);
        setFaultyField(QLatin1String(confirmField));
        return true;
    }
    // Assessed afresh from the text, by the same function that fills the strength map, so the
    // refusal agrees with what the indicator shows.
    const PasswordStrength::Verdict verdict = PasswordStrength::assess(password);
    if (verdict.weak() && !weakAccepted) {
        setErrorMessage(QStringLiteral("This password is weak: %1 Choose a stronger one, or tick \u201cUse this "
                                       "weak password\u201d to use it anyway.")
                            .arg(verdict.reason));
        setFaultyField(QLatin1String(passwordField));
        return true;
    }
    return false;
}

void VaultViewModel::setOpenedInPlace(bool inPlace)
{
    assign(this, m_openedInPlace, inPlace, &VaultViewModel::openedInPlaceChanged);
}

// Set only by a refused close of the open pane's own volume and withdrawn by clearMessages(), so
// it doesn't outlast the start of the next job.
void VaultViewModel::setCloseRefused(bool refused)
{
    assign(this, m_closeRefused, refused, &VaultViewModel::closeRefusedChanged);
}

void VaultViewModel::setManager(SmartFolderManager *manager)
{
    if (manager == m_manager)
        return;
    // Without this the former manager would go on filling and wiping the smart pane's fields.
    if (m_manager)
        disconnect(m_manager, nullptr, this, nullptr);
    m_manager = manager;
    m_items->setManager(manager);
    // The lambda asks isAway() at the moment of need, so a check given later through
    // setAwayCheck() counts for the manager too.
    if (manager)
        manager->setAwayCheck([this] { return isAway(); });
    if (manager) {
        // The folder just made smart: the form is done with, and the item
        // is the one to open in place.
        connect(manager, &SmartFolderManager::created, this, [this](const QString &item) {
            setSmartCreateFolderURL({});
            // wipePasswords() leaves these two fields out, so a finished creation drops them here.
            // The strength map goes back to that of an empty password by hand, as wipeSecret()
            // bypasses the setter that would do it.
            wipeSecret(this, m_smartCreatePassword, &VaultViewModel::smartCreatePasswordChanged);
            wipeSecret(this, m_smartCreateConfirm, &VaultViewModel::smartCreateConfirmChanged);
            assign(this, m_smartCreateStrength, strengthOf({}), &VaultViewModel::smartCreateStrengthChanged);
            setSmartCreateWeakAccepted(false);
            setSmartActivateURL(item);
        });
        // Opened in place: the typed secrets go. Refused: they stay, selected.
        connect(manager, &SmartFolderManager::opened, this, [this](const QString &item) {
            // The manager may have opened an item other than the one in the pane; what is typed
            // for that one has to stay.
            if (ItemList::identity(item) != ItemList::identity(m_smartActivateURL))
                return;
            wipeSecret(this, m_smartActivatePassword, &VaultViewModel::smartActivatePasswordChanged);
            wipeSecret(this, m_smartActivateRecoveryKey, &VaultViewModel::smartActivateRecoveryKeyChanged);
        });
        connect(manager, &SmartFolderManager::errorMessageChanged, this, [this] {
            // The manager reports a refused secret only through its error, so the field to mark is
            // derived from the switch: the recovery key if it is on, the password if not.
            if (m_manager && m_manager->credentialRefused())
                setFaultyField(m_smartActivateUseRecovery ? QStringLiteral("smartActivateRecoveryKey")
                                                          : QStringLiteral("smartActivatePassword"));
        });
    }
    emit managerChanged();
}
void VaultViewModel::setOpenPassword(const QString &text)
{
    if (!assignSecret(this, m_openPassword, text, &VaultViewModel::openPasswordChanged))
        return;
    clearError();
}
void VaultViewModel::setOpenUseRecovery(bool on)
{
    // assign() doesn't report whether it changed anything, so the test is made here: setting the
    // switch to the value it has must not clear an error. The other recovery switches do the same.
    if (m_openUseRecovery == on)
        return;
    assign(this, m_openUseRecovery, on, &VaultViewModel::openUseRecoveryChanged);
    clearError();
}
void VaultViewModel::setOpenRecoveryKey(const QString &text)
{
    if (!assignSecret(this, m_openRecoveryKey, text, &VaultViewModel::openRecoveryKeyChanged))
        return;
    clearError();
}
// Changes only the path shown. If m_openMountInfo is empty, close() falls back on this path, so a
// mount point set from outside can still be closed.
void VaultViewModel::setOpenedMountPoint(const QString &path)
{
    assign(this, m_openedMountPoint, path, &VaultViewModel::openedMountPointChanged);
}

void VaultViewModel::setRemoveImageURL(const QString &location)
{
    assignLocation(m_removeImageURL, location, &VaultViewModel::removeImageURLChanged);
}
void VaultViewModel::setRemovePassword(const QString &text)
{
    if (!assignSecret(this, m_removePassword, text, &VaultViewModel::removePasswordChanged))
        return;
    clearError();
}
void VaultViewModel::setRemoveUseRecovery(bool on)
{
    if (m_removeUseRecovery == on)
        return;
    assign(this, m_removeUseRecovery, on, &VaultViewModel::removeUseRecoveryChanged);
    clearError();
}
void VaultViewModel::setRemoveRecoveryKey(const QString &text)
{
    if (!assignSecret(this, m_removeRecoveryKey, text, &VaultViewModel::removeRecoveryKeyChanged))
        return;
    clearError();
}

void VaultViewModel::setChangeImageURL(const QString &location)
{
    assignLocation(m_changeImageURL, location, &VaultViewModel::changeImageURLChanged);
}
void VaultViewModel::setChangeUseRecovery(bool on)
{
    if (m_changeUseRecovery == on)
        return;
    assign(this, m_changeUseRecovery, on, &VaultViewModel::changeUseRecoveryChanged);
    clearError();
}
void VaultViewModel::setChangeCurrentPassword(const QString &text)
{
    if (!assignSecret(this, m_changeCurrentPassword, text, &VaultViewModel::changeCurrentPasswordChanged))
        return;
    clearError();
}
void VaultViewModel::setChangeRecoveryKey(const QString &text)
{
    if (!assignSecret(this, m_changeRecoveryKey, text, &VaultViewModel::changeRecoveryKeyChanged))
        return;
    clearError();
}
void VaultViewModel::setChangeNewPassword(const QString &text)
{
    if (!assignSecret(this, m_changeNewPassword, text, &VaultViewModel::changeNewPasswordChanged))
        return;
    // The strength is renewed before the consent is withdrawn; both belong to the text just typed,
    // as in setLockPassword().
    assign(this, m_changeStrength, strengthOf(m_changeNewPassword), &VaultViewModel::changeStrengthChanged);
    setChangeWeakAccepted(false);
    clearError();
}
void VaultViewModel::setChangeNewConfirm(const QString &text)
{
    if (!assignSecret(this, m_changeNewConfirm, text, &VaultViewModel::changeNewConfirmChanged))
        return;
    clearError();
}

void VaultViewModel::setSmartCreateFolderURL(const QString &location)
{
    assignLocation(m_smartCreateFolderURL, location, &VaultViewModel::smartCreateFolderURLChanged);
    // The flag is true here, unlike in setLockFolderURL(), as this folder is to become a smart
    // one.
    assign(this, m_smartCreateSyncWarning, SyncFolders::warning(m_smartCreateFolderURL, true),
           &VaultViewModel::smartCreateSyncWarningChanged);
}
void VaultViewModel::setSmartCreatePassword(const QString &text)
{
    if (!assignSecret(this, m_smartCreatePassword, text, &VaultViewModel::smartCreatePasswordChanged))
        return;
    assign(this, m_smartCreateStrength, strengthOf(m_smartCreatePassword), &VaultViewModel::smartCreateStrengthChanged);
    setSmartCreateWeakAccepted(false);
    clearError();
}
void VaultViewModel::setSmartCreateConfirm(const QString &text)
{
    if (!assignSecret(this, m_smartCreateConfirm, text, &VaultViewModel::smartCreateConfirmChanged))
        return;
    clearError();
}
void VaultViewModel::setSmartActivateURL(const QString &location)
{
    assignLocation(m_smartActivateURL, location, &VaultViewModel::smartActivateURLChanged);
}
void VaultViewModel::setSmartActivatePassword(const QString &text)
{
    if (!assignSecret(this, m_smartActivatePassword, text, &VaultViewModel::smartActivatePasswordChanged))
        return;
    clearError();
}
void VaultViewModel::setSmartActivateUseRecovery(bool on)
{
    if (m_smartActivateUseRecovery == on)
        return;
    assign(this, m_smartActivateUseRecovery, on, &VaultViewModel::smartActivateUseRecoveryChanged);
    clearError();
}
void VaultViewModel::setSmartActivateRecoveryKey(const QString &text)
{
    if (!assignSecret(this, m_smartActivateRecoveryKey, text, &VaultViewModel::smartActivateRecoveryKeyChanged))
        return;
    clearError();
}

void VaultViewModel::setIsBusy(bool busy)
{
    assign(this, m_isBusy, busy, &VaultViewModel::isBusyChanged);
}
void VaultViewModel::setProgressFraction(double fraction)
{
    assign(this, m_progressFraction, fraction, &VaultViewModel::progressFractionChanged);
}
void VaultViewModel::setHasProgress(bool has)
{
    assign(this, m_hasProgress, has, &VaultViewModel::hasProgressChanged);
}
// Splits an optional into two properties: no value gives 0.0 with hasProgress false, for work of
// unknown length, while a value of 0.0 gives hasProgress true. The fraction goes first, so whoever
// reacts to hasProgress turning true reads the new fraction.
void VaultViewModel::setProgress(std::optional<double> fraction)
{
    setProgressFraction(fraction.value_or(0.0));
    setHasProgress(fraction.has_value());
}
void VaultViewModel::setStatusMessage(const QString &text)
{
    assign(this, m_statusMessage, text, &VaultViewModel::statusMessageChanged);
}
void VaultViewModel::setErrorMessage(const QString &text)
{
    assign(this, m_errorMessage, text, &VaultViewModel::errorMessageChanged);
}
void VaultViewModel::setSuccessMessage(const QString &text)
{
    assign(this, m_successMessage, text, &VaultViewModel::successMessageChanged);
}
// Stores a private copy, so callers wipe their own. Setting an empty text wipes the key on show;
// wipePasswords() doesn't touch it, because it has to remain readable after the job that produced
// it.
void VaultViewModel::setRecoveryKeyToShow(const QString &text)
{
    assignSecret(this, m_recoveryKeyToShow, text, &VaultViewModel::recoveryKeyToShowChanged);
}
void VaultViewModel::setRecoveryKeyItem(const QString &path)
{
    assign(this, m_recoveryKeyItem, path, &VaultViewModel::recoveryKeyItemChanged);
}

// This and the three getters below give a copy for one job. The job that receives it is the one to
// wipe it.
Credential VaultViewModel::openCredential() const
{
    return credentialFrom(m_openUseRecovery, m_openRecoveryKey, m_openPassword);
}
Credential VaultViewModel::removeCredential() const
{
    return credentialFrom(m_removeUseRecovery, m_removeRecoveryKey, m_removePassword);
}
Credential VaultViewModel::changeCredential() const
{
    return credentialFrom(m_changeUseRecovery, m_changeRecoveryKey, m_changeCurrentPassword);
}
Credential VaultViewModel::smartActivateCredential() const
{
    return credentialFrom(m_smartActivateUseRecovery, m_smartActivateRecoveryKey, m_smartActivatePassword);
}

void VaultViewModel::setAwayCheck(std::function<bool()> away) { m_away = std::move(away); }

// Takes ownership of the notifier and deletes the one before. Null is a choice too:
// m_notifierGiven then keeps announce() from making one of its own, so no notifications are shown.
// A first call with null therefore has to get past the check, though the pointer is equal.
void VaultViewModel::setNotifier(DesktopNotifier *notifier)
{
    if (notifier == m_notifier && m_notifierGiven)
        return;
    delete m_notifier;
    m_notifier = notifier;
    m_notifierGiven = true;
    if (notifier)
        notifier->setParent(this);
}

// Keeps the two possible headlines for the notification at the job's end. announce() uses one of
// them and empties both, so each job has to set them anew.
void VaultViewModel::beginJob(const QString &done, const QString &failed) { m_job = {done, failed}; }

bool VaultViewModel::isAway() const
{
    if (m_away)
        return m_away();
    // Only a window can be left for another; a program without one (a
    // test, a tool) is never away.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() != Qt::ApplicationActive;
}

// Closes a job: no stopping any more, the stop signal released, the headlines used up. This
// happens even if no notification follows. The final message must be set before the call, since it
// becomes the notification's text.
void VaultViewModel::announce(bool succeeded)
{
    setCanCancel(false);
    m_stop.reset();
    // Asked at the end of the job and not at its start: what counts is whether the user is looking
    // now.
    const bool away = isAway();
    const QString summary = succeeded ? m_job.done : m_job.failed;
    // Emptied after the summary is taken and before the early return, so an old headline can't be
    // announced with a later job.
    m_job = {};
    if (!away || summary.isEmpty())
        return;
    // Made at the first real need, and only if setNotifier() hasn't decided the matter.
    if (!m_notifier && !m_notifierGiven) {
        m_notifier = new DesktopNotifier(this);
        m_notifierGiven = true;
    }
    if (m_notifier)
        m_notifier->notify(summary, succeeded ? m_successMessage : m_errorMessage,
                           succeeded ? DesktopNotifier::Urgency::normal : DesktopNotifier::Urgency::critical);
}

// Takes a URL or a path. The answer comes through the callback, and only a failure changes the
// messages.
void VaultViewModel::showInFileManager(const QString &path, bool select)
{
    const QString place = localPath(path);
    FileManager::show(place, select, this, [this, place](bool shown) {
        if (shown)
            return;
        setSuccessMessage({});
        setErrorMessage(FileManager::notShownText(place));
    });
}

// Besides the texts it withdraws the offer to close anyway. An offered repair stays, as it belongs
// to an item and not to a message.
void VaultViewModel::clearMessages()
{
    setCloseRefused(false);
    setFaultyField({});
    setErrorMessage({});
    setSuccessMessage({});
    setStatusMessage({});
}

// The order matters: clearMessages() also empties the status, so the new one has to be set last.
// The progress starts out as unknown until the work reports a fraction.
void VaultViewModel::beginBusy(const QString &message)
{
    clearMessages();
    setIsBusy(true);
    setProgress(std::nullopt);
    setStatusMessage(message);
}

// Called by the finish steps of locking, opening, removing and changing, and clears the secrets of
// those panes whichever was used. Failed and stopped jobs don't call it, so the user can try
// again. The smart-folder creation fields stay, as that form may still be waiting for its own
// result.
void VaultViewModel::wipePasswords()
{
    wipeSecret(this, m_lockPassword, &VaultViewModel::lockPasswordChanged);
    wipeSecret(this, m_lockConfirm, &VaultViewModel::lockConfirmChanged);
    wipeSecret(this, m_openPassword, &VaultViewModel::openPasswordChanged);
    wipeSecret(this, m_openRecoveryKey, &VaultViewModel::openRecoveryKeyChanged);
    wipeSecret(this, m_removePassword, &VaultViewModel::removePasswordChanged);
    wipeSecret(this, m_removeRecoveryKey, &VaultViewModel::removeRecoveryKeyChanged);
    wipeSecret(this, m_changeCurrentPassword, &VaultViewModel::changeCurrentPasswordChanged);
    wipeSecret(this, m_changeRecoveryKey, &VaultViewModel::changeRecoveryKeyChanged);
    wipeSecret(this, m_changeNewPassword, &VaultViewModel::changeNewPasswordChanged);
    wipeSecret(this, m_changeNewConfirm, &VaultViewModel::changeNewConfirmChanged);
    wipeSecret(this, m_smartActivatePassword, &VaultViewModel::smartActivatePasswordChanged);
    wipeSecret(this, m_smartActivateRecoveryKey, &VaultViewModel::smartActivateRecoveryKeyChanged);
}

// Only asks for a picker. The choice comes back through setChosenLocation() with the same kind,
// and nothing changes but the messages if no choice is made.
void VaultViewModel::choose(PickerKind kind)
{
    clearMessages();
    emit pickerRequested(kind, pickerTitle(kind), pickerSelectsFolder(kind), pickerNameFilters(kind));
}

void VaultViewModel::chooseFolderToLock() { choose(PickerKind::FolderToLock); }
void VaultViewModel::chooseImageToOpen() { choose(PickerKind::ImageToOpen); }
void VaultViewModel::chooseImageToRemove() { choose(PickerKind::ImageToRemove); }
void VaultViewModel::chooseImageToChange() { choose(PickerKind::ImageToChange); }
void VaultViewModel::chooseSmartCreateFolder() { choose(PickerKind::SmartCreateFolder); }
void VaultViewModel::chooseSmartActivateImage() { choose(PickerKind::SmartActivateImage); }

// The counterpart of choose(). It goes through the setters, so the sync warnings, the open volume
// and the messages follow a picked location as they follow any other.
void VaultViewModel::setChosenLocation(PickerKind kind, const QString &location)
{
    switch (kind) {
    case PickerKind::FolderToLock:
        setLockFolderURL(location);
        break;
    case PickerKind::ImageToOpen:
        setOpenImageURL(location);
        break;
    case PickerKind::ImageToRemove:
        setRemoveImageURL(location);
        break;
    case PickerKind::ImageToChange:
        setChangeImageURL(location);
        break;
    case PickerKind::SmartCreateFolder:
        setSmartCreateFolderURL(location);
        break;
    case PickerKind::SmartActivateImage:
        setSmartActivateURL(location);
        break;
    }
}

// Gives the callback that the work calls on its own thread. It holds just a weak pointer and posts
// each report through onMain(), so a report after the view model is gone has no effect.
ProgressCallback VaultViewModel::progressHandler()
{
    QPointer<VaultViewModel> weak(this);
    return [weak](const VaultProgress &p) {
        onMain(weak, [p](VaultViewModel *vm) {
            vm->setProgress(p.fraction);
            vm->setStatusMessage(p.message);
            // From this point the work can't be stopped, so the button goes. Later reports don't
            // bring it back; beginStoppable() alone does, for the next job.
            if (p.beyondStopping)
                vm->setCanCancel(false);
        });
    };
}

void VaultViewModel::performLock()
{
    if (m_lockFolderURL.isEmpty())
        return;
    // Checked before any copy is made or the window turns busy, so a refusal leaves everything as
    // typed. An empty password with the tick set passes here; the name for the password field
    // below lets an error of that kind be marked.
    if (refuseNewPassword(m_lockPassword, m_lockConfirm, m_lockWeakAccepted, "lockPassword", "lockConfirm",
                          VaultError::passwordMismatch().description()))
        return;
    // The worker must not read the members, which the main thread may change or wipe at any time,
    // so it works on copies.
    const QString folder = m_lockFolderURL;
    QString password = SecureWipe::privateCopy(m_lockPassword);
    QString confirm = SecureWipe::privateCopy(m_lockConfirm);
    // The order is credential, confirm, password. The first is empty because locking asks for no
    // existing secret.
    m_faultFields = {"", "lockConfirm", "lockPassword"};
    const QString folderName = quotedName(QFileInfo(folder).fileName());
    beginJob(QStringLiteral("%1 is locked").arg(folderName), QStringLiteral("%1 couldn't be locked").arg(folderName));
    beginBusy(QStringLiteral("Preparing…"));
    runAction(
        this,
        [folder, password, confirm, progress = progressHandler(), stop = beginStoppable()]() mutable {
            // A guard and not a plain call at the end, so the worker's copies are wiped when
            // lock() throws as well.
            auto wipe = qScopeGuard([&] {
                SecureWipe::wipe(password);
                SecureWipe::wipe(confirm);
            });
            // Stays in scope for the whole engine call, with the signal that cancel() sets. The
            // lambda shares ownership of that signal, so it outlives m_stop if that is reset
            // first.
            const ProcessRunner::StopScope scope(*stop);
            return VaultEngine::lock(folder, password, confirm, VaultFilesystem::apfs, progress);
        },
        [](VaultViewModel *vm, VaultEngine::LockResult &result) { vm->finishLock(result); });
}

void VaultViewModel::performOpen()
{
    if (m_openImageURL.isEmpty())
        return;
    const QString image = m_openImageURL;
    Credential credential = openCredential();
    // Opening involves one secret only, so only the credential's field is named, by the way the
    // pane is switched.
    m_faultFields = {m_openUseRecovery ? "openRecoveryKey" : "openPassword"};
    // Remembered for offerRepair(), which has to know the item if this job fails on a damaged
    // header.
    m_actionItem = image;
    // Drops only the last suffix: "my.files.latchkeep" is called "my.files".
    const QString itemName = quotedName(QFileInfo(image).completeBaseName());
    beginJob(QStringLiteral("%1 is open").arg(itemName), QStringLiteral("%1 couldn't be opened").arg(itemName));
    beginBusy(QStringLiteral("Opening…"));
    runAction(
        this,
        [image, credential, progress = progressHandler(), stop = beginStoppable()]() mutable {
            auto wipe = qScopeGuard([&] { credential.wipe(); });
            const ProcessRunner::StopScope scope(*stop);
            return VaultEngine::open(image, credential, progress);
        },
        [image](VaultViewModel *vm, const VaultEngine::OpenResult &result) {
            // The list is told first. If it reports the change at once, followOpenedItem() fills
            // the pane with the bare mount point, and finishOpen() then replaces that with the
            // full mount information.
            vm->m_items->noteOpened(image, result.mountPoint, false);
            vm->finishOpen(result);
        });
}

void VaultViewModel::performClose() { close(VaultEngine::WhenBusy::refuse); }

// For use after a refusal: programs that still use the volume lose their access to it, as
// inUseText() warns.
void VaultViewModel::performForceClose() { close(VaultEngine::WhenBusy::force); }

namespace {

// How a close ended, when it didn't simply close.
struct CloseOutcome {
    QString howItEnded;                   // it had ended by itself: what the tool knows of that
    // The optional says whether the close was refused, the list who is to blame. A value with an
    // empty list is still a refusal, only without known programs.
    std::optional<QList<BusyHolder>> busy; // refused: the programs using it
    QString note;                         // its item was deleted while open: where it was saved
};

QString inUseText(const QString &name, const QList<BusyHolder> &holders)
{
    QString text = QStringLiteral("%1 is in use, so it stays open. Quit the programs using it, then close it "
                                  "again — or choose Close Anyway, after which they can no longer read or save "
                                  "their files there.")
                       .arg(QStringLiteral("“%1”").arg(name));
    const QString programs = VaultError::holdersSentence(holders);
    // Without known holders the text ends after the general advice, with no empty line added.
    if (!programs.isEmpty())
        text += QLatin1Char('\n') + programs;
    return text;
}

} // namespace

// Closes the volume of the open pane. The full mount information is preferred; a bare mount point
// will do, but then no progress is reported; with neither there is nothing to close.
void VaultViewModel::close(VaultEngine::WhenBusy whenBusy)
{
    VaultEngine::MountInfo info;
    bool reportProgress = false;
    if (m_openMountInfo) {
        info = *m_openMountInfo;
        reportProgress = true;
    } else if (!m_openedMountPoint.isEmpty()) {
        info = VaultEngine::MountInfo{std::nullopt, m_openedMountPoint};
    } else {
        return;
    }
    // Closing in place needs the item as well as the mount point, so without an item the volume is
    // simply detached.
    closeVolume(m_openImageURL, info, m_openedInPlace && !m_openImageURL.isEmpty(), whenBusy, reportProgress, true);
}

// Closes any listed item. If it is the one in the open pane it goes through close(), so that the
// pane is emptied too; otherwise the list says where it is mounted, and an item that isn't open is
// ignored.
void VaultViewModel::closeItem(const QString &item, bool force)
{
    const VaultEngine::WhenBusy whenBusy = force ? VaultEngine::WhenBusy::force : VaultEngine::WhenBusy::refuse;
    if (!m_openImageURL.isEmpty() && ItemList::identity(item) == ItemList::identity(m_openImageURL)) {
        close(whenBusy);
        return;
    }
    const std::optional<VaultEngine::OpenVolume> volume = m_items->volumeOf(item);
    if (!volume)
        return;
    closeVolume(volume->item, VaultEngine::MountInfo{std::nullopt, volume->mountPoint}, volume->inPlace, whenBusy,
                false, false);
}

// The work ends in one of four ways: closed, refused because in use, found to be gone already, or
// another error. The first three come back as a CloseOutcome, and only the last goes through
// finishWithError(). The flag chosen says that the volume is the one in the open pane. There is no
// beginStoppable() here, so a close can't be cancelled.
void VaultViewModel::closeVolume(const QString &item, const VaultEngine::MountInfo &info, bool inPlace,
                                 VaultEngine::WhenBusy whenBusy, bool reportProgress, bool chosen)
{
    // Without an item the mount point lends its name: "/media/a/Taxes" gives "Taxes".
    const QString name = item.isEmpty() ? QFileInfo(info.mountPoint).fileName() : QFileInfo(item).completeBaseName();
    beginJob(QStringLiteral("%1 is closed").arg(quotedName(name)), QStringLiteral("%1 stays open").arg(quotedName(name)));
    beginBusy(QStringLiteral("Closing…"));
    runAction(
        this,
        [info, item, inPlace, whenBusy, reportProgress, progress = progressHandler()] {
            if (reportProgress)
                progress(VaultProgress{std::nullopt, QStringLiteral("Closing the vault…")});
            CloseOutcome outcome;
            try {
                if (inPlace)
                    VaultEngine::closeInPlace(item, info.mountPoint, whenBusy, &outcome.note);
                else
                    VaultEngine::detach(info, whenBusy, &outcome.note);
            } catch (const VaultError &error) {
                if (error.code() == VaultError::Code::detachBusy) {
                    // Returned and not thrown on, because finishWithError() knows nothing of
                    // holders, and the finish step needs them for its text and for the list.
                    outcome.busy = error.holders();
                    return outcome;
                }
                // Closed meanwhile from elsewhere (the command line, the file
                // manager's eject) or ended by itself: the window must not
                // keep offering to close what is gone, nor hide what the
                // tool knows of how it ended.
                if (error.code() != VaultError::Code::detachFailed || VaultEngine::isMounted(info.mountPoint))
                    throw;
                if (inPlace)
                    VaultEngine::recoverIfOrphaned(item, info.mountPoint);
                // Nothing attached means it was closed elsewhere without anything to report.
                // howItEnded then stays empty, and the close counts as successful.
                if (!VaultEngine::foundNothingAttached(error))
                    outcome.howItEnded = error.description();
                return outcome;
            }
            if (reportProgress)
                progress(VaultProgress{1.0, QStringLiteral("Closed.")});
            return outcome;
        },
        [item, name, mountPoint = info.mountPoint, inPlace, chosen](VaultViewModel *vm, const CloseOutcome &outcome) {
            // The volume is still mounted, so the mount point, the mount information and the
            // chosen item remain for the next attempt.
            if (outcome.busy) {
                vm->setIsBusy(false);
                vm->setProgress(std::nullopt);
                vm->setStatusMessage({});
                // The offer to close anyway concerns the open pane's volume. The refusal of
                // another item shows in the message, and the list below gets its note in either
                // case.
                vm->setCloseRefused(chosen);
                vm->setErrorMessage(inUseText(name, *outcome.busy));
                if (!item.isEmpty())
                    vm->m_items->noteInUse(item, VaultError::holdersSentence(*outcome.busy));
                vm->announce(false);
                return;
            }
            // The manager drops its folder at once, not only when the mount
            // table's news reaches it.
            if (inPlace && vm->m_manager)
                vm->m_manager->handleExternalUnmount(mountPoint);
            // Done while the window is still busy: if the list reports the change at once,
            // followOpenedItem() sees a job running and doesn't take our own close for one from
            // elsewhere.
            if (!item.isEmpty())
                vm->m_items->noteClosed(item);
            // Only the pane's own volume empties the pane; closing another item must leave the one
            // chosen there alone.
            if (chosen) {
                vm->finishClose();
            } else {
                vm->setIsBusy(false);
                vm->setProgress(std::nullopt);
                vm->setSuccessMessage(QStringLiteral("\u201c%1\u201d is closed and locked.").arg(name));
            }
            // Its item was deleted while it was open: where it was saved.
            if (!outcome.note.isEmpty())
                vm->setSuccessMessage(vm->successMessage() + QLatin1Char(' ') + outcome.note);
            // Overrides the success text set just above: the volume is closed, but not by this
            // job, and its last changes may be affected. The error is set before announce(), which
            // passes it on.
            if (!outcome.howItEnded.isEmpty()) {
                vm->setSuccessMessage({});
                vm->setStatusMessage({});
                vm->setErrorMessage(QStringLiteral("It was no longer open. ") + outcome.howItEnded);
            }
            vm->announce(outcome.howItEnded.isEmpty());
        });
}

void VaultViewModel::performRemove()
{
    if (m_removeImageURL.isEmpty())
        return;
    const QString locked = m_removeImageURL;
    Credential credential = removeCredential();
    m_faultFields = {m_removeUseRecovery ? "removeRecoveryKey" : "removePassword"};
    // Remembered for offerRepair(), as in performOpen().
    m_actionItem = locked;
    const QString itemName = quotedName(QFileInfo(locked).completeBaseName());
    beginJob(QStringLiteral("%1 is a normal folder again").arg(itemName),
             QStringLiteral("The password of %1 couldn't be removed").arg(itemName));
    beginBusy(QStringLiteral("Preparing…"));
    runAction(
        this,
        [locked, credential, progress = progressHandler(), stop = beginStoppable()]() mutable {
            auto wipe = qScopeGuard([&] { credential.wipe(); });
            const ProcessRunner::StopScope scope(*stop);
            return VaultEngine::removePassword(locked, credential, progress);
        },
        [locked](VaultViewModel *vm, const QString &restored) {
            // A folder again: no item of the user's any more, in any pane.
            vm->m_items->forget(locked);
            // The other panes may hold the same item, and none should go on offering it. The
            // remove pane's own field is emptied in finishRemove(), which also sets the final
            // message after all these changes.
            if (vm->openImageURL() == locked)
                vm->setOpenImageURL({});
            if (vm->changeImageURL() == locked)
                vm->setChangeImageURL({});
            if (vm->smartActivateURL() == locked)
                vm->setSmartActivateURL({});
            vm->finishRemove(restored);
        });
}

void VaultViewModel::performChangePassword()
{
    if (m_changeImageURL.isEmpty())
        return;
    // Set without clearing the other messages first, as the checks always were.
    if (m_changeNewPassword.isEmpty()) {
        // Two empty fields match each other, and with the tick set refuseNewPassword() would let
        // them through, so an empty password has to be refused here first.
        setErrorMessage(QStringLiteral("The new password can't be empty."));
        setFaultyField(QStringLiteral("changeNewPassword"));
        return;
    }
    if (refuseNewPassword(m_changeNewPassword, m_changeNewConfirm, m_changeWeakAccepted, "changeNewPassword",
                          "changeNewConfirm", QStringLiteral("The two new passwords don't match.")))
        return;
    const QString container = m_changeImageURL;
    Credential current = changeCredential();
    // Both old and new secrets are involved, so all three names are given: a wrong current secret
    // marks the first, a mismatch the second, an empty new password the third.
    m_faultFields = {m_changeUseRecovery ? "changeRecoveryKey" : "changeCurrentPassword", "changeNewConfirm",
                     "changeNewPassword"};
    m_actionItem = container;
    const QString itemName = quotedName(QFileInfo(container).completeBaseName());
    beginJob(QStringLiteral("The password of %1 is changed").arg(itemName),
             QStringLiteral("The password of %1 couldn't be changed").arg(itemName));
    QString newPassword = SecureWipe::privateCopy(m_changeNewPassword);
    beginBusy(QStringLiteral("Changing password…"));
    runAction(
        this,
        [container, current, newPassword]() mutable {
            // Both secrets go when the work ends, whether changePassword() returns or throws.
            auto wipe = qScopeGuard([&] {
                current.wipe();
                SecureWipe::wipe(newPassword);
            });
            VaultEngine::changePassword(container, current, newPassword);
            return true;
        },
        [container](VaultViewModel *vm, bool) {
            vm->m_items->note(container);
            vm->finishChange();
        });
}

void VaultViewModel::finishLock(VaultEngine::LockResult &result)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    // Goes through the setter, so the sync warning of the folder just locked disappears with it.
    setLockFolderURL({});
    // The item just made is the one to open next.
    m_items->note(result.container);
    setOpenImageURL(result.container);
    // Set before the key, so whatever reacts to the key appearing already finds the item it
    // belongs to.
    setRecoveryKeyItem(result.container);
    setRecoveryKeyToShow(result.recoveryKey);
    // The view model holds its own copy now. This is why the result is taken by a non-const
    // reference.
    SecureWipe::wipe(result.recoveryKey);
    // Has to follow setOpenImageURL(), because a new location clears the messages. announce()
    // comes last, as it passes this text on.
    setSuccessMessage(QStringLiteral("Locked. Your folder is protected:\n") + result.container);
    announce(true);
}

void VaultViewModel::finishOpen(const VaultEngine::OpenResult &result)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    // Recorded as already followed, so the list's report of the same mount point neither replaces
    // m_openMountInfo nor looks like a change.
    m_followedMountPoint = result.mountPoint;
    setOpenedInPlace(false);
    setOpenedMountPoint(result.mountPoint);
    m_openMountInfo = result.mountInfo;
    QString opened = QStringLiteral("Opened. Work in the folder, then close it to lock it again.");
    if (!result.note.isEmpty())
        opened += QLatin1Char(' ') + result.note;
    setSuccessMessage(opened);
    announce(true);
}

// Empties the open pane after its volume is closed. It doesn't call announce(): closeVolume() does
// so once it has added the note or replaced the text.
void VaultViewModel::finishClose()
{
    setIsBusy(false);
    setProgress(std::nullopt);
    setOpenedMountPoint({});
    m_openMountInfo.reset();
    // Starts the following afresh without a mount point, so the volume just closed isn't reported
    // as having ended by itself.
    setOpenImageURL({});
    setSuccessMessage(QStringLiteral("Closed and locked."));
}

void VaultViewModel::finishRemove(const QString &restored)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setRemoveImageURL({});
    setSuccessMessage(QStringLiteral("Password removed. It's a normal folder again:\n") + restored);
    announce(true);
}

void VaultViewModel::finishChange()
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setChangeImageURL({});
    // After the wipe the pane starts again with the password, also if the recovery key was used
    // this time.
    setChangeUseRecovery(false);
    setSuccessMessage(
        QStringLiteral("Password changed. Use your new password from now on. Your recovery key still works."));
    announce(true);
}

void VaultViewModel::finishWithError(const QString &text, const QString &recoveryKey, const QString &item,
                                     VaultEngine::InputFault fault)
{
    // What was typed stays, for the user to correct rather than type again;
    // the field the error refuses is the one to look at.
    setIsBusy(false);
    setProgress(std::nullopt);
    setStatusMessage({});
    // An error may bring a recovery key that the user must still get to see. Without one, the key
    // on show and its item stay as they are.
    if (!recoveryKey.isEmpty()) {
        setRecoveryKeyItem(item);
        setRecoveryKeyToShow(recoveryKey);
    }
    setErrorMessage(text);
    announce(false);
    // Translates the engine's kind of fault into the field name that the job left in
    // m_faultFields. With the open pane switched to the recovery key, a refused credential marks
    // "openRecoveryKey". An error that isn't about the input marks nothing.
    switch (fault) {
    case VaultEngine::InputFault::credential:
        setFaultyField(QLatin1String(m_faultFields.credential));
        break;
    case VaultEngine::InputFault::mismatch:
        setFaultyField(QLatin1String(m_faultFields.confirm));
        break;
    case VaultEngine::InputFault::emptyPassword:
        setFaultyField(QLatin1String(m_faultFields.password));
        break;
    case VaultEngine::InputFault::none:
        break;
    }
}

// Makes a fresh signal for each job, so a stop asked of an earlier one can't reach the next. It is
// shared between m_stop, which cancel() uses, and the work. Jobs that can't be stopped simply
// don't call this.
std::shared_ptr<ProcessRunner::StopSignal> VaultViewModel::beginStoppable()
{
    m_stop = std::make_shared<ProcessRunner::StopSignal>();
    setCanCancel(true);
    return m_stop;
}

void VaultViewModel::setCanCancel(bool can)
{
    assign(this, m_canCancel, can, &VaultViewModel::canCancelChanged);
}

// Only asks for the stop; the window stays busy until the work ends. If it ends as cancelled,
// finishStopped() follows; if it was done before noticing, the normal finish step does. Turning
// canCancel off here makes a second call do nothing.
void VaultViewModel::cancel()
{
    if (!m_stop || !m_canCancel)
        return;
    m_stop->requested = true;
    setCanCancel(false);
    setStatusMessage(QStringLiteral("Stopping\u2026"));
}

// Clears the same job state as announce() but sends no notification, since the user asked for
// this. The typed secrets stay for another try.
void VaultViewModel::finishStopped(const QString &text)
{
    setIsBusy(false);
    setCanCancel(false);
    m_stop.reset();
    m_job = {};
    setProgress(std::nullopt);
    setStatusMessage({});
    setSuccessMessage(text);
}

void VaultViewModel::setRepairableItem(const QString &item)
{
    assign(this, m_repairableItem, item, &VaultViewModel::repairableItemChanged);
}

// Notes the pane as well as the item, because the repair needs the secret typed in that pane and
// afterwards repeats what the pane was doing.
void VaultViewModel::offerRepair()
{
    m_repairMode = m_mode;
    setRepairableItem(m_actionItem);
}

void VaultViewModel::performRepair()
{
    if (m_repairableItem.isEmpty())
        return;
    const QString item = m_repairableItem;
    const Mode mode = m_repairMode;
    // The secret is still in its field, because a failed job wipes nothing. Modes other than
    // removing and changing use the open pane's secret, and the field names below follow the same
    // choice.
    Credential credential = mode == Mode::Remove ? removeCredential()
                            : mode == Mode::Change ? changeCredential()
                                                   : openCredential();
    m_faultFields = {mode == Mode::Remove   ? (m_removeUseRecovery ? "removeRecoveryKey" : "removePassword")
                     : mode == Mode::Change ? (m_changeUseRecovery ? "changeRecoveryKey" : "changeCurrentPassword")
                                            : (m_openUseRecovery ? "openRecoveryKey" : "openPassword")};
    m_actionItem = item;
    const QString itemName = quotedName(QFileInfo(item).completeBaseName());
    beginJob(QStringLiteral("%1 is repaired").arg(itemName), QStringLiteral("%1 couldn't be repaired").arg(itemName));
    // Withdrawn as soon as it is taken up. If this job or the repeated one fails on a damaged
    // header again, offerRepair() makes a new offer from m_actionItem.
    setRepairableItem({});
    beginBusy(QStringLiteral("Repairing the item\u2026"));
    runAction(
        this,
        [item, credential]() mutable {
            auto wipe = qScopeGuard([&] { credential.wipe(); });
            return VaultEngine::repairItem(item, credential);
        },
        [mode](VaultViewModel *vm, const VaultEngine::RepairResult &) {
            vm->setIsBusy(false);
            vm->setProgress(std::nullopt);
            // Emptied without announce(): the repair is only a step on the way, and the action
            // started below sets its own headlines and notifies at its end.
            vm->m_job = {};
            vm->setCanCancel(false);
            // Then what the pane was doing, with what is still typed there.
            switch (mode) {
            // The repeated action reads the pane's fields afresh and runs its usual checks, so it
            // also works on whatever the user has changed there meanwhile.
            case Mode::Remove:
                vm->performRemove();
                break;
            case Mode::Change:
                vm->performChangePassword();
                break;
            default:
                vm->performOpen();
            }
        });
}

void VaultViewModel::itemRenamed(const QString &from, const QString &to)
{
    // The list has to know the new name first, because setOpenImageURL() below asks it through
    // followOpenedItem() whether the item under that name is open.
    m_items->renamed(from, to);
    const QString old = ItemList::identity(from);
    // Pairs each field with its setter, so that the signals and what hangs on a location follow
    // the rename. The fields are compared by identity and not as text. Empty ones are skipped; a
    // new pane that takes an item belongs in this list.
    for (auto [field, setter] : {std::pair{&m_openImageURL, &VaultViewModel::setOpenImageURL},
                                 std::pair{&m_removeImageURL, &VaultViewModel::setRemoveImageURL},
                                 std::pair{&m_changeImageURL, &VaultViewModel::setChangeImageURL},
                                 std::pair{&m_smartActivateURL, &VaultViewModel::setSmartActivateURL}})
        if (!field->isEmpty() && ItemList::identity(*field) == old)
            (this->*setter)(to);
    // The offer follows the item, as performRepair() would otherwise work on the old path.
    if (!m_repairableItem.isEmpty() && ItemList::identity(m_repairableItem) == old)
        setRepairableItem(to);
}

// The manager does this job itself, so neither beginBusy() nor runAction() is involved. Success
// comes back through its created signal, which empties the form; until then, what was typed stays.
void VaultViewModel::performCreateSmartFolder()
{
    if (m_smartCreateFolderURL.isEmpty() || !m_manager)
        return;
    if (refuseNewPassword(m_smartCreatePassword, m_smartCreateConfirm, m_smartCreateWeakAccepted,
                          "smartCreatePassword", "smartCreateConfirm",
                          VaultError::passwordMismatch().description()))
        return;
    m_manager->createSmartFolder(m_smartCreateFolderURL, m_smartCreatePassword, m_smartCreateConfirm);
}

void VaultViewModel::performOpenInPlace()
{
    if (m_smartActivateURL.isEmpty() || !m_manager)
        return;
    // Removes the mark and the text of an earlier refusal, so what shows afterwards belongs to
    // this attempt. The outcome arrives through the connections made in setManager(): opened wipes
    // the secrets, a refused credential marks the field.
    clearError();
    m_manager->activate(m_smartActivateURL, smartActivateCredential());
}
