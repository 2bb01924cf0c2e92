/*
 * Pins the exact wording of the errors users see. A table pairs each error with its full text and
 * compares the ways of getting that text out; two shorter tests cover how values are inserted into
 * a message and how raw system output is tidied before it becomes the detail line. A change of
 * wording in VaultError must be repeated here.
 */
#include "VaultError.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
    VaultError error;
    // UTF-8, because the messages contain curly quotes; it is compared both as bytes and converted
    // to QString.
    const char *text;
};

TEST(VaultError, EveryCaseHasItsText)
{
    // Some errors appear twice to cover a choice in the text: 1 gives "character" and 3 gives
    // "characters", and an extra argument changes "removing the password" to "opening the item in
    // place". Sizes use decimal units, so 1500000 reads 1.5 MB, while 999 stays in bytes.
    const std::vector<TextCase> cases = {
        {VaultError::alreadyLocked("Photos.latchkeep"),
         "“Photos.latchkeep” already exists here. Remove or rename it first."},
        {VaultError::insufficientSpace(1500000, 999),
         "Not enough disk space. You need at least 1.5 MB free, but only 999 bytes is available. Free up "
         "space and try again."},
        {VaultError::createFailed("d"), "Couldn't create the encrypted vault.\nd"},
        {VaultError::attachFailed("d"), "Couldn't mount the image.\nd"},
        {VaultError::copyFailed("d"), "Couldn't copy the contents into the vault.\nd"},
        {VaultError::verificationFailed("Missing: \"a\"."),
         "Data verification failed. Your original folder was left untouched.\nMissing: \"a\"."},
        {VaultError::detachFailed("d"), "Couldn't eject the volume.\nd"},
        {VaultError::deleteFailed("/a/Photos", "/a/.LatchKeep-Photos-X.sparseimage"),
         "Your data is safe in the vault (/a/.LatchKeep-Photos-X.sparseimage), but the original folder "
         "“/a/Photos” couldn't be deleted. Delete it manually."},
        {VaultError::renameFailed("d"), "Final rename failed.\nd"},
        {VaultError::targetFolderExists("Photos"),
         "A folder named “Photos” already exists here. Rename or remove it before removing the password."},
        {VaultError::targetFolderExists("Photos", VaultError::FolderUse::openingInPlace),
         "A folder named “Photos” already exists here. Rename or remove it before opening the item in place."},
        {VaultError::extractFailed("d"),
         "Couldn't extract the contents. The encrypted vault was left untouched.\nd"},
        {VaultError::emptyPassword(), "Password can't be empty."},
        {VaultError::passwordMismatch(), "The two passwords don't match."},
        {VaultError::sourceMissing(), "The selected item no longer exists."},
        {VaultError::notADirectory(), "The selected item isn't a folder."},
        {VaultError::mountPointNotFound(), "Couldn't determine the volume's mount point."},
        {VaultError::wrongPassword(), "Wrong password: can't open the vault."},
        {VaultError::detachBusy(), "The folder is in use (open files): it will close automatically once it's free."},
        {VaultError::operationInProgress("Photos"),
         "LatchKeep is already working on “Photos” in another window or command. Try again once that is done."},
        {VaultError::wrongRecoveryKey(), "Wrong recovery key: can't open the vault. Check that it belongs to this item."},
        {VaultError::nameNotUtf8("/a/caf\ufffd"),
         "The name of “/a/caf\ufffd” isn't valid UTF-8 text, which LatchKeep can't work with. Rename it (the file "
         "manager shows the odd letters), then try again."},
        {VaultError::nameTooLong("Photos", 1),
         "The name “Photos” is too long to lock: the item and its key file are named after it, and the file system "
         "allows no longer names. Shorten it by at least 1 character, then try again."},
        {VaultError::nameTooLong("Photos", 3),
         "The name “Photos” is too long to lock: the item and its key file are named after it, and the file system "
         "allows no longer names. Shorten it by at least 3 characters, then try again."},
    };
    // Adding or dropping a row has to be matched here, so a case can't vanish from the table
    // unnoticed.
    ASSERT_EQ(cases.size(), 24u);
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.description(), QString::fromUtf8(c.text));
        // what() returns a C string, so the contents are compared, not the pointers. Code that
        // catches it as a plain exception gets the same words as description().
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(errorText(c.error), QString::fromUtf8(c.text));
    }
}

TEST(VaultError, ValuesWithPercentSignsAreInsertedUnchanged)
{
    // Placeholders filled one after another would go wrong here: putting "/a/%2" into "%1 and %2"
    // gives "/a/%2 and %2", and the second value would then land in both spots.
    EXPECT_EQ(VaultError::deleteFailed("/a/%1 b", "/a/%2").description(),
              "Your data is safe in the vault (/a/%2), but the original folder “/a/%1 b” couldn't be "
              "deleted. Delete it manually.");
}

TEST(VaultError, DetailRule)
{
    // Blank space is cut at both ends only, so the line break between "first" and "second" stays.
    // The last row shows that Unicode spaces and line separators count as blank too. Input with
    // nothing else in it becomes a fixed placeholder, not an empty string.
    const std::vector<std::pair<QString, QString>> cases = {
        {"", "(nessun dettaglio dal sistema)"},
        {"  \n\t\r ", "(nessun dettaglio dal sistema)"},
        {"  one line\n\n", "one line"},
        {"first\nsecond\n", "first\nsecond"},
        {QString::fromUtf8("\u2028\u00a0detail\u3000\u0085"), "detail"},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(VaultError::trimmed(input), expected) << input.toStdString();
    // Both steps together: the placeholder keeps the message from ending in a bare line break when
    // the system gave no detail.
    EXPECT_EQ(VaultError::createFailed(VaultError::trimmed(" ")).description(),
              "Couldn't create the encrypted vault.\n(nessun dettaglio dal sistema)");
}

} // namespace
