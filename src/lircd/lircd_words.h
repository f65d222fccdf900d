#ifndef MIBBET_LIRCD_LIRCD_WORDS_H
#define MIBBET_LIRCD_LIRCD_WORDS_H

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
// "mibbet"; its codes are the six names and code0 ... code15. Names of
// remotes and codes are compared without letter case, as the daemon does.

inline constexpr const char* kLircRemote = "mibbet";
inline constexpr std::size_t kMaxLircLine = 1024;

// The line split at blanks; an empty word counts as absent.
std::vector<std::string> lircWords(const std::string& line);

// True when word names the remote, in any letter case.
bool isLircRemote(std::string_view word);

// The code a code's name stands for ("dance", "Code3"), in any letter case.
std::optional<int> lircCodeOf(std::string_view name);

// A code's name in LIST and the broadcast: "dance", or "code3".
std::string lircCodeName(int code);

// The remote's own codes, in order: the six names, then code0 ... code15.
std::vector<std::pair<std::string, long long>> lircCodes();

// "%016llx NAME": a code's line in LIST.
std::string lircCodeLine(long long value, const std::string& name);

// "%016llx %02x NAME mibbet": the broadcast line for frame `repeat`
// (from 0) of a transmission of code, without the newline.
std::string lircEventLine(int code, int repeat);

// The whole reply to line, which is echoed as it came (a CR included).
std::string lircReply(const std::string& line, bool ok, const std::vector<std::string>& data);

// True when line is an HTTP request line or header, which no client of the
// protocol sends: a web page's request made through a browser.
bool lircLineLooksLikeHttp(const std::string& line);

// The answer to the directives that need no sending: VERSION, LIST (of
// the remote's codes and those in `more`), SET_TRANSMITTERS, SET_INPUTLOG,
// DRV_OPTION and SIMULATE, as the daemon answers them for hardware that
// lacks them, an empty line, and any unknown directive. None for a
// SEND_ONCE, SEND_START or SEND_STOP, which the caller answers.
struct LircAnswer {
    bool ok = true;
    std::vector<std::string> data;
};
std::optional<LircAnswer> lircAnswerWithoutSending(const std::vector<std::string>& words, const std::string& version,
                                                    const std::vector<std::pair<std::string, long long>>& more = {});

// The daemon's words for what it refuses.
LircAnswer lircError(std::string words);

#endif
