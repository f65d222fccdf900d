#ifndef MIBBET_LIRCD_PROTOCOL_H
#define MIBBET_LIRCD_PROTOCOL_H

#include "routines/routine.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The infrared daemons' socket protocol as their clients (irsend, irw,
// irexec, media centres) speak it: one command a line, answered
//   BEGIN / the line as received / SUCCESS or ERROR / [DATA / n / n lines] / END
// and a broadcast line for each frame heard. There is one remote,
// "mibbet"; its codes are the six names and code0 ... code15, and a
// server's routines numbered on from 16. Names of remotes and codes are
// compared without letter case, as the daemon does.

inline constexpr const char* kLircRemote = "mibbet";
inline constexpr std::size_t kMaxLircLine = 1024;

// SEND_ONCE r c N sends once and then N more times, as the daemon does; N
// at most this: the count of sends is a routine step's limit.
inline constexpr int kMaxLircRepeats = kMaxRepeats - 1;

// A code of the remote and its number in LIST.
using LircCode = std::pair<std::string, long long>;

// The line split at blanks; an empty word counts as absent.
std::vector<std::string> lircWords(std::string_view line);

// True when word names the remote, in any letter case.
bool isLircRemote(std::string_view word);

// The code a code's name stands for ("dance", "Code3"), in any letter case.
std::optional<int> lircCodeOf(std::string_view name);

// A code's name in LIST and the broadcast: "dance", or "code3".
std::string lircCodeName(int code);

// The remote's own codes, in order: the six names, then code0 ... code15.
std::vector<LircCode> lircCodes();

// The routines named, as codes of the remote numbered on from 16.
std::vector<LircCode> lircRoutineCodes(const std::vector<std::string>& routines);

// "%016llx NAME": a code's line in LIST.
std::string lircCodeLine(long long value, const std::string& name);

// "%016llx %02x NAME mibbet": the broadcast line for frame `repeat`
// (from 0) of a transmission of code, without the newline.
std::string lircEventLine(int code, int repeat);

// What a reply says: SUCCESS or ERROR, and its data lines.
struct LircAnswer {
    bool ok = true;
    std::vector<std::string> data;
};

// The daemon's words for what it refuses.
LircAnswer lircError(std::string words);

// The whole reply to line, which is echoed as it came (a CR included).
std::string lircReply(std::string_view line, const LircAnswer& answer);

// "BEGIN\nSIGHUP\nEND\n": what the daemon tells every client when its
// configuration changed.
inline constexpr const char* kLircSighup = "BEGIN\nSIGHUP\nEND\n";

// True when line is an HTTP request line or header, which no client of the
// protocol sends: a web page's request made through a browser.
bool lircLineLooksLikeHttp(std::string_view line);

// One request line understood. Directives that need no sending (VERSION,
// LIST, SET_TRANSMITTERS, SET_INPUTLOG, DRV_OPTION, SIMULATE, an empty
// line, any unknown one) come with their answer, as the daemon answers them
// for hardware that lacks those things; a SEND_ONCE, SEND_START or
// SEND_STOP comes with what it names, for the caller to answer.
struct LircRequest {
    enum class Kind { Answer, SendOnce, SendStart, SendStop } kind = Kind::Answer;
    LircAnswer answer;    // for Answer
    int code = -1;        // the command, or
    std::string routine;  //   the routine, by its name as the server has it
    std::string asked;    // the code's name as the client wrote it
    int repeats = 0;      // SendOnce: more after the first
    bool anyCode = false; // SendStop without a remote and code: whatever repeats
};

// line without its CR, with the routines the server has (none for a
// listener) and the version to answer with.
LircRequest understandLircLine(std::string_view line, const std::vector<std::string>& routines,
                               const std::string& version);

#endif
