/*
 * Lets a test run a function with standard error captured, in a forked child or as another user,
 * and gives it a temporary directory and plain file access. runAsNobody() and runInChild() share
 * runForked(), which turns the child's exit status into the result.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string captureStderr(const std::function<void()>& body)
{
    std::fflush(stderr);
    // A memory file takes the text without a reader, where a full pipe would block body.
    const int sink = memfd_create("stderr", MFD_CLOEXEC);
    const int saved = dup(STDERR_FILENO);
    dup2(sink, STDERR_FILENO);
    body();
    // Text still buffered must reach sink before the descriptor is switched back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string text;
    char buffer[512];
    // sink and the redirected standard error share one file offset, now at the end of the text.
    lseek(sink, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(sink, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(sink);
    return text;
}

std::optional<UserIds> nobodyIds()
{
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        return std::nullopt;
    return UserIds{nobody->pw_uid, nobody->pw_gid};
}

bool dropPrivileges(const UserIds& ids)
{
    if (geteuid() != 0)
        return true;
    // Groups first: after setuid the process may no longer change them.
    return setgroups(0, nullptr) == 0 && setgid(ids.gid) == 0 && setuid(ids.uid) == 0;
}

namespace {

// Runs body in a child, as user ids when given.
int runForked(const std::function<int()>& body, const std::optional<UserIds>& ids)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (ids && !dropPrivileges(*ids))
            _exit(255);
        // Keeps results to 0..127 (130 becomes 2), so that none looks like the 255 of a failed
        // privilege drop.
        _exit(body() & 0x7f);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

int runAsNobody(const std::function<int()>& body)
{
    const std::optional<UserIds> nobody = nobodyIds();
    if (!nobody)
        return -1;
    return runForked(body, nobody);
}

int runInChild(const std::function<int()>& body)
{
    return runForked(body, std::nullopt);
}

ScratchDir::ScratchDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mibbet-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        // mkdtemp gives mode 0700, which would keep out a child running as nobody.
        chmod(path_.c_str(), 0755);
    }
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    // Contents go before their directory, and symbolic links are removed rather than followed.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

bool writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
