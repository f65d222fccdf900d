#include "cmdline/unix_socket.h"

#include "text/group_name.h"
#include "text/printable.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Whether a program holds the socket at address: a connect that is refused
// means its owner died. Never waits: a socket whose owner is stopped or
// hung (its backlog full) answers EAGAIN at once, and counts as held.
bool isHeld(const sockaddr_un& address)
{
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int why = errno;
    close(probe);
    return connected == 0 || why == EAGAIN || why == EINPROGRESS;
}

} // namespace

std::optional<UnixSocketFile> listenOnUnixSocket(const std::string& path, mode_t mode, std::optional<gid_t> group,
                                                 std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = printable(path) + ": a socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = printable(path) + ": is there and is no socket; not replacing it";
            return std::nullopt;
        }
        if (isHeld(address)) {
            error = printable(path) + ": another program is serving on this socket";
            return std::nullopt;
        }
        unlink(path.c_str()); // left by a program that died
    }
    UnixSocketFile made;
    made.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (made.fd < 0) {
        error = "socket: " + errnoText(errno);
        return std::nullopt;
    }
    // Made with its final mode (umask at bind()), or only the owner's
    // until the group is its own: no moment in which others may connect.
    const mode_t first = group ? (mode & 0700) : (mode & 0777);
    const mode_t old = umask(static_cast<mode_t>(~first & 0777));
    const int bound = bind(made.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    umask(old);
    if (bound != 0 || listen(made.fd, 16) != 0) {
        error = printable(path) + ": " + errnoText(bound != 0 ? bindError : errno);
        if (bound == 0)
            unlink(path.c_str());
        close(made.fd);
        return std::nullopt;
    }
    const auto undo = [&](const std::string& what, int why) {
        error = printable(path) + ": " + what + ": " + errnoText(why);
        closeUnixSocket(path, made);
        return std::nullopt;
    };
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return undo("the socket was replaced as it was made", EEXIST);
    made.device = st.st_dev;
    made.inode = st.st_ino;
    if (group) {
        // Never through a link someone put in its place meanwhile; only
        // root, or a member of the group, may give a file to a group.
        if (fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) != 0) {
            const int why = errno;
            return undo("cannot give it to group " + printable(groupName(*group))
                            + (why == EPERM ? " (the server's user must be one of its members)" : ""),
                        why);
        }
        if (lstat(path.c_str(), &st) != 0 || st.st_ino != made.inode || st.st_dev != made.device
            || fchmodat(AT_FDCWD, path.c_str(), mode & 07777, 0) != 0)
            return undo("cannot set its mode", errno);
    }
    return made;
}

void closeUnixSocket(const std::string& path, UnixSocketFile& made)
{
    if (made.fd < 0)
        return;
    close(made.fd);
    made.fd = -1;
    struct stat now {};
    if (made.inode != 0 && lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == made.device
        && now.st_ino == made.inode)
        unlink(path.c_str());
}
