/*
 * Decides whether a descriptor may take a transmission's frames as a capture, puts it at the right
 * place, and repairs it after a failed write. The check comes before positioning, because
 * positioning may empty a regular file without looking at what it holds. All three take the file's
 * type from fstat on the descriptor, so a path that changes meanwhile cannot mislead them, and
 * leave what is not a regular file untouched.
 */
#include "ir/capture_file.h"

#include "ir/frames.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int irCheckCaptureTarget(int fd, const char* path)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return errno;
    if (!S_ISREG(target.st_mode) || target.st_size == 0)
        return 0;
    if (target.st_size % static_cast<off_t>(kIrFrameSize) != 0)
        return EEXIST;
    int reader = open(path, O_RDONLY | O_NOATIME | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 && errno == EPERM) // O_NOATIME is for the file's owner
        reader = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return EEXIST; // cannot be shown to be a capture
    struct stat read{};
    // The path may name another file by now; only the same device and inode prove that the bytes
    // read are those behind fd.
    bool capture = fstat(reader, &read) == 0 && read.st_dev == target.st_dev && read.st_ino == target.st_ino;
    // Frame by frame, a block at a time; the first thing that is no frame
    // ends it.
    std::array<IrFrame, 512> block;
    for (off_t at = 0; capture && at < target.st_size;) {
        const ssize_t n = pread(reader, block.data(), sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break; // it shrank meanwhile: what was there is all frames
        if (n < 0 || n % static_cast<ssize_t>(kIrFrameSize) != 0) {
            capture = false;
            break;
        }
        for (std::size_t i = 0; capture && i < static_cast<std::size_t>(n) / kIrFrameSize; ++i)
            capture = std::find(irFrames.begin(), irFrames.end(), block[i]) != irFrames.end();
        at += n;
    }
    close(reader);
    return capture ? 0 : EEXIST;
}

int irPositionCapture(int fd, bool startOver)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return errno;
    if (!S_ISREG(target.st_mode))
        return 0;
    // ftruncate does not move the offset, so frames land at the start only while fd still stands
    // there.
    if (startOver)
        return ftruncate(fd, 0) == 0 ? 0 : errno;
    return lseek(fd, 0, SEEK_END) >= 0 ? 0 : errno;
}

void irCutCaptureToWholeFrames(int fd)
{
    struct stat target;
    if (fstat(fd, &target) != 0 || !S_ISREG(target.st_mode))
        return;
    // Three frames and part of a fourth come down to three; a whole capture keeps its size.
    const off_t whole = target.st_size - target.st_size % static_cast<off_t>(kIrFrameSize);
    if (whole != target.st_size)
        (void)!ftruncate(fd, whole);
}
