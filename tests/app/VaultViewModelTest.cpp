// The view model against the real engine, disk-image tool and FUSE mounts:
// validation, the clearing and wiping rules, and each action's outcome.

#include "AppTestEnv.h"
#include "Leftovers.h"

#include "RecoveryKey.h"
#include "SmartFolderManager.h"
#include "VaultEngine.h"
#include "VaultError.h"
#include "VaultViewModel.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QScopeGuard>
#include <QSettings>
#include <QThreadPool>
#include <QUrl>

#include <csignal>
#include <memory>

using Mode = VaultViewModel::Mode;
using Kind = VaultViewModel::PickerKind;

namespace {

// The upper limit for waiting on one action of the engine. The waits end as soon as their
// condition holds, so only a failing run takes this long.
constexpr int actionTimeoutMs = 120000;

// Every typed secret, by property name, as the wipe must leave them.
const char *const wipedSecrets[] = {
    "lockPassword",          "lockConfirm",       "openPassword",      "openRecoveryKey",
    "removePassword",        "removeRecoveryKey", "changeCurrentPassword", "changeRecoveryKey",
    "changeNewPassword",     "changeNewConfirm",  "smartActivatePassword", "smartActivateRecoveryKey",
};

// Gives each field a text of its own, made from the property's name, so a test can tell which
// field kept what: lockPassword holds "typed lockPassword". A name in the list that is no declared
// property would become a dynamic one that no wipe reaches, and verifyWiped() would report it.
void typeEverySecret(VaultViewModel &vm)
{
    for (const char *name : wipedSecrets)
        vm.setProperty(name, QStringLiteral("typed %1").arg(QLatin1String(name)));
    vm.setSmartCreatePassword(QStringLiteral("smart create"));
    vm.setSmartCreateConfirm(QStringLiteral("smart create"));
}

// The wipe empties every typed secret except the smart-create pair, which
// the smart pane hands over and empties itself.
void verifyWiped(const VaultViewModel &vm)
{
    // The field's name is the failure message, since the line number would be the same for the
    // whole list.
    for (const char *name : wipedSecrets)
        QVERIFY2(vm.property(name).toString().isEmpty(), name);
    QCOMPARE(vm.smartCreatePassword(), QStringLiteral("smart create"));
    QCOMPARE(vm.smartCreateConfirm(), QStringLiteral("smart create"));
}

// Call it straight after starting an action. It keeps the event loop running, which results from
// worker threads need in order to arrive, and returns false if the action is still going at the
// time limit, so callers have to check the result.
bool waitIdle(VaultViewModel &vm)
{
    // One turn of the event loop first, so that whatever the call before has queued is under way
    // before isBusy() is asked.
    QTest::qWait(0);
    const bool idle = QTest::qWaitFor([&] { return !vm.isBusy(); }, actionTimeoutMs);
    // Progress posted just before the outcome is applied in order; let it land.
    QCoreApplication::processEvents();
    return idle;
}

// Taken from the error class instead of being written out, so the tests follow a change of its
// wording.
QString wrongPasswordText()
{
    return RecoveryError(RecoveryError::Code::wrongPassword).description();
}

} // namespace

// Each test makes view models of its own, but the folder tree, the stored item list and the thread
// pool are common to all of them. cleanup() therefore has to bring the last two back to rest after
// every test, also after a failed one.
class VaultViewModelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void modeRawValues_data();
    void modeRawValues();
    void modeSwitchClearsMessagesOnly();
    void pickers_data();
    void pickers();
    void newLocationClearsOutcome_data();
    void newLocationClearsOutcome();
    void changePasswordChecks_data();
    void changePasswordChecks();
    void missingLocationsDoNothing();
    void syncWarningsFollowTheChosenFolders();

    void formsKeepWhatWasTyped();
    void lockSucceeds();
    void openWrongPasswordThenRecoveryKeyThenClose();
    void closeOfAVolumeThatIsGoneAlready_data();
    void closeOfAVolumeThatIsGoneAlready();
    void closeRefusedWhileAProgramUsesIt_data();
    void closeRefusedWhileAProgramUsesIt();
    void panesOfferTheItemsLastUsed();
    void cancelledLockLeavesTheFolderAndNoImage();
    void aDamagedHeaderIsOfferedForRepairThenOpens();
    void aRenamedItemIsFollowedByTheListAndThePanes();
    void changeWithRecoveryKeyThenRemove();
    void destroyedWhileRunningChangesNothing();

private:
    QString makeItem(const QString &name, const QString &password, QString *recoveryKey);

    std::unique_ptr<AppTestEnv> m_env;
    // Numbers the folders case1, case2 and so on below the common root, so that items of the same
    // name don't meet.
    int m_counter = 0;
};

void VaultViewModelTest::initTestCase()
{
    m_env = std::make_unique<AppTestEnv>();
    QVERIFY(m_env->isValid());
}

void VaultViewModelTest::cleanup()
{
    // The order matters. A test that returned early may have left a worker running, which could
    // still mount something or note an item. So the workers finish first, then their results are
    // delivered, and only then are the settings cleared and the mounts taken down.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // Each case starts with no items of the user's, so with empty panes.
    QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep")).remove(QLatin1String(ItemList::settingsKey));
    m_env->unmountAll();
}

// Locks a fresh sample folder and returns the path of the item: Taxes becomes
// <root>/case1/Taxes.latchkeep, and the folder is gone. recoveryKey may be null if the test
// doesn't need the key. It calls the engine directly, so short passwords such as "pw" work here
// although the view model's lock form refuses weak ones.
QString VaultViewModelTest::makeItem(const QString &name, const QString &password, QString *recoveryKey)
{
    const QString dir = m_env->root() + QStringLiteral("/case%1").arg(++m_counter);
    QDir().mkpath(dir);
    makeSampleFolder(dir + QLatin1Char('/') + name);
    const VaultEngine::LockResult result =
        VaultEngine::lock(dir + QLatin1Char('/') + name, password, password, VaultFilesystem::apfs, {});
    if (recoveryKey)
        *recoveryKey = result.recoveryKey;
    return result.container;
}

