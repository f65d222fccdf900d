#ifndef MIBBET_TESTS_CAPTURE_H
#define MIBBET_TESTS_CAPTURE_H

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

// Runs body with standard error sent to a scratch file; returns what it
// wrote there.
std::string captureStderr(const std::function<void()>& body);

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// The ids of user "nobody", looked up before fork() so that the child
// calls nothing that may lock.
std::optional<UserIds> nobodyIds();

// In a child process: gives up root for ids (nothing to do when not root).
// False when that failed.
bool dropPrivileges(const UserIds& ids);

// Runs body in a child process as the unprivileged user "nobody" (root
// passes every access(W_OK) test, so permission checks need another user).
// Returns body's result, or -1 when privileges could not be dropped.
int runAsNobody(const std::function<int()>& body);

// Runs body in a child process as the same user; returns its result.
int runInChild(const std::function<int()>& body);

// A fresh directory under TMPDIR that any user may search, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

#endif
