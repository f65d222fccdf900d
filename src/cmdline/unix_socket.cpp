/*
 * Turns a path into a listening stream socket in one pass: check the length, clear away a dead
 * socket file, bind, listen. What stands at the path is settled before bind, which fails on a name
 * that exists. Each failure returns -1 with error set, and the listening descriptor, if open by
 * then, is closed first.
 */
#include "cmdline/unix_socket.h"

#include "ir/failure_text.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int listenOnUnixSocket(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = irPrintable(path) + ": a socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // lstat looks at the name itself, so a symlink counts as no socket and is refused, even one
    // that leads to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = irPrintable(path) + ": is there and is no socket; not replacing it";
            return -1;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            error = irPrintable(path) + ": another program is serving on this socket";
            return -1;
        }
        unlink(path.c_str()); // left by a program that died
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + irErrorText(errno);
        return -1;
    }
    // Created 0660 from the start: no moment in which others may connect.
    const mode_t old = umask(0117);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Taken at once, so that nothing run between bind and the message can replace bind's reason.
    const int bindError = errno;
    umask(old);
    if (bound != 0 || listen(fd, 16) != 0) {
        error = irPrintable(path) + ": " + irErrorText(bound != 0 ? bindError : errno);
        close(fd);
        return -1;
    }
    return fd;
}