void VaultViewModelTest::modeRawValues_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("mode"); // -1: no mode
    QTest::newRow("lock") << "lock" << int(Mode::Lock);
    QTest::newRow("open") << "open" << int(Mode::Open);
    QTest::newRow("remove") << "remove" << int(Mode::Remove);
    QTest::newRow("change") << "change" << int(Mode::Change);
    QTest::newRow("smart") << "smart" << int(Mode::Smart);
    // The names are matched exactly; from here on the rows show that neither other letter case nor
    // surrounding blanks are accepted.
    QTest::newRow("capitalised") << "Lock" << -1;
    QTest::newRow("upper case") << "SMART" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("padded") << " open" << -1;
}

void VaultViewModelTest::modeRawValues()
{
    QFETCH(QString, raw);
    QFETCH(int, mode);
    const std::optional<Mode> parsed = VaultViewModel::modeFromRawValue(raw);
    // The rows use -1 for text that names no mode. The optional has to be empty then, so it must
    // not be dereferenced further down.
    if (mode < 0) {
        QVERIFY(!parsed);
        return;
    }
    QVERIFY(parsed);
    QCOMPARE(int(*parsed), mode);
    // The way back has to give the same text, so that a mode written out as text can be read in
    // again.
    QCOMPARE(VaultViewModel::rawValue(*parsed), raw);
}

void VaultViewModelTest::modeSwitchClearsMessagesOnly()
{
    VaultViewModel vm;
    vm.setLockFolderURL(QStringLiteral("/data/Photos"));
    vm.setLockPassword(QStringLiteral("pw"));
    vm.setLockConfirm(QStringLiteral("pw"));
    vm.setRecoveryKeyToShow(QStringLiteral("AAAA-BBBB"));
    vm.setErrorMessage(QStringLiteral("boom"));
    vm.setSuccessMessage(QStringLiteral("yay"));
    vm.setStatusMessage(QStringLiteral("working"));
    // Made after the setters above, so the spies count only what the switch itself causes.
    QSignalSpy modeSpy(&vm, &VaultViewModel::modeChanged);
    QSignalSpy errorSpy(&vm, &VaultViewModel::errorMessageChanged);

    vm.setMode(Mode::Open);

    QCOMPARE(modeSpy.count(), 1);
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(vm.mode(), Mode::Open);
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), QString());
    QCOMPARE(vm.statusMessage(), QString());
    QCOMPARE(vm.lockFolderURL(), QStringLiteral("/data/Photos"));
    QCOMPARE(vm.lockPassword(), QStringLiteral("pw"));
    QCOMPARE(vm.lockConfirm(), QStringLiteral("pw"));
    // A recovery key on display is not one of the messages, so changing the mode must not take it
    // away.
    QCOMPARE(vm.recoveryKeyToShow(), QStringLiteral("AAAA-BBBB"));

    // Assigning the mode it already has still clears, without a mode change.
    vm.setErrorMessage(QStringLiteral("again"));
    vm.setMode(Mode::Open);
    QCOMPARE(modeSpy.count(), 1);
    QCOMPARE(vm.errorMessage(), QString());
}

void VaultViewModelTest::pickers_data()
{
    // The kind travels as an int because pickers() uses it twice, as the enum value and as the
    // index of the method to call.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("field");
    QTest::newRow("lock") << int(Kind::FolderToLock) << "Choose the folder to protect" << true << "lockFolderURL";
    QTest::newRow("open") << int(Kind::ImageToOpen) << "Choose a locked item to open" << false << "openImageURL";
    QTest::newRow("remove") << int(Kind::ImageToRemove) << "Choose a locked item to turn back into a folder" << false
                            << "removeImageURL";
    QTest::newRow("change") << int(Kind::ImageToChange) << "Choose a locked item" << false << "changeImageURL";
    QTest::newRow("smart create") << int(Kind::SmartCreateFolder) << "Choose a folder to make smart" << true
                                  << "smartCreateFolderURL";
    QTest::newRow("smart open") << int(Kind::SmartActivateImage) << "Choose a smart folder" << false
                                << "smartActivateURL";
}

void VaultViewModelTest::pickers()
{
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(bool, folder);
    QFETCH(QString, field);
    const QByteArray property = field.toLatin1();

    VaultViewModel vm;
    // The location is set before the error, because choosing a new location clears the error by
    // itself, as newLocationClearsOutcome shows. The other way round, the later check would pass
    // without the picker doing anything.
    vm.setProperty(property, QStringLiteral("/before"));
    vm.setErrorMessage(QStringLiteral("an earlier error"));
    QSignalSpy picker(&vm, &VaultViewModel::pickerRequested);

    // Indexed by the kind, so the names have to stand in the order of the PickerKind values. A
    // kind added in the middle needs its method added at the same place.
    const char *method[] = {"chooseFolderToLock", "chooseImageToOpen", "chooseImageToRemove",
                            "chooseImageToChange", "chooseSmartCreateFolder", "chooseSmartActivateImage"};
    // Called by name through the meta-object system, so this also fails if a method is no longer
    // invokable.
    QVERIFY(QMetaObject::invokeMethod(&vm, method[kind]));

    QCOMPARE(picker.count(), 1);
    QCOMPARE(picker[0][0].value<Kind>(), Kind(kind));
    QCOMPARE(picker[0][1].toString(), title);
    QCOMPARE(picker[0][2].toBool(), folder);
    const QStringList filters = picker[0][3].toStringList();
    // A request for a folder carries no name filters, and one for a file carries some: exactly one
    // of the two holds in each row.
    QCOMPARE(filters.isEmpty(), folder);
    if (!folder)
        QVERIFY(filters.contains(QStringLiteral("LatchKeep items (*.latchkeep)")));
    // A cancelled picker never calls back: the field stays, the error is gone.
    QCOMPARE(vm.property(property).toString(), QStringLiteral("/before"));
    QCOMPARE(vm.errorMessage(), QString());

    // Dialogs hand over URLs; the field keeps the local path.
    vm.setChosenLocation(Kind(kind), QStringLiteral("file:///data/My%20Things"));
    QCOMPARE(vm.property(property).toString(), QStringLiteral("/data/My Things"));
    // An empty choice passed in on purpose empties the field, unlike a cancelled dialog, which
    // passes nothing in.
    vm.setChosenLocation(Kind(kind), QString());
    QCOMPARE(vm.property(property).toString(), QString());
}

