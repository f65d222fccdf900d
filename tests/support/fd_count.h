#ifndef MIBBET_TESTS_FD_COUNT_H
#define MIBBET_TESTS_FD_COUNT_H

#include <dirent.h>

// Open descriptors of this process, as /proc lists them.
inline int openDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1; // the directory stream's own descriptor
}

#endif
