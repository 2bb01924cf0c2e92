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
    std::optional<std::string> mountPoint;
    std::string imagePath;
};

struct CheckOptions {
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
// "<digits>m", at least minimumSizeMiB, as bytes.
std::uint64_t parseSize(const std::string &text);
} // namespace Options