// What the window says of one location goes when another is picked or
// dropped (a success text would otherwise seem to speak of the new one); the
// same location again, or clearing it, keeps the texts.
void VaultViewModelTest::newLocationClearsOutcome_data()
{
    QTest::addColumn<QString>("field");
    for (const char *field : {"lockFolderURL", "openImageURL", "removeImageURL", "changeImageURL",
                              "smartCreateFolderURL", "smartActivateURL"})
        QTest::newRow(field) << QString::fromLatin1(field);
}

void VaultViewModelTest::newLocationClearsOutcome()
{
    QFETCH(QString, field);
    const QByteArray property = field.toLatin1();
    VaultViewModel vm;
    // Set before the texts, so that this first choice can't be what clears them.
    vm.setProperty(property, QStringLiteral("/data/First"));
    const auto outcome = [&] {
        vm.setSuccessMessage(QStringLiteral("Locked. Your folder is protected:\n/data/First.latchkeep"));
        vm.setErrorMessage(QStringLiteral("an error about First"));
        vm.setStatusMessage(QStringLiteral("Closed."));
    };

    outcome();
    // The URL stands for the same local path as the one already in the field, so it is no new
    // location and the texts stay.
    vm.setProperty(property, QStringLiteral("file:///data/First"));
    QCOMPARE(vm.successMessage(), QStringLiteral("Locked. Your folder is protected:\n/data/First.latchkeep"));
    vm.setProperty(property, QString());
    QCOMPARE(vm.errorMessage(), QStringLiteral("an error about First"));

    // The field is empty by now, but a new location still clears the texts left from the first.
    // The status line is not part of that and stays.
    vm.setProperty(property, QStringLiteral("/data/Second"));
    QCOMPARE(vm.successMessage(), QString());
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.statusMessage(), QStringLiteral("Closed."));
}

void VaultViewModelTest::changePasswordChecks_data()
{
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QString>("error");
    const QString empty = QStringLiteral("The new password can't be empty.");
    const QString mismatch = QStringLiteral("The two new passwords don't match.");
    // Needs a new password that is not empty: in the first row both fields are empty and therefore
    // equal, yet the message is the one about the empty password, so that check comes first.
    QTest::newRow("both empty") << "" << "" << empty;
    QTest::newRow("only confirmation") << "" << "new" << empty;
    // Blanks at the end belong to the password. Nothing is trimmed before the comparison, so these
    // two differ.
    QTest::newRow("trailing blank") << "new pass" << "new pass " << mismatch;
    QTest::newRow("letter case") << "new pass" << "New pass" << mismatch;
}

void VaultViewModelTest::changePasswordChecks()
{
    QFETCH(QString, newPassword);
    QFETCH(QString, confirm);
    QFETCH(QString, error);

    VaultViewModel vm;
    // There is no such file, yet the message is about the passwords, so they are checked before
    // anything looks at the item.
    vm.setChangeImageURL(m_env->root() + QStringLiteral("/nothing-here.latchkeep"));
    vm.setChangeCurrentPassword(QStringLiteral("current"));
    vm.setChangeNewPassword(newPassword);
    vm.setChangeNewConfirm(confirm);
    vm.setSuccessMessage(QStringLiteral("earlier success"));
    QSignalSpy busy(&vm, &VaultViewModel::isBusyChanged);

    vm.performChangePassword();

    QCOMPARE(vm.errorMessage(), error);
    // No change at all, not even on and off again, so no work was started.
    QCOMPARE(busy.count(), 0);
    // Set without clearing the other messages, and no secret is wiped.
    QCOMPARE(vm.successMessage(), QStringLiteral("earlier success"));
    QCOMPARE(vm.changeCurrentPassword(), QStringLiteral("current"));
    QCOMPARE(vm.changeNewConfirm(), confirm);
}

void VaultViewModelTest::missingLocationsDoNothing()
{
    VaultViewModel vm;
    // With the secrets filled in, the missing location or the missing open volume is the only
    // thing that can stop the calls below.
    typeEverySecret(vm);
    vm.setErrorMessage(QStringLiteral("kept"));
    QSignalSpy busy(&vm, &VaultViewModel::isBusyChanged);
    QSignalSpy error(&vm, &VaultViewModel::errorMessageChanged);

    vm.performLock();
    vm.performOpen();
    vm.performClose();
    vm.performRemove();
    vm.performChangePassword();
    // Anything an action had posted would show up now, before the counts are read.
    QCoreApplication::processEvents();

    QCOMPARE(busy.count(), 0);
    QCOMPARE(error.count(), 0);
    QCOMPARE(vm.errorMessage(), QStringLiteral("kept"));
    QCOMPARE(vm.lockPassword(), QStringLiteral("typed lockPassword"));
}

void VaultViewModelTest::syncWarningsFollowTheChosenFolders()
{
    // A stand-in Dropbox in the test's home.
    const QString synced = m_env->root() + QStringLiteral("/Dropbox");
    QDir().mkpath(synced + QStringLiteral("/Photos"));
    QDir().mkpath(m_env->root() + QStringLiteral("/Elsewhere"));
    // Dropbox records its folder's path in this file. Photos lies below that path and Elsewhere
    // beside it, so only the first may bring a warning.
    const QString info = QDir::homePath() + QStringLiteral("/.dropbox/info.json");
    QDir().mkpath(QFileInfo(info).path());
    QFile file(info);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The JSON is put together by hand, so the path must not contain quotes or backslashes, which
    // would have to be escaped.
    file.write(R"({"personal": {"path": ")" + synced.toUtf8() + "\"}}");
    file.close();
    // Removed however the test ends; with the file left behind, later tests would still see a
    // synced folder.
    const auto removeInfo = qScopeGuard([&] { QFile::remove(info); });

    VaultViewModel vm;
    QSignalSpy lockChanged(&vm, &VaultViewModel::lockSyncWarningChanged);
    vm.setLockFolderURL(QUrl::fromLocalFile(synced + QStringLiteral("/Photos")).toString());
    QVERIFY(vm.lockSyncWarning().startsWith(QStringLiteral("Dropbox syncs \u201C%1\u201D").arg(synced)));
    // The two panes word their warnings differently: only the one for smart folders speaks of
    // unencrypted files, though both concern the same folder.
    QVERIFY(!vm.lockSyncWarning().contains(QLatin1String("unencrypted")));
    vm.setSmartCreateFolderURL(synced + QStringLiteral("/Photos"));
    QVERIFY(vm.smartCreateSyncWarning().contains(QLatin1String("unencrypted")));

    vm.setLockFolderURL(m_env->root() + QStringLiteral("/Elsewhere"));
    QCOMPARE(vm.lockSyncWarning(), QString());
    // One change when the warning came and one when it went.
    QCOMPARE(lockChanged.count(), 2);
    vm.setSmartCreateFolderURL(QString());
    QCOMPARE(vm.smartCreateSyncWarning(), QString());
}

