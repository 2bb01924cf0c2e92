#pragma once

// The differential table: rows of operations, each run in a folder of its
// own on kernel ext4 and on a volume of latchkeep-image, whose transcripts
// must be equal. Rows are grouped; each group gets a fresh pair of volumes.

#include "Probe.h"
#include "ToolRuns.h"

#include <functional>
#include <string>
#include <vector>

struct Row {
    std::string name;  // also the name of its folder
    // As root, before any body runs (a row as the user needs files of
    // others made for it); may be empty.
    std::function<void(Probe &)> setup;
    std::function<void(Probe &)> body;
    // After both volumes were unmounted and mounted again: what was stored.
    std::function<void(Probe &)> reopened;
};

struct Group {
    std::string name;
    // Bodies and reopened looks run as the ordinary user (user()), on a
    // volume that user attached; otherwise as root.
    bool asUser = false;
    std::vector<Row> rows;
};

// The ordinary user rows run as: "dev" where it exists, else "nobody".
Identity user();
// An owner and a group no account has, for files of someone else.
constexpr uid_t strangerUid = 4242;
constexpr gid_t strangerGid = 4343;

std::vector<Group> nameGroups();
std::vector<Group> linkGroups();
std::vector<Group> dataGroups();
std::vector<Group> attributeGroups();
std::vector<Group> permissionGroups();

// Shorthands the rows share.
// A file with that content, made without a line in the transcript.
void put(Probe &p, const std::string &name, const std::string &data, mode_t mode = 0644);
inline timespec at(long long seconds, long nanoseconds = 0) { return {static_cast<time_t>(seconds), nanoseconds}; }
std::string repeated(const std::string &piece, std::size_t times);
