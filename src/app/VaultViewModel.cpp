#include "VaultViewModel.h"

#include "SecureWipe.h"
#include "SyncFolders.h"
#include "VaultError.h"

#include <QCoreApplication>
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

template <typename T>
void assign(VaultViewModel *self, T &field, const T &value, void (VaultViewModel::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit(self->*changed)();
}

void assignSecret(VaultViewModel *self, QString &field, const QString &value, void (VaultViewModel::*changed)())
{
    if (field == value)
        return;
    SecureWipe::wipe(field);
    field = SecureWipe::privateCopy(value);
    emit(self->*changed)();
}

void wipeSecret(VaultViewModel *self, QString &field, void (VaultViewModel::*changed)())
{
    const bool wasEmpty = field.isEmpty();
    SecureWipe::wipe(field);
    if (!wasEmpty)
        emit(self->*changed)();
}

Credential credentialFrom(bool useRecovery, const QString &recoveryKey, const QString &password)
{
    return useRecovery ? Credential::recoveryKey(SecureWipe::privateCopy(recoveryKey)) : Credential::password(SecureWipe::privateCopy(password));
}

// The user's text for whatever an engine call threw.
QString describe(std::exception_ptr error)
{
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
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &e) {
        if (!e.recoveryKey().isEmpty())
            return {SecureWipe::privateCopy(e.recoveryKey()), e.imagePath()};
    } catch (...) {
    }
    return {};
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
    QPointer<VaultViewModel> weak(self);
    // The future is not kept: nothing waits for or cancels an action.
    (void)QtConcurrent::run([weak, work = std::move(work), finish = std::move(finish)]() mutable {
        try {
            auto result = work();
            onMain(weak, [finish, result = std::move(result)](VaultViewModel *vm) mutable { finish(vm, result); });
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            onMain(weak, [text = describe(error), key = recoveryKeyOf(error)](VaultViewModel *vm) mutable {
                vm->finishWithError(text, key.first, key.second);
                SecureWipe::wipe(key.first);
            });
        }
    });
}

} // namespace

VaultViewModel::VaultViewModel(QObject *parent) : QObject(parent) {}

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
    return {};
}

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

void VaultViewModel::assignLocation(QString &field, const QString &location, void (VaultViewModel::*changed)())
{
    const QString path = localPath(location);
    if (path == field)
        return;
    // What the window says about the earlier location is no longer about
    // what the pane shows.
    if (!path.isEmpty()) {
        setErrorMessage({});
        setSuccessMessage({});
    }
    field = path;
    emit(this->*changed)();
}

void VaultViewModel::setMode(Mode mode)
{
    assign(this, m_mode, mode, &VaultViewModel::modeChanged);
    clearMessages();
}

void VaultViewModel::setLockFolderURL(const QString &location)
{
    assignLocation(m_lockFolderURL, location, &VaultViewModel::lockFolderURLChanged);
    assign(this, m_lockSyncWarning, SyncFolders::warning(m_lockFolderURL, false),
           &VaultViewModel::lockSyncWarningChanged);
}
void VaultViewModel::setLockPassword(const QString &text)
{
    assignSecret(this, m_lockPassword, text, &VaultViewModel::lockPasswordChanged);
}
void VaultViewModel::setLockConfirm(const QString &text)
{
    assignSecret(this, m_lockConfirm, text, &VaultViewModel::lockConfirmChanged);
}

void VaultViewModel::setOpenImageURL(const QString &location)
{
    assignLocation(m_openImageURL, location, &VaultViewModel::openImageURLChanged);
}
void VaultViewModel::setOpenPassword(const QString &text)
{
    assignSecret(this, m_openPassword, text, &VaultViewModel::openPasswordChanged);
}
void VaultViewModel::setOpenUseRecovery(bool on)
{
    assign(this, m_openUseRecovery, on, &VaultViewModel::openUseRecoveryChanged);
}
void VaultViewModel::setOpenRecoveryKey(const QString &text)
{
    assignSecret(this, m_openRecoveryKey, text, &VaultViewModel::openRecoveryKeyChanged);
}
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
    assignSecret(this, m_removePassword, text, &VaultViewModel::removePasswordChanged);
}
void VaultViewModel::setRemoveUseRecovery(bool on)
{
    assign(this, m_removeUseRecovery, on, &VaultViewModel::removeUseRecoveryChanged);
}
void VaultViewModel::setRemoveRecoveryKey(const QString &text)
{
    assignSecret(this, m_removeRecoveryKey, text, &VaultViewModel::removeRecoveryKeyChanged);
}

