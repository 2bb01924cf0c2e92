/*
 * Checks that sizes from 1000 up are scaled in steps of 1000 and shown with one decimal: 67108864
 * gives 67.1 MB, not 64.
 */
#include "FileSize.h"

#include <gtest/gtest.h>

TEST(FileSize, DesktopStyle)
{
    const std::vector<std::pair<qint64, const char *>> cases = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
        {1000, "1.0 kB"},        {1500000, "1.5 MB"},     {67108864, "67.1 MB"},
        {1073741824, "1.1 GB"},  {3000000000000, "3.0 TB"}, {-5, "0 bytes"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(FileSize::format(bytes), QString::fromUtf8(text)) << bytes;
}
