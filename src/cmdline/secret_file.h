#ifndef MIBBET_CMDLINE_SECRET_FILE_H
#define MIBBET_CMDLINE_SECRET_FILE_H

#include <cstddef>
#include <optional>
#include <string>

// Secrets (a token, a password) come from files, never from the command
// line, where other users can read them.

constexpr std::size_t kMaxSecretFileSize = 4096;

// The secret in path (what names it in the messages: "token",
// "password"): its one line, surrounding white space dropped, printable
// ASCII without blanks. Empty with the reason in error when it cannot be
// read or is no such line; warning says so when other users may read or
// change the file. Only a regular file is read, without blocking.
std::optional<std::string> readSecretFile(const std::string& path, const char* what, std::string& error,
                                          std::string& warning);

#endif
