#ifndef MIBBET_SERVE_LIRCD_PROTOCOL_H
#define MIBBET_SERVE_LIRCD_PROTOCOL_H

#include "routines/routine.h"

#include <optional>
#include <string>
#include <vector>

// The infrared daemons' socket protocol as their clients (irsend, irw,
// media centres) speak it: one command a line, answered
//   BEGIN / the line as received / SUCCESS or ERROR / [DATA / n / n lines] / END
// There is one remote, "mibbet", whose codes are the six names, code0 ...
// code15, and the routines.

inline constexpr const char* kLircRemote = "mibbet";
inline constexpr std::size_t kMaxLircLine = 1024;
inline constexpr int kMaxLircCount = 20;

// What a line asks for, once it is understood.
struct LircRequest {
    enum class Kind { Answer, Send } kind = Kind::Answer;
    bool ok = true;
    std::vector<std::string> data; // for Answer
    int code = -1;                  // for Send: a command, or
    std::string routine;            //   a routine
    std::string asked;              // the command's name as the client wrote it
    int count = 1;
};

// The line (CR already dropped) with the routines the server has.
LircRequest understandLircLine(const std::string& line, const RoutineBook& routines, const std::string& version);

// True when line is an HTTP request line or header, which no client of the
// protocol sends: a web page's request made through a browser.
bool lircLineLooksLikeHttp(const std::string& line);

// The whole reply to line.
std::string lircReply(const std::string& line, bool ok, const std::vector<std::string>& data);

// "%016llx NAME": a code's line in LIST.
std::string lircCodeLine(long long value, const std::string& name);

#endif