// A form that can't succeed keeps what was typed and names the field to
// correct: a repeat that differs or a weak password is refused before
// anything runs; a password the item refuses, after. Typing clears the
// error and the mark. Only a success wipes the secrets.
void VaultViewModelTest::formsKeepWhatWasTyped()
{
    const QString folder = m_env->root() + QStringLiteral("/mismatch/Papers");
    makeSampleFolder(folder);
    VaultViewModel vm;
    typeEverySecret(vm);
    vm.setLockFolderURL(folder);
    vm.setLockPassword(QStringLiteral("correct horse"));
    vm.setLockConfirm(QStringLiteral("correct hose"));
    // Counts across both refusals below and must still be 0 after the second, so neither of them
    // started the engine.
    QSignalSpy busy(&vm, &VaultViewModel::isBusyChanged);

    vm.performLock();
    QCOMPARE(busy.count(), 0);
    QCOMPARE(vm.errorMessage(), VaultError::passwordMismatch().description());
    QCOMPARE(vm.faultyField(), QStringLiteral("lockConfirm"));
    QCOMPARE(vm.lockPassword(), QStringLiteral("correct horse"));
    QCOMPARE(vm.lockConfirm(), QStringLiteral("correct hose"));
    QCOMPARE(vm.openPassword(), QStringLiteral("typed openPassword"));
    QCOMPARE(vm.lockFolderURL(), folder);
    // Correcting it takes the error away.
    vm.setLockConfirm(QStringLiteral("correct horse"));
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.faultyField(), QString());

    // Weak: refused until the user says to use it; a new password asks again.
    vm.setLockPassword(QStringLiteral("abc"));
    vm.setLockConfirm(QStringLiteral("abc"));
    QVERIFY(vm.lockStrength().value(QStringLiteral("weak")).toBool());
    QCOMPARE(vm.lockStrength().value(QStringLiteral("reason")).toString(),
             QStringLiteral("It is shorter than 8 characters."));
    vm.performLock();
    QCOMPARE(busy.count(), 0);
    QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("This password is weak: It is shorter than 8 characters.")),
             qPrintable(vm.errorMessage()));
    QCOMPARE(vm.faultyField(), QStringLiteral("lockPassword"));
    // The consent holds for the password it was given for. Changing "abc" to "abcd" takes it back,
    // although the new one is just as short, and the user is asked again.
    vm.setLockWeakAccepted(true);
    vm.setLockPassword(QStringLiteral("abcd"));
    QVERIFY(!vm.lockWeakAccepted());
    QCOMPARE(vm.errorMessage(), QString());
    vm.setLockPassword(QStringLiteral("correct horse battery"));
    QCOMPARE(vm.lockStrength().value(QStringLiteral("name")).toString(), QStringLiteral("Strong"));
    QVERIFY(!vm.lockStrength().value(QStringLiteral("weak")).toBool());
    // After the two refusals the folder still has its files with their sizes, 3000 and 14 bytes,
    // so nothing was moved or locked.
    QCOMPARE(treeListing(folder), QStringLiteral("inner inner/data.bin:3000 notes.txt:14"));

    // Refused by the item: kept, and the field named, for each credential.
    QString recoveryKey;
    const QString item = makeItem(QStringLiteral("Refusing"), QStringLiteral("correct horse"), &recoveryKey);
    vm.setOpenImageURL(item);
    vm.setOpenPassword(QStringLiteral("wrong one"));
    vm.performOpen();
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), wrongPasswordText());
    QCOMPARE(vm.faultyField(), QStringLiteral("openPassword"));
    QCOMPARE(vm.openPassword(), QStringLiteral("wrong one"));

    vm.setChangeImageURL(item);
    vm.setChangeUseRecovery(true);
    // Has the form of a real key, eight groups of four characters, but is not the key of this
    // item.
    const QString otherKey = QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH");
    vm.setChangeRecoveryKey(otherKey);
    vm.setChangeNewPassword(QStringLiteral("new and long enough"));
    vm.setChangeNewConfirm(QStringLiteral("new and long enough"));
    vm.performChangePassword();
    QVERIFY(waitIdle(vm));
    QVERIFY(!vm.errorMessage().isEmpty());
    QCOMPARE(vm.faultyField(), QStringLiteral("changeRecoveryKey"));
    QCOMPARE(vm.changeRecoveryKey(), otherKey);
    QCOMPARE(vm.changeNewPassword(), QStringLiteral("new and long enough"));
    QCOMPARE(vm.changeNewConfirm(), QStringLiteral("new and long enough"));
    // After a refusal the switch stays on the recovery key, so the field marked as faulty stays
    // the one in use.
    QVERIFY(vm.changeUseRecovery());
    vm.setChangeRecoveryKey(recoveryKey);
    QCOMPARE(vm.faultyField(), QString());
    QCOMPARE(vm.errorMessage(), QString());
}

