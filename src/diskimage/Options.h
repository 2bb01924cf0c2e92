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
    std::optional<std::string> mountPoint;
    std::string imagePath;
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
// "<digits>m", at least minimumSizeMiB, as bytes.
std::uint64_t parseSize(const std::string &text);
} // namespace Options
