#pragma once

// libplist through the calls whose form changed in 2.3 (Debian 13 has 2.6,
// Debian 12 2.2). Include this instead of <plist/plist.h>, and use these two
// in place of plist_from_memory and plist_to_xml_free / plist_mem_free.

#include <plist/plist.h>

#include <cstdint>

namespace Plist {

// The property list in DATA (XML, binary or JSON), or null when it is none;
// the caller frees it with plist_free.
inline plist_t fromMemory(const char *data, std::uint32_t length)
{
    plist_t root = nullptr;
#ifdef LATCHKEEP_PLIST_MEM_FREE
    plist_from_memory(data, length, &root, nullptr);
#else
    plist_from_memory(data, length, &root);
#endif
    return root;
}

// Frees the text that plist_to_xml made.
inline void freeXml(char *xml)
{
#ifdef LATCHKEEP_PLIST_MEM_FREE
    plist_mem_free(xml);
#else
    plist_to_xml_free(xml);
#endif
}

} // namespace Plist
