#pragma once

#include <string>

// An image deleted while it is attached (its file removed, or another file
// moved onto its name) lives on only through the supervisor's descriptor,
// and would be gone for good once the volume closes. The kernel never links
// a file without a name back into a folder, so its bytes are copied into a
// new file instead, "<name> (recovered).latchkeep" beside where it was, with
// the key file that opens it.
namespace DeletedImage {

// The key file beside an image ("." + its name + ".lkkeys"), read as it is
// when the image is attached: the deletion may take it along. Empty when
// there is none.
std::string readKeyFile(const std::string &imagePath);

// When the image held at fd has no name any more, saves it as above and
// returns the sentence that tells the user where; empty when it still has a
// name. attachedPath is where it was attached, keyFile what readKeyFile
// gave then (the key file still beside the image at its last name wins).
// Throws ToolFailure, with the reason, when it can't be saved.
std::string saveIfDeleted(int fd, const std::string &attachedPath, const std::string &keyFile);

} // namespace DeletedImage
