#ifndef MIBBET_TESTS_PROC_STATUS_H
#define MIBBET_TESTS_PROC_STATUS_H

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

// A field of /proc/PID/status, such as Threads or VmRSS (in kB), as a
// number; -1 when the process or the field is not there.
inline long procStatusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

#endif