void VaultViewModelTest::lockSucceeds()
{
    const QString folder = m_env->root() + QStringLiteral("/locking/Photos");
    makeSampleFolder(folder);
    VaultViewModel vm;
    typeEverySecret(vm);
    vm.setLockFolderURL(folder);
    vm.setLockPassword(QStringLiteral("correct horse"));
    vm.setLockConfirm(QStringLiteral("correct horse"));
    // Made after the form was filled in, so the changes counted are those of the lock itself.
    QSignalSpy progress(&vm, &VaultViewModel::statusMessageChanged);

    vm.performLock();
    QVERIFY(waitIdle(vm));

    const QString item = folder + QStringLiteral(".latchkeep");
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), QStringLiteral("Locked. Your folder is protected:\n") + item);
    QCOMPARE(vm.recoveryKeyItem(), item);
    QCOMPARE(vm.lockFolderURL(), QString());
    // Seven groups with a dash and an eighth without one, so 32 characters and 7 dashes. The
    // characters are A to Z and 2 to 7; a key with 0, 1, 8 or 9 in it would fail.
    QVERIFY(QRegularExpression(QStringLiteral("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$"))
                .match(vm.recoveryKeyToShow())
                .hasMatch());
    // No progress may remain once the action is over, though the last status text does.
    QVERIFY(!vm.hasProgress());
    // The engine's progress reached the status line and its last text stays.
    QVERIFY(progress.count() > 2);
    QVERIFY(!vm.statusMessage().isEmpty());
    QVERIFY(vm.statusMessage() != QStringLiteral("Preparing…"));
    verifyWiped(vm);
    // The item takes the folder's place: Photos.latchkeep is a file beside where Photos was, and
    // Photos itself is gone.
    QVERIFY(QFileInfo(item).isFile());
    QVERIFY(!QFileInfo::exists(folder));
}

void VaultViewModelTest::openWrongPasswordThenRecoveryKeyThenClose()
{
    QString recoveryKey;
    const QString item = makeItem(QStringLiteral("Taxes"), QStringLiteral("right"), &recoveryKey);
    VaultViewModel vm;
    vm.setOpenImageURL(item);
    vm.setOpenPassword(QStringLiteral("wrong"));

    vm.performOpen();
    // Checked before the event loop runs again, so the text is set by performOpen() itself and not
    // by the worker.
    QCOMPARE(vm.statusMessage(), QStringLiteral("Opening…"));
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), wrongPasswordText());
    // After a refusal the item stays chosen and the password stays typed, so the user can correct
    // it and try again.
    QCOMPARE(vm.openImageURL(), item);
    QCOMPARE(vm.openedMountPoint(), QString());
    QVERIFY(!vm.openMountInfo());
    QCOMPARE(vm.openPassword(), QStringLiteral("wrong"));
    QCOMPARE(vm.faultyField(), QStringLiteral("openPassword"));

    // With the switch on, the recovery key counts and a typed password is ignored.
    vm.setOpenPassword(QStringLiteral("still wrong"));
    vm.setOpenUseRecovery(true);
    // Typed in lower case on purpose: the key is shown in capitals but accepted in either case.
    vm.setOpenRecoveryKey(recoveryKey.toLower());
    vm.performOpen();
    // The earlier error goes when the new attempt starts, not when it ends.
    QCOMPARE(vm.errorMessage(), QString());
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    // A new item was made with the room an opening wants: nothing said of room.
    QCOMPARE(vm.successMessage(), QStringLiteral("Opened. Work in the folder, then close it to lock it again."));
    // An opened item stays in its field, because that is the item Close refers to. Only closing it
    // empties the field, as checked below.
    QCOMPARE(vm.openImageURL(), item);
    const QString mountPoint = vm.openedMountPoint();
    QVERIFY(VaultEngine::isMounted(mountPoint));
    QVERIFY(vm.openMountInfo());
    QCOMPARE(vm.openMountInfo()->mountPoint, mountPoint);
    QCOMPARE(treeListing(mountPoint), QStringLiteral("inner inner/data.bin:3000 notes.txt:14"));
    // Success wipes the credential that was used; the wrong password further up stayed.
    QCOMPARE(vm.openRecoveryKey(), QString());

    vm.performClose();
    QCOMPARE(vm.statusMessage(), QStringLiteral("Closing…"));
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), QStringLiteral("Closed and locked."));
    QCOMPARE(vm.statusMessage(), QStringLiteral("Closed."));
    QCOMPARE(vm.openImageURL(), QString());
    QCOMPARE(vm.openedMountPoint(), QString());
    QVERIFY(!vm.openMountInfo());
    QVERIFY(!VaultEngine::isMounted(mountPoint));

    // Nothing open any more: closing again does nothing.
    QSignalSpy busy(&vm, &VaultViewModel::isBusyChanged);
    // Without an open volume nothing starts, and the text of the earlier close isn't touched.
    vm.performClose();
    QCOMPARE(busy.count(), 0);
    QCOMPARE(vm.successMessage(), QStringLiteral("Closed and locked."));
}

// The window's item closed from elsewhere, or ended by itself: the window
// shows it closed as soon as it hears, and says what the tool knows of an
// end that wasn't a close; a Close pressed before it heard ends the same way.
void VaultViewModelTest::closeOfAVolumeThatIsGoneAlready_data()
{
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<bool>("pressClose");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("success");
    // Only the beginning of the message, since what follows depends on what the tool reports. The
    // test looks for "closed by itself" in the rest.
    const QString ended = QStringLiteral("It was no longer open. Couldn't eject the volume.\n");
    QTest::newRow("closed from the command line") << false << false << QString() << QString();
    QTest::newRow("its filesystem killed") << true << false << ended << QString();
    QTest::newRow("closed elsewhere, then Close") << false << true << QString() << QStringLiteral("Closed and locked.");
    QTest::newRow("killed, then Close") << true << true << ended << QString();
}

