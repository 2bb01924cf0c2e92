#pragma once

// The observable object behind the five workspace modes: each mode's inputs,
// the shared progress and message state of the status area, and the item
// opened by the open mode. Every field is read and written on the main
// thread; the actions run the engine in a background task and publish their
// outcome back here.
//
// Conventions for QML:
// - Locations are plain file-system paths; "" means none. The location
//   setters also take "file:" URLs (what QtQuick.Dialogs and drops hand
//   over) and store the local path.
// - Optional texts (openedMountPoint, errorMessage, successMessage,
//   recoveryKeyToShow) use "" for none.
// - progressFraction is meaningful only while hasProgress is true; without
//   it the bar is indeterminate (or hidden when nothing is busy).

#include "ItemList.h"
#include "VaultEngine.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class DesktopNotifier;

class VaultViewModel : public QObject {
    Q_OBJECT

public:
    // The workspace modes in sidebar order. QML sees them as
    // VaultViewModel.Lock ... VaultViewModel.Smart; their identity outside
    // QML is the raw value ("lock", "open", "remove", "change", "smart").
    enum class Mode { Lock, Open, Remove, Change, Smart };
    Q_ENUM(Mode)

    // Which field a file picker fills.
    enum class PickerKind { FolderToLock, ImageToOpen, ImageToRemove, ImageToChange, SmartCreateFolder, SmartActivateImage };
    Q_ENUM(PickerKind)

    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged FINAL)

    Q_PROPERTY(QString lockFolderURL READ lockFolderURL WRITE setLockFolderURL NOTIFY lockFolderURLChanged FINAL)
    Q_PROPERTY(QString lockPassword READ lockPassword WRITE setLockPassword NOTIFY lockPasswordChanged FINAL)
    Q_PROPERTY(QString lockConfirm READ lockConfirm WRITE setLockConfirm NOTIFY lockConfirmChanged FINAL)

    Q_PROPERTY(QString openImageURL READ openImageURL WRITE setOpenImageURL NOTIFY openImageURLChanged FINAL)
    Q_PROPERTY(QString openPassword READ openPassword WRITE setOpenPassword NOTIFY openPasswordChanged FINAL)
    Q_PROPERTY(bool openUseRecovery READ openUseRecovery WRITE setOpenUseRecovery NOTIFY openUseRecoveryChanged FINAL)
    Q_PROPERTY(QString openRecoveryKey READ openRecoveryKey WRITE setOpenRecoveryKey NOTIFY openRecoveryKeyChanged FINAL)
    Q_PROPERTY(QString openedMountPoint READ openedMountPoint WRITE setOpenedMountPoint NOTIFY openedMountPointChanged FINAL)
    // The chosen item is open in place (a smart folder, or by the command
    // line) rather than as a volume: closing it shows the item again.
    Q_PROPERTY(bool openedInPlace READ openedInPlace NOTIFY openedInPlaceChanged FINAL)
    // The last close was refused because programs use the volume: the open
    // pane offers performForceClose() ("Close Anyway") until the next close
    // starts or the messages clear.
    Q_PROPERTY(bool closeRefused READ closeRefused NOTIFY closeRefusedChanged FINAL)

    Q_PROPERTY(QString removeImageURL READ removeImageURL WRITE setRemoveImageURL NOTIFY removeImageURLChanged FINAL)
    Q_PROPERTY(QString removePassword READ removePassword WRITE setRemovePassword NOTIFY removePasswordChanged FINAL)
    Q_PROPERTY(bool removeUseRecovery READ removeUseRecovery WRITE setRemoveUseRecovery NOTIFY removeUseRecoveryChanged FINAL)
    Q_PROPERTY(QString removeRecoveryKey READ removeRecoveryKey WRITE setRemoveRecoveryKey NOTIFY removeRecoveryKeyChanged FINAL)

    Q_PROPERTY(QString changeImageURL READ changeImageURL WRITE setChangeImageURL NOTIFY changeImageURLChanged FINAL)
    Q_PROPERTY(bool changeUseRecovery READ changeUseRecovery WRITE setChangeUseRecovery NOTIFY changeUseRecoveryChanged FINAL)
    Q_PROPERTY(QString changeCurrentPassword READ changeCurrentPassword WRITE setChangeCurrentPassword NOTIFY changeCurrentPasswordChanged FINAL)
    Q_PROPERTY(QString changeRecoveryKey READ changeRecoveryKey WRITE setChangeRecoveryKey NOTIFY changeRecoveryKeyChanged FINAL)
    Q_PROPERTY(QString changeNewPassword READ changeNewPassword WRITE setChangeNewPassword NOTIFY changeNewPasswordChanged FINAL)
    Q_PROPERTY(QString changeNewConfirm READ changeNewConfirm WRITE setChangeNewConfirm NOTIFY changeNewConfirmChanged FINAL)

    Q_PROPERTY(QString smartCreateFolderURL READ smartCreateFolderURL WRITE setSmartCreateFolderURL NOTIFY smartCreateFolderURLChanged FINAL)
    Q_PROPERTY(QString smartCreatePassword READ smartCreatePassword WRITE setSmartCreatePassword NOTIFY smartCreatePasswordChanged FINAL)
    Q_PROPERTY(QString smartCreateConfirm READ smartCreateConfirm WRITE setSmartCreateConfirm NOTIFY smartCreateConfirmChanged FINAL)
    Q_PROPERTY(QString smartActivateURL READ smartActivateURL WRITE setSmartActivateURL NOTIFY smartActivateURLChanged FINAL)
    Q_PROPERTY(QString smartActivatePassword READ smartActivatePassword WRITE setSmartActivatePassword NOTIFY smartActivatePasswordChanged FINAL)
    Q_PROPERTY(bool smartActivateUseRecovery READ smartActivateUseRecovery WRITE setSmartActivateUseRecovery NOTIFY smartActivateUseRecoveryChanged FINAL)
    Q_PROPERTY(QString smartActivateRecoveryKey READ smartActivateRecoveryKey WRITE setSmartActivateRecoveryKey NOTIFY smartActivateRecoveryKeyChanged FINAL)

    // Warnings for a chosen folder that a sync client uploads (SyncFolders);
    // "" when none. Worked out again whenever the folder is set.
    Q_PROPERTY(QString lockSyncWarning READ lockSyncWarning NOTIFY lockSyncWarningChanged FINAL)
    Q_PROPERTY(QString smartCreateSyncWarning READ smartCreateSyncWarning NOTIFY smartCreateSyncWarningChanged FINAL)

    // How strong each new password is (PasswordStrength): a map with level
    // (0 none, 1 weak, 2 fair, 3 good, 4 strong), name ("Weak"...), reason
    // (why it is weak) and weak. A weak one is used only once the user says
    // so (the ...WeakAccepted flags, reset whenever the password changes).
    Q_PROPERTY(QVariantMap lockStrength READ lockStrength NOTIFY lockStrengthChanged FINAL)
    Q_PROPERTY(bool lockWeakAccepted READ lockWeakAccepted WRITE setLockWeakAccepted NOTIFY lockWeakAcceptedChanged FINAL)
    Q_PROPERTY(QVariantMap changeStrength READ changeStrength NOTIFY changeStrengthChanged FINAL)
    Q_PROPERTY(bool changeWeakAccepted READ changeWeakAccepted WRITE setChangeWeakAccepted NOTIFY changeWeakAcceptedChanged FINAL)
    Q_PROPERTY(QVariantMap smartCreateStrength READ smartCreateStrength NOTIFY smartCreateStrengthChanged FINAL)
    Q_PROPERTY(bool smartCreateWeakAccepted READ smartCreateWeakAccepted WRITE setSmartCreateWeakAccepted NOTIFY
                   smartCreateWeakAcceptedChanged FINAL)
    // The field whose text the last error refused (its property name, such
    // as "openPassword" or "lockConfirm"); "" when none. The pane selects
    // and focuses it. Typing clears it with the error.
    Q_PROPERTY(QString faultyField READ faultyField NOTIFY faultyFieldChanged FINAL)

    Q_PROPERTY(bool isBusy READ isBusy WRITE setIsBusy NOTIFY isBusyChanged FINAL)
    // The running action can still be stopped (cancel()): a lock until its
    // folder is touched, a removal until the folder has its name, an opening
    // until the item is unlocked.
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY canCancelChanged FINAL)
    // The item whose header the last open, removal or change found damaged,
    // with a copy to repair it from in its key file; "" when none. The pane
    // of that item offers performRepair().
    Q_PROPERTY(QString repairableItem READ repairableItem NOTIFY repairableItemChanged FINAL)
    Q_PROPERTY(double progressFraction READ progressFraction WRITE setProgressFraction NOTIFY progressFractionChanged FINAL)
    Q_PROPERTY(bool hasProgress READ hasProgress WRITE setHasProgress NOTIFY hasProgressChanged FINAL)
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged FINAL)
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged FINAL)
    Q_PROPERTY(QString successMessage READ successMessage WRITE setSuccessMessage NOTIFY successMessageChanged FINAL)
    Q_PROPERTY(QString recoveryKeyToShow READ recoveryKeyToShow WRITE setRecoveryKeyToShow NOTIFY recoveryKeyToShowChanged FINAL)
    // The item recoveryKeyToShow opens (its path), so that the sheet can say
    // whose key it is; kept until the next key comes.
    Q_PROPERTY(QString recoveryKeyItem READ recoveryKeyItem WRITE setRecoveryKeyItem NOTIFY recoveryKeyItemChanged FINAL)

    // The user's items with what each is now (see ItemList). The item panes
    // start with the one used last; an item the view model locks, opens or
    // re-keys is noted there, and a removed one forgotten. What it says is
    // open decides openedMountPoint: the chosen item's volume, wherever it
    // was opened.
    Q_PROPERTY(ItemList *items READ items CONSTANT FINAL)
    // The window's smart-folder manager: its folders show in the items, and
    // the one it just made is what "Open in place" offers.
    Q_PROPERTY(SmartFolderManager *manager READ manager WRITE setManager NOTIFY managerChanged FINAL)

    explicit VaultViewModel(QObject *parent = nullptr);
    ~VaultViewModel() override;

    // Raw values of the modes; any other text (letter case included) gives none.
    static QString rawValue(Mode mode);
    static std::optional<Mode> modeFromRawValue(const QString &raw);
    Q_INVOKABLE static QString modeRawValue(VaultViewModel::Mode mode) { return rawValue(mode); }

    // What each picker shows; the UI builds the dialog from these.
    static QString pickerTitle(PickerKind kind);
    static bool pickerSelectsFolder(PickerKind kind);
    static QStringList pickerNameFilters(PickerKind kind); // empty for folder pickers

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);

    QString lockFolderURL() const { return m_lockFolderURL; }
    void setLockFolderURL(const QString &location);
    QString lockPassword() const { return m_lockPassword; }
    void setLockPassword(const QString &text);
    QString lockConfirm() const { return m_lockConfirm; }
    void setLockConfirm(const QString &text);

    QString openImageURL() const { return m_openImageURL; }
    void setOpenImageURL(const QString &location);
    QString openPassword() const { return m_openPassword; }
    void setOpenPassword(const QString &text);
    bool openUseRecovery() const { return m_openUseRecovery; }
    void setOpenUseRecovery(bool on);
    QString openRecoveryKey() const { return m_openRecoveryKey; }
    void setOpenRecoveryKey(const QString &text);
    QString openedMountPoint() const { return m_openedMountPoint; }
    void setOpenedMountPoint(const QString &path);
    // What closing detaches. Deliberately not a property: the window never shows it.
    const std::optional<VaultEngine::MountInfo> &openMountInfo() const { return m_openMountInfo; }
    void setOpenMountInfo(const std::optional<VaultEngine::MountInfo> &info) { m_openMountInfo = info; }
    bool openedInPlace() const { return m_openedInPlace; }
    bool closeRefused() const { return m_closeRefused; }
    ItemList *items() const { return m_items; }
    SmartFolderManager *manager() const { return m_manager; }
    void setManager(SmartFolderManager *manager);

    QString removeImageURL() const { return m_removeImageURL; }
    void setRemoveImageURL(const QString &location);
    QString removePassword() const { return m_removePassword; }
    void setRemovePassword(const QString &text);
    bool removeUseRecovery() const { return m_removeUseRecovery; }
    void setRemoveUseRecovery(bool on);
    QString removeRecoveryKey() const { return m_removeRecoveryKey; }
    void setRemoveRecoveryKey(const QString &text);

    QString changeImageURL() const { return m_changeImageURL; }
    void setChangeImageURL(const QString &location);
    bool changeUseRecovery() const { return m_changeUseRecovery; }
    void setChangeUseRecovery(bool on);
    QString changeCurrentPassword() const { return m_changeCurrentPassword; }
    void setChangeCurrentPassword(const QString &text);
    QString changeRecoveryKey() const { return m_changeRecoveryKey; }
    void setChangeRecoveryKey(const QString &text);
    QString changeNewPassword() const { return m_changeNewPassword; }
    void setChangeNewPassword(const QString &text);
    QString changeNewConfirm() const { return m_changeNewConfirm; }
    void setChangeNewConfirm(const QString &text);

    QString smartCreateFolderURL() const { return m_smartCreateFolderURL; }
    void setSmartCreateFolderURL(const QString &location);
    QString smartCreatePassword() const { return m_smartCreatePassword; }
    void setSmartCreatePassword(const QString &text);
    QString smartCreateConfirm() const { return m_smartCreateConfirm; }
    void setSmartCreateConfirm(const QString &text);
    QString smartActivateURL() const { return m_smartActivateURL; }
    void setSmartActivateURL(const QString &location);
    QString smartActivatePassword() const { return m_smartActivatePassword; }
    void setSmartActivatePassword(const QString &text);
    bool smartActivateUseRecovery() const { return m_smartActivateUseRecovery; }
    void setSmartActivateUseRecovery(bool on);
    QString smartActivateRecoveryKey() const { return m_smartActivateRecoveryKey; }
    void setSmartActivateRecoveryKey(const QString &text);

    QVariantMap lockStrength() const { return m_lockStrength; }
    bool lockWeakAccepted() const { return m_lockWeakAccepted; }
    void setLockWeakAccepted(bool accepted);
    QVariantMap changeStrength() const { return m_changeStrength; }
    bool changeWeakAccepted() const { return m_changeWeakAccepted; }
    void setChangeWeakAccepted(bool accepted);
    QVariantMap smartCreateStrength() const { return m_smartCreateStrength; }
    bool smartCreateWeakAccepted() const { return m_smartCreateWeakAccepted; }
    void setSmartCreateWeakAccepted(bool accepted);
    QString faultyField() const { return m_faultyField; }

    QString lockSyncWarning() const { return m_lockSyncWarning; }
    QString smartCreateSyncWarning() const { return m_smartCreateSyncWarning; }

    bool isBusy() const { return m_isBusy; }
    bool canCancel() const { return m_canCancel; }
    QString repairableItem() const { return m_repairableItem; }
    // Rebuilds the damaged header of repairableItem from its key file's
    // copy, with the credential the current pane holds, then does again what
    // the pane was doing.
    Q_INVOKABLE void performRepair();
    // An item of the user's took a new name (the items' Rename…): the list
    // and every pane that had it follow.
    Q_INVOKABLE void itemRenamed(const QString &from, const QString &to);
    // Stops the running action where it still can be; what it had made goes.
    Q_INVOKABLE void cancel();
    void setIsBusy(bool busy);
    double progressFraction() const { return m_progressFraction; }
    void setProgressFraction(double fraction);
    bool hasProgress() const { return m_hasProgress; }
    void setHasProgress(bool has);
    QString statusMessage() const { return m_statusMessage; }
    void setStatusMessage(const QString &text);
    QString errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString &text);
    QString successMessage() const { return m_successMessage; }
    void setSuccessMessage(const QString &text);
    QString recoveryKeyToShow() const { return m_recoveryKeyToShow; }
    void setRecoveryKeyToShow(const QString &text);
    QString recoveryKeyItem() const { return m_recoveryKeyItem; }
    void setRecoveryKeyItem(const QString &path);

    // The credential rule: the recovery key when the mode's switch is on,
    // otherwise the mode's password; texts exactly as typed.
    VaultEngine::Credential openCredential() const;
    VaultEngine::Credential removeCredential() const;
    VaultEngine::Credential changeCredential() const;
    VaultEngine::Credential smartActivateCredential() const;

    // Sets the fraction and the hasProgress flag together; nullopt = indeterminate.
    void setProgress(std::optional<double> fraction);

    // The actions: check the inputs, go busy, run the engine in the background.
    Q_INVOKABLE void performLock();
    Q_INVOKABLE void performOpen();
    // Refuses while programs use the volume, and names them (closeRefused).
    Q_INVOKABLE void performClose();
    // "Close Anyway": closes whatever is open on it; the programs' later
    // reads and writes there fail.
    Q_INVOKABLE void performForceClose();
    // Closes one of the items wherever it is open (as a volume or in place),
    // from the list of them; force as "Close Anyway". The chosen item of the
    // open pane closes as performClose() does.
    Q_INVOKABLE void closeItem(const QString &item, bool force = false);
    Q_INVOKABLE void performRemove();
    Q_INVOKABLE void performChangePassword();
    // The smart pane's actions, run by the manager: what was typed stays
    // until they succeed.
    Q_INVOKABLE void performCreateSmartFolder();
    Q_INVOKABLE void performOpenInPlace();

    // An action that ends while the window is not the active one is told
    // in a desktop notification, so that a long lock isn't watched for.
    // away() says whether the user is elsewhere (by default: the
    // application isn't active); the notifier is the session's unless given
    // (the view model takes it; null tells nothing).
    void setAwayCheck(std::function<bool()> away);
    void setNotifier(DesktopNotifier *notifier);

    // Shows a place in the desktop's file manager: a folder opened, or with
    // select, the folder holding it with it selected. One that can't be
    // shown is said so, in errorMessage.
    Q_INVOKABLE void showInFileManager(const QString &path, bool select = false);

    // Error, success and status texts gone; recovery key, progress and busy kept.
    Q_INVOKABLE void clearMessages();
    // Empties every typed password and recovery key except the smart-create pair.
    Q_INVOKABLE void wipePasswords();

    // Each clears the messages and emits pickerRequested; the UI shows the
    // dialog and, when the user confirms, calls setChosenLocation.
    Q_INVOKABLE void chooseFolderToLock();
    Q_INVOKABLE void chooseImageToOpen();
    Q_INVOKABLE void chooseImageToRemove();
    Q_INVOKABLE void chooseImageToChange();
    Q_INVOKABLE void chooseSmartCreateFolder();
    Q_INVOKABLE void chooseSmartActivateImage();
    // A confirmed picker's choice (path or "file:" URL; "" stores none).
    // A cancelled picker must not call this.
    Q_INVOKABLE void setChosenLocation(VaultViewModel::PickerKind kind, const QString &location);

    // How every failed action ends: secrets wiped, busy, progress and status
    // cleared, the error's text shown; the chosen locations stay for a retry.
    // A recovery key (and the item it opens) comes along when a lock made its
    // item but couldn't delete the folder: it is shown as after a successful
    // lock.
    // The user's stop took effect: nothing failed, nothing was done.
    void finishStopped(const QString &text);
    // The action's item has a damaged header with a copy to repair it from:
    // its pane offers the repair.
    void offerRepair();
    // fault names what of the input the error refuses, for faultyField.
    void finishWithError(const QString &text, const QString &recoveryKey = {}, const QString &item = {},
                         VaultEngine::InputFault fault = VaultEngine::InputFault::none);

