#ifndef MIBBET_CMDLINE_UNIX_SOCKET_H
#define MIBBET_CMDLINE_UNIX_SOCKET_H

#include <optional>
#include <string>

#include <sys/types.h>

// A listening Unix socket and the file it was made as, so that only that
// file is ever removed again.
struct UnixSocketFile {
    int fd = -1; // non-blocking, not inherited
    dev_t device = 0;
    ino_t inode = 0;
};

// A listening Unix socket at path, made with mode and, when given, owned by
// group, with no moment in which others than those may connect and no
// symbolic link followed. A socket file left by a program that died is
// replaced; one that a live program holds (answering or not: the probe
// never waits) is an error, and so is any other kind of file there. None,
// with the reason in error, when it cannot be made.
std::optional<UnixSocketFile> listenOnUnixSocket(const std::string& path, mode_t mode, std::optional<gid_t> group,
                                                 std::string& error);

// Removes path while it is still the socket made; a file put in its place,
// or another program's live socket, stays. Closes the descriptor.
void closeUnixSocket(const std::string& path, UnixSocketFile& made);

#endif
