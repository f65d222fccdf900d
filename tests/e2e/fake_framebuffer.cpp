// A framebuffer device for machines that have none, preloaded into the
// panel: opening MIBBET_FAKE_FB_DEVICE opens the file MIBBET_FAKE_FB_FILE
// instead (made 240 x 320 x 32 bits), which the device's ioctls describe as
// a true-colour framebuffer. Qt's linuxfb platform maps the file and draws
// the panel into it, where a test reads the picture back.

// Both open() and open64() are defined here, as the symbols the platform
// may call; with 64-bit file offsets the headers would make them one.
#undef _FILE_OFFSET_BITS

#include <linux/fb.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned kWidth = 240;
constexpr unsigned kHeight = 320;
constexpr unsigned kBytes = kWidth * kHeight * 4;

std::atomic<int> fakeFd{-1};

bool isFakeDevice(const char* path)
{
    const char* device = std::getenv("MIBBET_FAKE_FB_DEVICE");
    return path != nullptr && device != nullptr && std::strcmp(path, device) == 0;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int openFile(const char* path, int flags, mode_t mode)
{
    using Open = int (*)(const char*, int, ...);
    static const Open real = next<Open>("open64");
    if (!isFakeDevice(path))
        return real(path, flags, mode);
    const char* file = std::getenv("MIBBET_FAKE_FB_FILE");
    if (file == nullptr)
        return real(path, flags, mode);
    const int fd = real(file, O_RDWR | O_CREAT | (flags & O_CLOEXEC), 0600);
    if (fd >= 0 && ftruncate(fd, kBytes) != 0) {
        ::close(fd);
        return -1;
    }
    fakeFd = fd;
    return fd;
}

mode_t modeOf(int flags, va_list& args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void describe(fb_fix_screeninfo* fix)
{
    std::memset(fix, 0, sizeof *fix);
    std::strncpy(fix->id, "mibbet-fake", sizeof fix->id - 1);
    fix->smem_len = kBytes;
    fix->line_length = kWidth * 4;
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
}

void describe(fb_var_screeninfo* var)
{
    std::memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = kWidth;
    var->yres = var->yres_virtual = kHeight;
    var->bits_per_pixel = 32;
    var->red = {16, 8, 0};
    var->green = {8, 8, 0};
    var->blue = {0, 8, 0};
    var->transp = {24, 8, 0};
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openFile(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openFile(path, flags, mode);
}

// Qt asks whether it may write to the device before it opens it.
int access(const char* path, int mode)
{
    using Access = int (*)(const char*, int);
    static const Access real = next<Access>("access");
    return isFakeDevice(path) ? 0 : real(path, mode);
}

int close(int fd)
{
    using Close = int (*)(int);
    static const Close real = next<Close>("close");
    int expected = fd;
    fakeFd.compare_exchange_strong(expected, -1);
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd >= 0 && fd == fakeFd) {
        if (request == FBIOGET_FSCREENINFO)
            describe(static_cast<fb_fix_screeninfo*>(argument));
        else if (request == FBIOGET_VSCREENINFO)
            describe(static_cast<fb_var_screeninfo*>(argument));
        // Blanking, panning and the rest: done.
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl real = next<Ioctl>("ioctl");
    return real(fd, request, argument);
}

} // extern "C"
