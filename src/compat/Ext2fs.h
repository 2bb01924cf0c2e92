#pragma once

// libext2fs for C++ on both e2fsprogs 1.47.0 (Debian 12) and 1.47.2
// (Debian 13). Include this instead of <ext2fs/ext2fs.h>.
//
// 1.47.2's ext2fs.h defines a function-like macro `clamp`, which breaks
// std::clamp in <algorithm> wherever that is parsed after it, and its own
// time macros (ext2fs_inode_xtime_set) use it: <algorithm> comes first here,
// the macro goes afterwards, and those time macros are not for our code.
// 1.47.2 also renamed inode_includes to ext2fs_inode_includes: use the new
// name, which is given to 1.47.0 below.

#include <algorithm>

#include <ext2fs/ext2fs.h>

#undef clamp

#ifndef ext2fs_inode_includes
#define ext2fs_inode_includes(size, field) inode_includes(size, field)
#endif
