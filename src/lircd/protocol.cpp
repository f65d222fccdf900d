/*
 * Turns one line from a client into a LircRequest and builds the text sent back, keeping no state
 * between calls. understandLircLine splits the line, picks a branch by its first word in upper
 * case, and returns either a finished answer or, for the three SEND_ directives, what is to be
 * sent. LIST, the SEND_ directives and the broadcast line all take their names from the same code
 * table, so a name that is listed can also be sent. lircReply then frames an answer around the
 * line the client wrote.
 */
#include "lircd/protocol.h"

#include "ir/commands.h"
#include "ir/frames.h"
#include "text/numbers.h"
#include "text/printable.h"
#include "text/words.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

LircAnswer answer(std::vector<std::string> data)
{
    return LircAnswer{true, std::move(data)};
}

std::string named(std::string_view word)
{
    return quoted(word, '"');
}

// Builds a fresh request, so kind stays Answer even when send() refuses: the caller sees a
// finished answer and never a half-filled SEND_ONCE.
LircRequest refused(std::string words)
{
    LircRequest request;
    request.answer = lircError(std::move(words));
    return request;
}

LircRequest answered(LircAnswer answer)
{
    LircRequest request;
    request.answer = std::move(answer);
    return request;
}

// The answers of the directives that send nothing.
LircAnswer list(const std::vector<std::string>& words, const std::vector<std::string>& routines)
{
    if (words.size() == 1)
        return answer({kLircRemote});
    if (!isLircRemote(words[1]))
        return lircError("unknown remote: " + named(words[1]));
    // The routines go after the remote's own codes, in the order of their numbers. The filter
    // compares names, not values, so asking for "code9" lists that one line and not another name
    // with the same number.
    std::vector<LircCode> codes = lircCodes();
    const std::vector<LircCode> more = lircRoutineCodes(routines);
    codes.insert(codes.end(), more.begin(), more.end());
    std::vector<std::string> lines;
    for (const auto& [name, value] : codes) {
        if (words.size() == 2 || sameWithoutCase(words[2], name))
            lines.push_back(lircCodeLine(value, name));
    }
    // An empty list is an error only when a name was asked for. Words after the third are ignored.
    if (words.size() > 2 && lines.empty())
        return lircError("unknown command: " + named(words[2]));
    return answer(lines);
}

// The daemon's answers where the hardware has no such thing: one
// transmitter, no driver options, no simulated input.
std::optional<LircAnswer> withoutHardware(const std::string& directive, const std::vector<std::string>& words)
{
    if (directive == "SET_TRANSMITTERS") {
        if (words.size() == 1)
            return lircError("no arguments given");
        return lircError("hardware does not support multiple transmitters");
    }
    if (directive == "SET_INPUTLOG") {
        // Turning the log off is what there is to do; a file a client names
        // is never written (there is no input to log).
        if (words.size() == 1 || sameWithoutCase(words[1], "null"))
            return answer({});
        return lircError("Cannot open input logfile: " + printable(words[1]) + " (there is no input to log)");
    }
    if (directive == "DRV_OPTION") {
        if (words.size() == 1)
            return lircError("no arguments given");
        if (words.size() == 2)
            return lircError("Illegal argument (protocol error): " + printable(words[1]));
        return lircError("Cannot set driver option, code: 4");
    }
    if (directive == "SIMULATE")
        return lircError("SIMULATE command is disabled");
    return std::nullopt;
}

// SEND_ONCE, SEND_START, SEND_STOP: remote, code and the count of repeats.
LircRequest send(LircRequest::Kind kind, const std::vector<std::string>& words,
                 const std::vector<std::string>& routines)
{
    LircRequest request;
    request.kind = kind;
    // SEND_STOP alone stops whatever repeats.
    if (kind == LircRequest::Kind::SendStop && words.size() == 1) {
        request.anyCode = true;
        return request;
    }
    // The checks run in this order, so "SEND_ONCE other" is told that the code is missing before
    // its remote is looked at.
    if (words.size() < 2)
        return refused("remote missing");
    if (words.size() < 3)
        return refused("code missing");
    if (!isLircRemote(words[1]))
        return refused("unknown remote: " + named(words[1]));
    if (words.size() > 4 || (words.size() == 4 && kind != LircRequest::Kind::SendOnce))
        return refused("bad send packet (trailing ws)");
    if (words.size() == 4) {
        const std::string& count = words[3];
        // A minus followed by digits only, such as "-3", is reported as out of range, while a lone
        // "-" or "3x" is a malformed count.
        const bool negative = count.size() > 1 && count[0] == '-'
                              && std::all_of(count.begin() + 1, count.end(), [](unsigned char c) { return std::isdigit(c); });
        const std::optional<int> repeats = parseWholeNumber(count);
        if (!repeats && !negative)
            return refused("bad send packet (reps/eol)");
        // negative has to be tested first: repeats may be empty here only when negative is true,
        // so the short circuit keeps an empty optional from being read.
        if (negative || *repeats > kMaxLircRepeats)
            return refused("too many repeats: " + named(count) + " > \"" + std::to_string(kMaxLircRepeats) + "\"");
        request.repeats = *repeats;
    }
    const std::string& name = words[2];
    request.asked = name;
    // The remote's own codes are tried before the routines, so a routine called "code3" in any
    // letter case can't be reached by that name.
    if (const std::optional<int> code = lircCodeOf(name)) {
        request.code = *code;
        return request;
    }
    // A routine by its name in any letter case, as the daemon finds codes.
    const auto routine = std::find_if(routines.begin(), routines.end(),
                                      [&](const std::string& known) { return sameWithoutCase(known, name); });
    if (routine == routines.end())
        return refused("unknown command: " + named(name));
    // Keeps the server's spelling, so the caller can look the routine up exactly; asked still
    // holds what the client wrote.
    request.routine = *routine;
    return request;
}

} // namespace