signals:
    // Show a modal single-selection picker: a folder picker when
    // selectFolder, else a file picker with nameFilters.
    void pickerRequested(VaultViewModel::PickerKind kind, const QString &title, bool selectFolder,
                         const QStringList &nameFilters);

    void modeChanged();
    void lockFolderURLChanged();
    void lockPasswordChanged();
    void lockConfirmChanged();
    void openImageURLChanged();
    void openPasswordChanged();
    void openUseRecoveryChanged();
    void openRecoveryKeyChanged();
    void openedMountPointChanged();
    void openedInPlaceChanged();
    void closeRefusedChanged();
    void managerChanged();
    void removeImageURLChanged();
    void removePasswordChanged();
    void removeUseRecoveryChanged();
    void removeRecoveryKeyChanged();
    void changeImageURLChanged();
    void changeUseRecoveryChanged();
    void changeCurrentPasswordChanged();
    void changeRecoveryKeyChanged();
    void changeNewPasswordChanged();
    void changeNewConfirmChanged();
    void smartCreateFolderURLChanged();
    void smartCreatePasswordChanged();
    void smartCreateConfirmChanged();
    void smartActivateURLChanged();
    void smartActivatePasswordChanged();
    void smartActivateUseRecoveryChanged();
    void smartActivateRecoveryKeyChanged();
    void lockStrengthChanged();
    void lockWeakAcceptedChanged();
    void changeStrengthChanged();
    void changeWeakAcceptedChanged();
    void smartCreateStrengthChanged();
    void smartCreateWeakAcceptedChanged();
    void faultyFieldChanged();
    void lockSyncWarningChanged();
    void smartCreateSyncWarningChanged();
    void isBusyChanged();
    void canCancelChanged();
    void repairableItemChanged();
    void progressFractionChanged();
    void hasProgressChanged();
    void statusMessageChanged();
    void errorMessageChanged();
    void successMessageChanged();
    void recoveryKeyToShowChanged();
    void recoveryKeyItemChanged();

