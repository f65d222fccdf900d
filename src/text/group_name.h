#ifndef MIBBET_TEXT_GROUP_NAME_H
#define MIBBET_TEXT_GROUP_NAME_H

#include <string>

#include <sys/types.h>

// The system's name for a group, or its number when it has none. Safe from
// any thread.
std::string groupName(gid_t gid);

#endif
