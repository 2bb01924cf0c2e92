#pragma once

#include "Ext2fs.h"
#include "ToolFailure.h"

#include <et/com_err.h>

#include <string>

// An ext4 file system opened with libext2fs on a decrypted device, with
// nothing mounted on it. Freed without writing anything when it goes out
// of scope; close() writes it out.
class Ext2Volume {
public:
    // flags as for ext2fs_open (EXT2_FLAG_RW to change it); a failure is
    // thrown as ToolFailure, "<whenFailed>: <the library's reason>".
    Ext2Volume(const std::string &device, int flags, const std::string &whenFailed)
    {
        if (const errcode_t e = ext2fs_open(device.c_str(), flags | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &m_fs)) {
            m_fs = nullptr;
            fail(whenFailed, e);
        }
    }
    ~Ext2Volume()
    {
        if (m_fs)
            ext2fs_free(m_fs);
    }
    Ext2Volume(const Ext2Volume &) = delete;
    Ext2Volume &operator=(const Ext2Volume &) = delete;

    ext2_filsys get() const { return m_fs; }
    void close(const std::string &whenFailed)
    {
        const errcode_t e = ext2fs_close_free(&m_fs);
        m_fs = nullptr;
        if (e)
            fail(whenFailed, e);
    }

    [[noreturn]] static void fail(const std::string &what, errcode_t error)
    {
        throw ToolFailure(ExitCode::Failure, what + ": " + error_message(error));
    }

private:
    ext2_filsys m_fs = nullptr;
};
