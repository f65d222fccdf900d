/*
 * Reads a one-line secret from a regular file and returns it without the blanks around it. Every
 * failure returns nothing and sets error; the warning about the file's mode does not stop the read
 * and can stand beside a later error. Neither string is cleared here.
 */
#include "cmdline/secret_file.h"

#include "text/printable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trimmed(const std::string& text)
{
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // For text that is all blanks, end comes out at the start, so the result is empty.
    return begin < end ? std::string(begin, end) : std::string();
}

} // namespace

std::optional<std::string> readSecretFile(const std::string& path, const char* what, std::string& error,
                                          std::string& warning)
{
    // Non-blocking, so that a FIFO with no writer cannot hang the start;
    // only a regular file is read, and only its first few KiB.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = printable(path) + ": " + errnoText(errno);
        return std::nullopt;
    }
    struct stat st;
    // Asked of the open descriptor, not the path, so the answer concerns the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = printable(path) + ": the " + what + " file is not a regular file";
        return std::nullopt;
    }
    // One byte more than is allowed: a file of exactly kMaxSecretFileSize bytes passes, and one
    // that fills the buffer is too large.
    char buffer[kMaxSecretFileSize + 1];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is read before close, which may change it.
            error = printable(path) + ": " + errnoText(errno);
            close(fd);
            return std::nullopt;
        }
        size += static_cast<std::size_t>(n);
        if (n == 0 || size == sizeof buffer)
            break;
    }
    close(fd);
    if (size > kMaxSecretFileSize) {
        error = printable(path) + ": the " + what + " file is larger than " + std::to_string(kMaxSecretFileSize) + " bytes";
        return std::nullopt;
    }
    // Mode 0640 leaves the group's read bit and warns; 0600 leaves nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        warning = printable(path) + ": warning: other users may read or change the " + what + " file; chmod 600 it";
    const std::string token = trimmed(std::string(buffer, size));
    if (token.empty()) {
        error = printable(path) + ": the " + what + " file is empty";
        return std::nullopt;
    }
    // A line break at the end is already trimmed, so this finds one inside the text; the next
    // check would refuse it too, with a less exact message.
    if (token.find_first_of("\r\n") != std::string::npos) {
        error = printable(path) + ": the " + what + " file must hold one line";
        return std::nullopt;
    }
    if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x21 || c > 0x7E; })) {
        error = printable(path) + ": the " + what + " must be printable ASCII without blanks";
        return std::nullopt;
    }
    return token;
}
