#ifndef MIBBET_SERVE_LIRCD_PROTOCOL_H
#define MIBBET_SERVE_LIRCD_PROTOCOL_H

#include "lircd/lircd_words.h"
#include "routines/routine.h"

#include <string>
#include <vector>

// The server's side of the infrared daemons' protocol: the remote "mibbet"
// with its codes and, numbered on from 16, the server's routines;
// SEND_ONCE, SEND_START and SEND_STOP as jobs of the queue.

// SEND_ONCE r c N sends once and then N more times, as the daemon does; N
// at most this.
inline constexpr int kMaxLircRepeats = kMaxRepeats - 1;

struct LircRequest {
    enum class Kind { Answer, SendOnce, SendStart, SendStop } kind = Kind::Answer;
    LircAnswer answer;     // for Answer
    int code = -1;         // the command, or
    std::string routine;   //   the routine, by its name in the file
    std::string asked;     // the code's name as the client wrote it
    int repeats = 0;       // SendOnce: more after the first
    bool anyCode = false;  // SendStop without a remote and code: whatever repeats
};

// The line (CR already dropped) with the routines the server has.
LircRequest understandLircLine(const std::string& line, const RoutineBook& routines, const std::string& version);

// The routines as codes of the remote, numbered on from 16.
std::vector<std::pair<std::string, long long>> lircRoutineCodes(const RoutineBook& routines);

#endif