void VaultViewModelTest::closeOfAVolumeThatIsGoneAlready()
{
    QFETCH(bool, crashed);
    QFETCH(bool, pressClose);
    QFETCH(QString, error);
    QFETCH(QString, success);
    const QString item = makeItem(QStringLiteral("Elsewhere"), QStringLiteral("pw"), nullptr);
    VaultViewModel vm;
    vm.setOpenImageURL(item);
    vm.setOpenPassword(QStringLiteral("pw"));
    vm.performOpen();
    QVERIFY(waitIdle(vm));
    const QString mountPoint = vm.openedMountPoint();
    QVERIFY2(VaultEngine::isMounted(mountPoint), qPrintable(vm.errorMessage()));
    // Clears the text about the successful opening, so the check at the end sees only what the
    // closing said.
    vm.setSuccessMessage({});
    // Before the items hear of it: the view model learns only from its own close.
    vm.items()->blockSignals(pressClose);
    // Killing the process behind the mount stands for a crash. Detaching through the engine is an
    // orderly close that this view model didn't ask for.
    if (crashed)
        QVERIFY(Leftovers::killFilesystemOf(QFile::encodeName(mountPoint).toStdString()));
    else
        QVERIFY(VaultEngine::detach(VaultEngine::MountInfo{std::nullopt, mountPoint}));
    // Both ways may take a moment to show in the system's mounts. Close has to meet a volume that
    // is already gone, or the row would test an ordinary close.
    QVERIFY(QTest::qWaitFor([&] { return !VaultEngine::isMounted(mountPoint); }, actionTimeoutMs));

    if (pressClose) {
        vm.performClose();
        QVERIFY(waitIdle(vm));
        QCOMPARE(vm.openImageURL(), QString());
        // The list has to report again once the close is over, or it would stay silent for the
        // rest of the test.
        vm.items()->blockSignals(false);
    } else {
        // Without a press of Close, the view model learns of the end from its item list through
        // the event loop, so this has to be waited for.
        QVERIFY(QTest::qWaitFor([&] { return vm.openedMountPoint().isEmpty(); }, actionTimeoutMs));
        // The field differs between the two ways: an end that was only heard of leaves the item
        // chosen, while a press of Close empties the field.
        QCOMPARE(vm.openImageURL(), item);
        // Waited for separately, because the window may show the volume as closed before the
        // reason for its end has been found.
        if (!error.isEmpty())
            QVERIFY(QTest::qWaitFor([&] { return !vm.errorMessage().isEmpty(); }, actionTimeoutMs));
    }
    // True for any text when nothing is expected, since every string starts with the empty one.
    // The rows without a crash therefore also compare with an empty message below.
    QVERIFY2(vm.errorMessage().startsWith(error), qPrintable(vm.errorMessage()));
    if (crashed)
        QVERIFY2(vm.errorMessage().contains(QLatin1String("closed by itself")), qPrintable(vm.errorMessage()));
    else
        QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), success);
    QCOMPARE(vm.openedMountPoint(), QString());
    QVERIFY(!vm.openMountInfo());
    QVERIFY(!vm.isBusy());
}

// A program with its working folder on the volume: Close refuses and names
// it, the volume stays with every file, and only "Close Anyway" ends it. An
// item opened in place elsewhere (the command line) is closed as such: its
// folder goes and the item is in view again.
void VaultViewModelTest::closeRefusedWhileAProgramUsesIt_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("volume opened here") << false;
    QTest::newRow("opened in place by the command line") << true;
}

void VaultViewModelTest::closeRefusedWhileAProgramUsesIt()
{
    QFETCH(bool, inPlace);
    const QString item = makeItem(QStringLiteral("Busy"), QStringLiteral("pw"), nullptr);
    VaultViewModel vm;
    vm.setOpenImageURL(item);
    if (inPlace) {
        // Opened through the engine, past the view model, as another process would do it. The view
        // model has to find the mount itself, hence the wait for its mount point.
        VaultEngine::openAsFolder(item, VaultEngine::Credential::password(QStringLiteral("pw")));
        QVERIFY(QTest::qWaitFor([&] { return !vm.openedMountPoint().isEmpty(); }, actionTimeoutMs));
        QVERIFY(vm.openedInPlace());
    } else {
        vm.setOpenPassword(QStringLiteral("pw"));
        vm.performOpen();
        QVERIFY(waitIdle(vm));
        QVERIFY(!vm.openedInPlace());
    }
    const QString mountPoint = vm.openedMountPoint();
    QVERIFY2(VaultEngine::isMounted(mountPoint), qPrintable(vm.errorMessage()));

    // A working folder on the volume is enough to keep it busy; the process needs no open file
    // there.
    QProcess holder;
    holder.setWorkingDirectory(mountPoint);
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(holder.waitForStarted());
    // Declared after the process, so it runs before the process object is destroyed. It also runs
    // after a failed check, because a holder left alive would keep the volume in use during
    // cleanup().
    const auto stopHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });

    vm.performClose();
    QVERIFY(waitIdle(vm));
    QVERIFY(vm.closeRefused());
    QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("“Busy” is in use, so it stays open.")),
             qPrintable(vm.errorMessage()));
    // The process number is compared exactly, so the message has to name this very process and not
    // just some program called sleep.
    QVERIFY2(vm.errorMessage().endsWith(QStringLiteral("\nPrograms using it: sleep (pid %1).").arg(holder.processId())),
             qPrintable(vm.errorMessage()));
    QCOMPARE(vm.successMessage(), QString());
    QCOMPARE(vm.openedMountPoint(), mountPoint);
    QVERIFY(VaultEngine::isMounted(mountPoint));
    QCOMPARE(treeListing(mountPoint), QStringLiteral("inner inner/data.bin:3000 notes.txt:14"));
    // The item list names the program too, so a window that shows only the list can tell why the
    // item stays open.
    QVERIFY(vm.items()->items().value(0).inUseBy.contains(QStringLiteral("sleep (pid")));

    // Another item chosen meanwhile takes the offer away with the message.
    vm.clearMessages();
    QVERIFY(!vm.closeRefused());

    // The holder is still running, so an ordinary close would be refused again; closing by force
    // has to work in spite of it.
    vm.performForceClose();
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    QVERIFY(!VaultEngine::isMounted(mountPoint));
    QCOMPARE(vm.openedMountPoint(), QString());
    QVERIFY(!vm.closeRefused());
    if (inPlace) {
        QVERIFY(!VaultEngine::isHidden(item));
        // The folder that served as the mount point may be gone or left empty. What it must not
        // have is content.
        QVERIFY(!QFileInfo::exists(mountPoint) || VaultEngine::isDirectoryEmpty(mountPoint));
    }
    // The list follows the mounts on its own, so its state may lag behind the end of the action.
    QVERIFY(QTest::qWaitFor([&] { return vm.items()->items().value(0).state == ItemList::State::locked; },
                            actionTimeoutMs));
    QCOMPARE(vm.items()->items().value(0).inUseBy, QString());
}