private:
    // Stores a location (path or "file:" URL). A different location clears
    // the error and success texts, which spoke of the one before.
    void assignLocation(QString &field, const QString &location, void (VaultViewModel::*changed)());
    void beginBusy(const QString &message);
    void choose(PickerKind kind);
    // Applies one engine progress report; safe to hand to any thread.
    ProgressCallback progressHandler();

    // Takes the result to wipe its copy of the recovery key once shown.
    void finishLock(VaultEngine::LockResult &result);
    void finishOpen(const VaultEngine::OpenResult &result);
    void finishClose();
    void close(VaultEngine::WhenBusy whenBusy);
    // chosen: the open pane's item, which closes as the open pane says.
    void closeVolume(const QString &item, const VaultEngine::MountInfo &info, bool inPlace,
                     VaultEngine::WhenBusy whenBusy, bool reportProgress, bool chosen);
    // openedMountPoint, openMountInfo and openedInPlace as the items say for
    // the chosen item.
    void followOpenedItem();
    // Asks the disk-image tool how a volume that went without a close of
    // ours ended, and says so when it didn't simply close.
    void tellHowItEnded(const QString &item, const QString &mountPoint, bool inPlace);
    void setOpenedInPlace(bool inPlace);
    void setCloseRefused(bool refused);
    void setFaultyField(const QString &field);
    void setCanCancel(bool can);
    void setRepairableItem(const QString &item);
    // The item the running action works on.
    QString m_actionItem;
    // A new stop signal for the action about to run; Cancel sets it.
    std::shared_ptr<ProcessRunner::StopSignal> beginStoppable();

    // What the user edits takes away the error about it.
    void clearError();
    // The checks of a new password typed twice, before anything runs: an
    // error and its field when it can't be used, else false.
    bool refuseNewPassword(const QString &password, const QString &confirm, bool weakAccepted,
                           const char *passwordField, const char *confirmField, const QString &mismatchText);
    // Which field each refusal of the running action names.
    struct FaultFields {
        const char *credential = "";
        const char *confirm = "";
        const char *password = "";
    };
    FaultFields m_faultFields;
    // What the running action is called when it is told away from the
    // window: its summary when it succeeds and when it fails.
    struct Job {
        QString done;
        QString failed;
    };
    Job m_job;
    void beginJob(const QString &done, const QString &failed);
    void announce(bool succeeded);
    bool isAway() const;
    std::function<bool()> m_away;
    DesktopNotifier *m_notifier = nullptr;
    bool m_notifierGiven = false;
    std::shared_ptr<ProcessRunner::StopSignal> m_stop;
    bool m_canCancel = false;
    QString m_repairableItem;
    // What the pane was doing when the header was found damaged.
    Mode m_repairMode = Mode::Open;
    void finishRemove(const QString &restored);
    void finishChange();

    Mode m_mode = Mode::Lock;
    QString m_lockFolderURL;
    QString m_lockPassword;
    QString m_lockConfirm;
    QString m_openImageURL;
    QString m_openPassword;
    bool m_openUseRecovery = false;
    QString m_openRecoveryKey;
    QString m_openedMountPoint;
    std::optional<VaultEngine::MountInfo> m_openMountInfo;
    bool m_openedInPlace = false;
    // What the items last said is the chosen item's mount point ("" for
    // closed); none until they are asked about this item.
    std::optional<QString> m_followedMountPoint;
    bool m_closeRefused = false;
    ItemList *m_items = nullptr;
    QPointer<SmartFolderManager> m_manager;
    QString m_removeImageURL;
    QString m_removePassword;
    bool m_removeUseRecovery = false;
    QString m_removeRecoveryKey;
    QString m_changeImageURL;
    bool m_changeUseRecovery = false;
    QString m_changeCurrentPassword;
    QString m_changeRecoveryKey;
    QString m_changeNewPassword;
    QString m_changeNewConfirm;
    QString m_smartCreateFolderURL;
    QString m_smartCreatePassword;
    QString m_smartCreateConfirm;
    QString m_smartActivateURL;
    QString m_smartActivatePassword;
    bool m_smartActivateUseRecovery = false;
    QString m_smartActivateRecoveryKey;
    QVariantMap m_lockStrength;
    bool m_lockWeakAccepted = false;
    QVariantMap m_changeStrength;
    bool m_changeWeakAccepted = false;
    QVariantMap m_smartCreateStrength;
    bool m_smartCreateWeakAccepted = false;
    QString m_faultyField;
    QString m_lockSyncWarning;
    QString m_smartCreateSyncWarning;
    bool m_isBusy = false;
    double m_progressFraction = 0.0;
    bool m_hasProgress = false;
    QString m_statusMessage;
    QString m_errorMessage;
    QString m_successMessage;
    QString m_recoveryKeyToShow;
    QString m_recoveryKeyItem;
};