void VaultViewModel::setChangeImageURL(const QString &location)
{
    assignLocation(m_changeImageURL, location, &VaultViewModel::changeImageURLChanged);
}
void VaultViewModel::setChangeUseRecovery(bool on)
{
    assign(this, m_changeUseRecovery, on, &VaultViewModel::changeUseRecoveryChanged);
}
void VaultViewModel::setChangeCurrentPassword(const QString &text)
{
    assignSecret(this, m_changeCurrentPassword, text, &VaultViewModel::changeCurrentPasswordChanged);
}
void VaultViewModel::setChangeRecoveryKey(const QString &text)
{
    assignSecret(this, m_changeRecoveryKey, text, &VaultViewModel::changeRecoveryKeyChanged);
}
void VaultViewModel::setChangeNewPassword(const QString &text)
{
    assignSecret(this, m_changeNewPassword, text, &VaultViewModel::changeNewPasswordChanged);
}
void VaultViewModel::setChangeNewConfirm(const QString &text)
{
    assignSecret(this, m_changeNewConfirm, text, &VaultViewModel::changeNewConfirmChanged);
}

void VaultViewModel::setSmartCreateFolderURL(const QString &location)
{
    assignLocation(m_smartCreateFolderURL, location, &VaultViewModel::smartCreateFolderURLChanged);
    assign(this, m_smartCreateSyncWarning, SyncFolders::warning(m_smartCreateFolderURL, true),
           &VaultViewModel::smartCreateSyncWarningChanged);
}
void VaultViewModel::setSmartCreatePassword(const QString &text)
{
    assignSecret(this, m_smartCreatePassword, text, &VaultViewModel::smartCreatePasswordChanged);
}
void VaultViewModel::setSmartCreateConfirm(const QString &text)
{
    assignSecret(this, m_smartCreateConfirm, text, &VaultViewModel::smartCreateConfirmChanged);
}
void VaultViewModel::setSmartActivateURL(const QString &location)
{
    assignLocation(m_smartActivateURL, location, &VaultViewModel::smartActivateURLChanged);
}
void VaultViewModel::setSmartActivatePassword(const QString &text)
{
    assignSecret(this, m_smartActivatePassword, text, &VaultViewModel::smartActivatePasswordChanged);
}
void VaultViewModel::setSmartActivateUseRecovery(bool on)
{
    assign(this, m_smartActivateUseRecovery, on, &VaultViewModel::smartActivateUseRecoveryChanged);
}
void VaultViewModel::setSmartActivateRecoveryKey(const QString &text)
{
    assignSecret(this, m_smartActivateRecoveryKey, text, &VaultViewModel::smartActivateRecoveryKeyChanged);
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
void VaultViewModel::setRecoveryKeyToShow(const QString &text)
{
    assignSecret(this, m_recoveryKeyToShow, text, &VaultViewModel::recoveryKeyToShowChanged);
}
void VaultViewModel::setRecoveryKeyItem(const QString &path)
{
    assign(this, m_recoveryKeyItem, path, &VaultViewModel::recoveryKeyItemChanged);
}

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

void VaultViewModel::clearMessages()
{
    setErrorMessage({});
    setSuccessMessage({});
    setStatusMessage({});
}

void VaultViewModel::beginBusy(const QString &message)
{
    clearMessages();
    setIsBusy(true);
    setProgress(std::nullopt);
    setStatusMessage(message);
}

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

ProgressCallback VaultViewModel::progressHandler()
{
    QPointer<VaultViewModel> weak(this);
    return [weak](const VaultProgress &p) {
        onMain(weak, [p](VaultViewModel *vm) {
            vm->setProgress(p.fraction);
            vm->setStatusMessage(p.message);
        });
    };
}

void VaultViewModel::performLock()
{
    if (m_lockFolderURL.isEmpty())
        return;
    const QString folder = m_lockFolderURL;
    QString password = SecureWipe::privateCopy(m_lockPassword);
    QString confirm = SecureWipe::privateCopy(m_lockConfirm);
    beginBusy(QStringLiteral("Preparing…"));
    runAction(
        this,
        [folder, password, confirm, progress = progressHandler()]() mutable {
            auto wipe = qScopeGuard([&] {
                SecureWipe::wipe(password);
                SecureWipe::wipe(confirm);
            });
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
    beginBusy(QStringLiteral("Opening…"));
    runAction(
        this,
        [image, credential, progress = progressHandler()]() mutable {
            auto wipe = qScopeGuard([&] { credential.wipe(); });
            return VaultEngine::open(image, credential, progress);
        },
        [](VaultViewModel *vm, const VaultEngine::OpenResult &result) { vm->finishOpen(result); });
}

void VaultViewModel::performClose()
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
    beginBusy(QStringLiteral("Closing…"));
    runAction(
        this,
        [info, reportProgress, progress = progressHandler()] {
            if (reportProgress)
                progress(VaultProgress{std::nullopt, QStringLiteral("Closing the vault…")});
            QString note;
            try {
                VaultEngine::detach(info, VaultEngine::WhenBusy::force, &note);
            } catch (const VaultError &error) {
                // Closed meanwhile from elsewhere (the command line, the file
                // manager's eject) or ended by itself: the window must not
                // keep offering to close what is gone, nor hide what the
                // tool knows of how it ended.
                if (error.code() != VaultError::Code::detachFailed || VaultEngine::isMounted(info.mountPoint))
                    throw;
                if (!VaultEngine::foundNothingAttached(error))
                    return std::pair{error.description(), QString()};
            }
            if (reportProgress)
                progress(VaultProgress{1.0, QStringLiteral("Closed.")});
            return std::pair{QString(), note};
        },
        [](VaultViewModel *vm, const std::pair<QString, QString> &ended) {
            const auto &[howItEnded, note] = ended;
            vm->finishClose();
            // Its item was deleted while it was open: where it was saved.
            if (!note.isEmpty())
                vm->setSuccessMessage(QStringLiteral("Closed and locked. ") + note);
            if (!howItEnded.isEmpty()) {
                vm->setSuccessMessage({});
                vm->setStatusMessage({});
                vm->setErrorMessage(QStringLiteral("It was no longer open. ") + howItEnded);
            }
        });
}

void VaultViewModel::performRemove()
{
    if (m_removeImageURL.isEmpty())
        return;
    const QString locked = m_removeImageURL;
    Credential credential = removeCredential();
    beginBusy(QStringLiteral("Preparing…"));
    runAction(
        this,
        [locked, credential, progress = progressHandler()]() mutable {
            auto wipe = qScopeGuard([&] { credential.wipe(); });
            return VaultEngine::removePassword(locked, credential, progress);
        },
        [](VaultViewModel *vm, const QString &restored) { vm->finishRemove(restored); });
}

void VaultViewModel::performChangePassword()
{
    if (m_changeImageURL.isEmpty())
        return;
    // Set without clearing the other messages first, as the checks always were.
    if (m_changeNewPassword.isEmpty()) {
        setErrorMessage(QStringLiteral("The new password can't be empty."));
        return;
    }
    if (m_changeNewPassword != m_changeNewConfirm) {
        setErrorMessage(QStringLiteral("The two new passwords don't match."));
        return;
    }
    const QString container = m_changeImageURL;
    Credential current = changeCredential();
    QString newPassword = SecureWipe::privateCopy(m_changeNewPassword);
    beginBusy(QStringLiteral("Changing password…"));
    runAction(
        this,
        [container, current, newPassword]() mutable {
            auto wipe = qScopeGuard([&] {
                current.wipe();
                SecureWipe::wipe(newPassword);
            });
            VaultEngine::changePassword(container, current, newPassword);
            return true;
        },
        [](VaultViewModel *vm, bool) { vm->finishChange(); });
}

void VaultViewModel::finishLock(VaultEngine::LockResult &result)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setLockFolderURL({});
    setRecoveryKeyItem(result.container);
    setRecoveryKeyToShow(result.recoveryKey);
    SecureWipe::wipe(result.recoveryKey);
    setSuccessMessage(QStringLiteral("Locked. Your folder is protected:\n") + result.container);
}

void VaultViewModel::finishOpen(const VaultEngine::OpenResult &result)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setOpenedMountPoint(result.mountPoint);
    m_openMountInfo = result.mountInfo;
    QString opened = QStringLiteral("Opened. Work in the folder, then close it to lock it again.");
    if (!result.note.isEmpty())
        opened += QLatin1Char(' ') + result.note;
    setSuccessMessage(opened);
}

void VaultViewModel::finishClose()
{
    setIsBusy(false);
    setProgress(std::nullopt);
    setOpenedMountPoint({});
    m_openMountInfo.reset();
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
}

void VaultViewModel::finishChange()
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setChangeImageURL({});
    setChangeUseRecovery(false);
    setSuccessMessage(
        QStringLiteral("Password changed. Use your new password from now on. Your recovery key still works."));
}

void VaultViewModel::finishWithError(const QString &text, const QString &recoveryKey, const QString &item)
{
    wipePasswords();
    setIsBusy(false);
    setProgress(std::nullopt);
    setStatusMessage({});
    if (!recoveryKey.isEmpty()) {
        setRecoveryKeyItem(item);
        setRecoveryKeyToShow(recoveryKey);
    }
    setErrorMessage(text);
}
