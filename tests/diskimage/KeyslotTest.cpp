// The header's keyslots, the refusal of a crafted header, and the repair of
// a damaged one, through the built tool.

#include "ImageToolFixture.h"

#include "LuksContainer.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

using KeyslotTest = ImageToolFixture;

const std::string password = "a password";
const std::string recoveryKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";

std::string readAll(const std::string &path, std::size_t length = std::string::npos)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str().substr(0, length);
}

void overwrite(const std::string &path, off_t offset, const std::string &bytes)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The SHA-256 of a file from byte from on, read in pieces.
std::string sha256(const std::string &path, off_t from = 0)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = pread(fd, buffer.data(), buffer.size(), from)) > 0) {
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        from += n;
    }
    close(fd);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return std::string(reinterpret_cast<char *>(digest), length);
}

constexpr std::size_t headerBytes = 2 * 1024 * 1024;

} // namespace

class KeyslotImage : public KeyslotTest {
protected:
    std::string create(const std::string &name)
    {
        const std::string image = m_root + "/" + name + ".latchkeep";
        const ToolRun run = tool({"create", "-size", "200m", "-encryption", "AES-256", "-stdinpass", "-volname", name,
                                  "-fs", "APFS", "-type", "SPARSE", "-keyslots", "-plist", image},
                                 defaultPassphrase + "\n" + password + "\n" + recoveryKey + "\n");
        EXPECT_EQ(run.status, 0) << run.err;
        m_backup = plistValue(run.out, "header-backup");
        EXPECT_FALSE(m_backup.empty()) << run.out;
        return image;
    }
    int check(const std::string &image, const std::string &keyslot, const std::string &secret)
    {
        return tool({"checkpass", "-stdinpass", "-keyslot", keyslot, image}, secret + "\n").status;
    }
    std::string m_backup;
};

// Each secret opens the keyslot meant for it, and no other; the typed ones
// are stretched as the key file stretches a password, the vault passphrase
// (a random key) hardly.
TEST_F(KeyslotImage, EachSecretHasAKeyslotOfItsOwn)
{
    const std::string image = create("Photos");
    const int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const LuksContainer::Header header = LuksContainer::readHeader(fd);
    close(fd);
    EXPECT_TRUE(header.active[0] && header.active[1] && header.active[2]);
    EXPECT_EQ(header.iterations[0], 1000u);
    EXPECT_EQ(header.iterations[1], 210000u);
    EXPECT_EQ(header.iterations[2], 210000u);
    EXPECT_EQ(header.digestIterations, 1000u);

    const struct {
        std::string keyslot, secret;
        int status;
    } cases[] = {
        {"vault", defaultPassphrase, 0}, {"password", password, 0}, {"recovery", recoveryKey, 0},
        {"vault", password, 3},          {"password", recoveryKey, 3}, {"recovery", defaultPassphrase, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(image, c.keyslot, c.secret), c.status) << c.keyslot << " " << c.secret;

    // Through the password's keyslot, the record in the volume leads back
    // to the vault passphrase, for a key file to be made again.
    const ToolRun keys = tool({"checkpass", "-stdinpass", "-keyslot", "password", "-plist", image}, password + "\n");
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(plistValue(keys.out, "vault-passphrase"), defaultPassphrase);
    EXPECT_EQ(plistValue(keys.out, "uuid"), header.uuid);
    EXPECT_FALSE(plistValue(keys.out, "header-backup").empty());
}

// A header that asks for more key stretching than the tool ever writes is
// refused before any key is derived from it: an unlock would otherwise run
// for most of an hour, deaf to everything.
TEST_F(KeyslotImage, CraftedIterationCountsAreRefusedAtOnce)
{
    const std::string image = create("Photos");
    const std::string pristine = readAll(image, headerBytes);
    const struct {
        const char *what;
        off_t offset;
        std::string count;
        bool refused;
    } cases[] = {
        {"the password's keyslot", 208 + 48 + 4, std::string(4, '\xff'), true},
        {"the key digest", 164, std::string(4, '\xff'), true},
        {"the recovery keyslot, one round too many", 208 + 2 * 48 + 4, std::string("\x00\x20\x0b\x21", 4), true},
        {"the recovery keyslot, at the most allowed", 208 + 2 * 48 + 4, std::string("\x00\x20\x0b\x20", 4), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        overwrite(image, c.offset, c.count);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"inspect", image}, {"checkpass", "-stdinpass", image},
              {"attach", "-stdinpass", "-nobrowse", "-plist", image}}) {
            const ToolRun run = tool(args, defaultPassphrase + "\n");
            if (c.refused) {
                EXPECT_EQ(run.status, 14) << args[0] << ": " << run.err;
                EXPECT_NE(run.err.find("more than LatchKeep ever writes"), std::string::npos) << run.err;
            } else if (args[0] == "attach") {
                ASSERT_EQ(run.status, 0) << run.err;
                detach(mountPointFromPlist(run.out));
            } else {
                EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
            }
        }
        overwrite(image, 0, pristine);
    }
    EXPECT_TRUE(helpersAlive().empty());
}

// A repair writes only once the copy has opened with the vault passphrase
// and its key has decrypted this image's volume; it rewrites the header and
// nothing else, and keeps the damaged one.
TEST_F(KeyslotImage, RepairChecksTheCopyBeforeItWrites)
{
    const std::string image = create("Photos");
    const std::string backup = m_backup;
    const std::string other = create("Other");
    const std::string otherBackup = m_backup;
    overwrite(image, 0, std::string(4096, '\0'));
    const std::string damagedHeader = readAll(image, headerBytes);
    const std::string damaged = sha256(image);
    const std::string volume = sha256(image, headerBytes);
    const auto repair = [&](const std::string &copy, const std::string &vault) {
        return tool({"repair", "-stdinpass", "-saveheader", m_root + "/kept", image},
                    copy + "\n" + vault + "\n" + password + "\n" + recoveryKey + "\n");
    };

    const struct {
        const char *what;
        std::string copy, vault;
        int status;
    } refusals[] = {
        {"the wrong vault passphrase", backup, "d3JvbmctcGFzc3BocmFzZS13cm9uZw==", 3},
        {"another image's copy", otherBackup, defaultPassphrase, 16},
        {"no copy at all", "bm90IGEgY29weQ==", defaultPassphrase, 2},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(repair(c.copy, c.vault).status, c.status);
        EXPECT_TRUE(sha256(image) == damaged);
    }
    const std::string mountPoint = attach(other);
    EXPECT_EQ(tool({"repair", "-stdinpass", other}, otherBackup + "\n" + defaultPassphrase + "\n").status, 6);
    detach(mountPoint);

    const ToolRun repaired = repair(backup, defaultPassphrase);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(readAll(m_root + "/kept") == damagedHeader);
    EXPECT_TRUE(sha256(image, headerBytes) == volume) << "the volume itself untouched";
    EXPECT_EQ(check(image, "vault", defaultPassphrase), 0);
    EXPECT_EQ(check(image, "password", password), 0);
    EXPECT_EQ(check(image, "recovery", recoveryKey), 0);
    expectFilesystemClean(image);
}
