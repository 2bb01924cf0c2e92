#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The command lines latchkeep-image accepts. Parsing throws ToolFailure with
// ExitCode::Usage and a one-line message naming the offending argument.
struct CreateOptions {
    std::uint64_t sizeBytes = 0;
    std::string volumeName;
    std::string imagePath;
    std::optional<std::string> sourceFolder;  // -srcfolder: fill the new volume from it
    // -keyslots: standard input holds the password and the recovery key on
    // two more lines, each given a keyslot of its own.
    bool keyslots = false;
    bool plist = false;  // print the new header's UUID and its copy
};

struct AttachOptions {
    bool plist = false;
    bool nobrowse = false;
    bool nomount = false;
    // The filesystem is mounted read-only; no room is held on the host.
    bool readOnly = false;
    // The attachment ends with the process that ran attach: the temporary
    // volume of a lock or a password removal must not outlive a killed run.
    bool tied = false;
    // A volume opened for work grows first when little room is left in it.
    bool grow = false;
    // prepare: the maintenance of an opening for work (repair, growth, the
    // room held), then nothing is served: the kernel opens the image itself.
    bool prepare = false;
    // Who serves the mounted volume: our own server with -server, fuse2fs
    // otherwise (-fuse2fs says so explicitly, for the benchmarks).
    bool server = false;
    bool fuse2fs = false;
    std::optional<std::string> mountPoint;
    std::string imagePath;
};

// Which keyslots a passphrase is for: "vault", "password", "recovery", or
// empty for any.
struct CheckOptions {
    std::string keyslot;
    bool plist = false;
    std::string imagePath;
};

struct InspectOptions {
    std::string imagePath;
};

struct AddPassOptions {
    std::string imagePath;
};

// -keep N removes every password keyslot but N; -drop N removes N alone.
struct PrunePassOptions {
    int keep = -1;
    int drop = -1;
    std::string imagePath;
};

struct RepairOptions {
    bool check = false;                       // only tell whether the copy fits the image
    std::optional<std::string> saveHeader;    // where the damaged header is kept
    std::string imagePath;
};

struct ReleaseOptions {
    std::string imagePath;
    // How long to wait for the kernel to let go of the image.
    int waitMs = 10000;
};

struct DetachOptions {
    bool force = false;
    std::string target;
};

namespace Options {
// The smallest image the tool makes, in MiB.
constexpr std::uint64_t minimumSizeMiB = 200;

CreateOptions parseCreate(const std::vector<std::string> &args);
AttachOptions parseAttach(const std::vector<std::string> &args);
DetachOptions parseDetach(const std::vector<std::string> &args);
CheckOptions parseCheck(const std::vector<std::string> &args);
AttachOptions parsePrepare(const std::vector<std::string> &args);
ReleaseOptions parseRelease(const std::vector<std::string> &args);
InspectOptions parseInspect(const std::vector<std::string> &args);
AddPassOptions parseAddPass(const std::vector<std::string> &args);
PrunePassOptions parsePrunePass(const std::vector<std::string> &args);
RepairOptions parseRepair(const std::vector<std::string> &args);
// "<digits>m", at least minimumSizeMiB, as bytes.
std::uint64_t parseSize(const std::string &text);
} // namespace Options
