#ifndef MIBBET_CMDLINE_UNIX_SOCKET_H
#define MIBBET_CMDLINE_UNIX_SOCKET_H

#include <string>

// A listening Unix socket at path, mode 0660 (the owner and the owner's
// group may connect). A socket file left by a program that died is
// replaced; one that a live program still answers on is an error, and so
// is any other kind of file there. The descriptor, or -1 with the reason in
// error.
int listenOnUnixSocket(const std::string& path, std::string& error);

#endif