LircAnswer lircError(std::string words)
{
    return LircAnswer{false, {std::move(words)}};
}

std::vector<std::string> lircWords(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        // CR counts as a blank, so a line gives the same words with or without its line ending.
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
        while (at < line.size() && blank(line[at]))
            ++at;
        std::size_t end = at;
        while (end < line.size() && !blank(line[end]))
            ++end;
        // Trailing blanks leave end equal to at, and no empty word is added.
        if (end > at)
            words.emplace_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool isLircRemote(std::string_view word)
{
    return sameWithoutCase(word, kLircRemote);
}

std::optional<int> lircCodeOf(std::string_view name)
{
    // Compares with the names as generated, so "CODE3" gives 3 but "code03" gives nothing.
    for (const auto& [code, value] : lircCodes()) {
        if (sameWithoutCase(name, code))
            return static_cast<int>(value);
    }
    return std::nullopt;
}

std::string lircCodeName(int code)
{
    const std::string_view name = irCommandName(code);
    return name.empty() ? "code" + std::to_string(code) : std::string(name);
}

std::vector<LircCode> lircCodes()
{
    // A named command appears twice, once by its name and once as codeN, both with the same value.
    std::vector<LircCode> codes;
    for (const IrNamedCommand& command : irNamedCommands)
        codes.emplace_back(std::string(command.name), command.code);
    for (int code = 0; code < kIrCommandCount; ++code)
        codes.emplace_back("code" + std::to_string(code), code);
    return codes;
}

std::vector<LircCode> lircRoutineCodes(const std::vector<std::string>& routines)
{
    std::vector<LircCode> codes;
    // A routine's number is its place in the list: the first gets 16, the second 17. Reordering
    // the routines therefore changes the numbers that LIST shows.
    long long next = kIrCommandCount;
    for (const std::string& name : routines)
        codes.emplace_back(name, next++);
    return codes;
}

std::string lircCodeLine(long long value, const std::string& name)
{
    // Sixteen hex digits and the closing zero take 17 bytes. The value is printed in hex, so the
    // first routine's 16 ends in "10".
    char number[20];
    std::snprintf(number, sizeof number, "%016llx", value);
    return std::string(number) + " " + name;
}

std::string lircEventLine(int code, int repeat)
{
    char line[96];
    // repeat is hex as well: the twelfth frame of a transmission has repeat 11 and is printed as
    // "0b".
    std::snprintf(line, sizeof line, "%016llx %02x %s %s", static_cast<long long>(code), repeat,
                  lircCodeName(code).c_str(), kLircRemote);
    return line;
}

std::string lircReply(std::string_view line, const LircAnswer& answer)
{
    std::string reply = "BEGIN\n";
    reply.append(line);
    reply += answer.ok ? "\nSUCCESS\n" : "\nERROR\n";
    // Without data the whole DATA section is left out, count included. The count is of entries, so
    // an entry must not contain a newline, or the client would read too few lines.
    if (!answer.data.empty()) {
        reply += "DATA\n" + std::to_string(answer.data.size()) + "\n";
        for (const std::string& entry : answer.data)
            reply += entry + "\n";
    }
    return reply + "END\n";
}

bool lircLineLooksLikeHttp(std::string_view line)
{
    // "POST / HTTP/1.1", or "Host: 127.0.0.1:8765": a first word that ends
    // in ':' (no directive does), or a line that ends with the version.
    const std::string_view first = line.substr(0, line.find(' '));
    if (!first.empty() && first.back() == ':')
        return true;
    std::string_view rest = line;
    // The CR and trailing spaces come off first, since the version is measured from the end of the
    // line.
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
        rest.remove_suffix(1);
    const std::size_t version = rest.rfind(" HTTP/");
    // For "POST / HTTP/1.1" the match is at 6 of 15 characters, leaving 9, within the limit of 10.
    // A longer tail means that " HTTP/" merely occurs inside the line.
    return version != std::string_view::npos && version > 0 && rest.size() - version <= 10;
}

LircRequest understandLircLine(std::string_view line, const std::vector<std::string>& routines,
                               const std::string& version)
{
    const std::vector<std::string> words = lircWords(line);
    // Past this check words[0] exists, which the rest of the function relies on.
    if (words.empty())
        return refused("bad send packet");
    const std::string directive = upper(words[0]);
    if (directive == "SEND_ONCE")
        return send(LircRequest::Kind::SendOnce, words, routines);
    if (directive == "SEND_START")
        return send(LircRequest::Kind::SendStart, words, routines);
    if (directive == "SEND_STOP")
        return send(LircRequest::Kind::SendStop, words, routines);
    if (directive == "VERSION")
        return answered(answer({version}));
    if (directive == "LIST")
        return answered(list(words, routines));
    if (std::optional<LircAnswer> refusedHere = withoutHardware(directive, words))
        return answered(std::move(*refusedHere));
    // Quotes the word as the client wrote it, not the upper-case copy used for matching.
    return refused("unknown directive: " + named(words[0]));
}
