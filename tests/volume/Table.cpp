/*
 * Picks the account rows run as, and builds their long strings and ready-made files with calls
 * that bypass Probe's record.
 */
#include "Table.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

Identity user()
{
    if (const passwd *account = ::getpwnam("dev"))
        return {account->pw_uid, account->pw_gid};
    return {65534, 65534};
}

std::string repeated(const std::string &piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

void put(Probe &p, const std::string &name, const std::string &data, mode_t mode)
{
    // mode, less the umask, counts only for a new file; an existing one is emptied.
    const int fd = ::openat(p.dir(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        (void)!::write(fd, data.data(), data.size());
        ::close(fd);
    }
}