// The item panes start with the item used last; the one just locked is
// what Open offers, the smart folder just made what "Open in place" offers.
void VaultViewModelTest::panesOfferTheItemsLastUsed()
{
    const QString dir = m_env->root() + QStringLiteral("/case%1").arg(++m_counter);
    QDir().mkpath(dir);
    makeSampleFolder(dir + QStringLiteral("/Offered"));
    QString item;
    {
        // The inner scope ends this view model before the next one is made, so what the next one
        // offers was stored and not kept in memory.
        VaultViewModel vm;
        vm.setLockFolderURL(dir + QStringLiteral("/Offered"));
        vm.setLockPassword(QStringLiteral("correct horse"));
        vm.setLockConfirm(QStringLiteral("correct horse"));
        vm.performLock();
        QVERIFY(waitIdle(vm));
        QCOMPARE(vm.errorMessage(), QString());
        item = dir + QStringLiteral("/Offered.latchkeep");
        // Locking empties the folder field of its own pane but puts the new item into the Open
        // pane.
        QCOMPARE(vm.openImageURL(), item);
        QCOMPARE(vm.items()->lastItem(), item);
    }
    VaultViewModel next;
    QCOMPARE(next.openImageURL(), item);
    QCOMPARE(next.removeImageURL(), item);
    QCOMPARE(next.changeImageURL(), item);
    QCOMPARE(next.smartActivateURL(), item);
    // The lock pane takes a folder, not an item, so nothing is offered there.
    QCOMPARE(next.lockFolderURL(), QString());

    SmartFolderManager manager(SmartFolderManager::Clock(), nullptr);
    // From here on the view model hears of smart folders the manager makes. The checks below see
    // the new one in its pane and in the list without the view model having run an action.
    next.setManager(&manager);
    makeSampleFolder(dir + QStringLiteral("/Smart"));
    manager.createSmartFolder(dir + QStringLiteral("/Smart"), QStringLiteral("pw"), QStringLiteral("pw"));
    QVERIFY(QTest::qWaitFor([&] { return !manager.isBusy(); }, actionTimeoutMs));
    QCOMPARE(manager.errorMessage(), QString());
    QCOMPARE(next.smartActivateURL(), dir + QStringLiteral("/Smart.latchkeep"));
    QCOMPARE(next.items()->lastItem(), dir + QStringLiteral("/Smart.latchkeep"));

    // A removed item is a folder again: no pane offers it, nor the list.
    next.setRemoveImageURL(item);
    next.setRemovePassword(QStringLiteral("correct horse"));
    next.performRemove();
    QVERIFY(waitIdle(next));
    QCOMPARE(next.errorMessage(), QString());
    QCOMPARE(next.openImageURL(), QString());
    QCOMPARE(next.changeImageURL(), QString());
    // Goes through the whole list, because the smart folder made above may still be in it; only
    // the removed item must be missing.
    for (const ItemList::Entry &entry : next.items()->items())
        QVERIFY(entry.path != item);
}

// Cancel while the lock makes its image: the folder stays as it was, no
// image is left, and the window says it stopped (no failure).
void VaultViewModelTest::cancelledLockLeavesTheFolderAndNoImage()
{
    const QString dir = m_env->root() + QStringLiteral("/case%1").arg(++m_counter);
    const QString folder = dir + QStringLiteral("/Large");
    makeSampleFolder(folder);
    QFile big(folder + QStringLiteral("/big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // Writes 64 blocks of 1 MiB each, filled with one letter per block and starting again at "a"
    // after 26, so the lock has real work under way when it is stopped.
    for (int i = 0; i < 64; ++i)
        big.write(QByteArray(1024 * 1024, char('a' + i % 26)));
    big.close();
    const QString before = treeListing(folder);

    VaultViewModel vm;
    vm.setLockFolderURL(folder);
    vm.setLockPassword(QStringLiteral("correct horse"));
    vm.setLockConfirm(QStringLiteral("correct horse"));
    QVERIFY(!vm.canCancel());
    // Cancels from within the status change, at the step that makes the image. If that text is
    // reworded, cancel() is never called, the lock succeeds and the checks below fail. The
    // connection ends with the view model, so the captured reference can't outlive it.
    connect(&vm, &VaultViewModel::statusMessageChanged, this, [&] {
        if (vm.statusMessage().startsWith(QStringLiteral("Creating the encrypted vault")))
            vm.cancel();
    });
    vm.performLock();
    // Can be cancelled as soon as performLock() returns, before the event loop has run.
    QVERIFY(vm.canCancel());
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), QStringLiteral("Stopped: the folder was not locked, and is as it was."));
    QVERIFY(!vm.canCancel());
    QCOMPARE(treeListing(folder), before);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".latchkeep")));
    // Looks at hidden names too, so a temporary file left beside the folder would be found. Only
    // the folder itself may be there.
    for (const QString &name : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QVERIFY2(name == QLatin1String("Large"), qPrintable(name));
    // The typed passwords stay for another try.
    QCOMPARE(vm.lockPassword(), QStringLiteral("correct horse"));
}

// An open that finds the header damaged offers the repair; the repair,
// with the password still typed, rebuilds it and goes on to open the item.
void VaultViewModelTest::aDamagedHeaderIsOfferedForRepairThenOpens()
{
    const QString item = makeItem(QStringLiteral("Damaged"), QStringLiteral("pw"), nullptr);
    QFile image(item);
    // ReadWrite leaves the content in place, while WriteOnly alone would cut the file to nothing.
    // Only the first 4096 bytes are overwritten below, and the rest of the item stays as it was.
    QVERIFY(image.open(QIODevice::ReadWrite));
    QVERIFY(image.seek(0));
    image.write(QByteArray(4096, '\x5a'));
    image.close();

    VaultViewModel vm;
    vm.setOpenImageURL(item);
    vm.setOpenPassword(QStringLiteral("pw"));
    vm.performOpen();
    QVERIFY(waitIdle(vm));
    QVERIFY2(vm.errorMessage().startsWith(QStringLiteral("The item's header, which holds its keys, is damaged")),
             qPrintable(vm.errorMessage()));
    QCOMPARE(vm.repairableItem(), item);
    QCOMPARE(vm.openedMountPoint(), QString());

    vm.performRepair();
    // The offer goes as soon as the repair starts, so it can't be started twice.
    QCOMPARE(vm.repairableItem(), QString());
    // Repairing and opening are two actions, one after the other, and the view model may be idle
    // between them. waitIdle() could return there, so this waits for the mount as well.
    QVERIFY(QTest::qWaitFor([&] { return !vm.isBusy() && !vm.openedMountPoint().isEmpty(); }, actionTimeoutMs));
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(treeListing(vm.openedMountPoint()), QStringLiteral("inner inner/data.bin:3000 notes.txt:14"));
    // Closed here so that the mount doesn't outlive the view model that opened it.
    vm.performClose();
    QVERIFY(waitIdle(vm));
}

// Renamed from the list: the list and every pane that had the item follow.
void VaultViewModelTest::aRenamedItemIsFollowedByTheListAndThePanes()
{
    const QString item = makeItem(QStringLiteral("Before"), QStringLiteral("pw"), nullptr);
    VaultViewModel vm;
    // Enters the item in the list by hand, since makeItem() works past the view model and the list
    // may not know of the item.
    vm.items()->note(item);
    vm.setOpenImageURL(item);
    vm.setChangeImageURL(item);
    // The engine renames the item on disk, keeps the extension and returns the new path: After
    // becomes After.latchkeep. The view model is told afterwards, when the new path already
    // exists.
    const QString renamed = VaultEngine::renameItem(item, QStringLiteral("After"));
    vm.itemRenamed(item, renamed);
    QCOMPARE(QFileInfo(renamed).fileName(), QStringLiteral("After.latchkeep"));
    QCOMPARE(vm.openImageURL(), renamed);
    QCOMPARE(vm.changeImageURL(), renamed);
    // Still one entry: the old path is replaced and not kept beside the new one.
    QCOMPARE(vm.items()->count(), 1);
    QCOMPARE(vm.items()->items().value(0).path, renamed);
    QCOMPARE(vm.items()->items().value(0).state, ItemList::State::locked);
}

void VaultViewModelTest::changeWithRecoveryKeyThenRemove()
{
    QString recoveryKey;
    const QString item = makeItem(QStringLiteral("Letters"), QStringLiteral("old password"), &recoveryKey);
    VaultViewModel vm;
    vm.setChangeImageURL(item);
    vm.setChangeUseRecovery(true);
    // A wrong password left in the form must not matter while the switch is set to the recovery
    // key.
    vm.setChangeCurrentPassword(QStringLiteral("not used"));
    vm.setChangeRecoveryKey(recoveryKey);
    vm.setChangeNewPassword(QStringLiteral("new password"));
    vm.setChangeNewConfirm(QStringLiteral("new password"));

    vm.performChangePassword();
    QCOMPARE(vm.statusMessage(), QStringLiteral("Changing password…"));
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(),
             QStringLiteral("Password changed. Use your new password from now on. Your recovery key still works."));
    QCOMPARE(vm.statusMessage(), QStringLiteral("Changing password…"));
    QCOMPARE(vm.changeImageURL(), QString());
    // After a success the form is back at its start: no item, the switch set to the password, and
    // the four fields below empty.
    QVERIFY(!vm.changeUseRecovery());
    for (const char *name : {"changeCurrentPassword", "changeRecoveryKey", "changeNewPassword", "changeNewConfirm"})
        QVERIFY2(vm.property(name).toString().isEmpty(), name);

    // The old password no longer opens it; the new one turns it back into a folder.
    vm.setRemoveImageURL(item);
    vm.setRemovePassword(QStringLiteral("old password"));
    vm.performRemove();
    QVERIFY(waitIdle(vm));
    QCOMPARE(vm.errorMessage(), wrongPasswordText());
    // The refused attempt keeps the item chosen, so the second attempt below sets only the
    // password.
    QCOMPARE(vm.removeImageURL(), item);

    vm.setRemovePassword(QStringLiteral("new password"));
    vm.performRemove();
    QVERIFY(waitIdle(vm));
    // The folder comes back beside the item under the item's name without the extension:
    // Letters.latchkeep gives Letters.
    const QString restored = QFileInfo(item).path() + QStringLiteral("/Letters");
    QCOMPARE(vm.errorMessage(), QString());
    QCOMPARE(vm.successMessage(), QStringLiteral("Password removed. It's a normal folder again:\n") + restored);
    // The path has the second line of the text to itself, so it can be taken out by splitting at
    // the line break.
    QCOMPARE(vm.successMessage().split(QLatin1Char('\n')).value(1), restored);
    QCOMPARE(vm.removeImageURL(), QString());
    QCOMPARE(vm.removePassword(), QString());
    QCOMPARE(treeListing(restored), QStringLiteral("inner inner/data.bin:3000 notes.txt:14"));
    QVERIFY(!QFileInfo::exists(item));
    // The key file goes together with the item; left behind, it would belong to nothing.
    QVERIFY(!QFileInfo::exists(KeyStore::keyFilePath(item)));
}

void VaultViewModelTest::destroyedWhileRunningChangesNothing()
{
    const QString folder = m_env->root() + QStringLiteral("/teardown/Drafts");
    makeSampleFolder(folder);
    // Made with new so that it can be destroyed while its lock is still running.
    auto *vm = new VaultViewModel;
    vm->setLockFolderURL(folder);
    vm->setLockPassword(QStringLiteral("correct horse"));
    vm->setLockConfirm(QStringLiteral("correct horse"));
    vm->performLock();
    // Deleting neither waits for the worker nor stops it: further down, the item is there and the
    // folder is gone.
    delete vm;

    // A successor likely takes the same address: a result delivered through
    // a stale pointer would land on it.
    VaultViewModel successor;
    QSignalSpy success(&successor, &VaultViewModel::successMessageChanged);
    QSignalSpy status(&successor, &VaultViewModel::statusMessageChanged);
    QSignalSpy busy(&successor, &VaultViewModel::isBusyChanged);

    // First the worker ends, so its result has been posted, and then the events run, so a result
    // that was wrongly addressed would arrive before the counts are read.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // A second turn for events that were only posted during the first.
    QCoreApplication::processEvents();

    // The engine still finished its work; nobody was told.
    QVERIFY(QFileInfo(folder + QStringLiteral(".latchkeep")).isFile());
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(success.count(), 0);
    QCOMPARE(status.count(), 0);
    QCOMPARE(busy.count(), 0);
    QCOMPARE(successor.recoveryKeyToShow(), QString());
}

// The view model needs only an event loop and no window, so the tests run with a plain
// QCoreApplication and without a display.
QTEST_GUILESS_MAIN(VaultViewModelTest)
#include "VaultViewModelTest.moc"
