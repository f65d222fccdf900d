/*
 * Turns one line of the protocol into a LircRequest that the server can act on.
 * understandLircLine() first lets lircAnswerWithoutSending() settle what needs no transmission,
 * then checks the words of a send and stops at the first thing wrong. A refusal travels as a ready
 * error answer of kind Answer, so the caller has only the kind to look at. Nothing is kept between
 * calls.
 */
#include "serve/lircd_protocol.h"

#include "cmdline/numbers.h"
#include "ir/failure_text.h"
#include "ir/frames.h"

#include <algorithm>
#include <cctype>

namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string quoted(const std::string& word)
{
    return "\"" + irPrintable(word) + "\"";
}

LircRequest refused(std::string words)
{
    LircRequest request;
    request.answer = lircError(std::move(words));
    return request;
}

// A routine by its name in any letter case, as the daemon finds codes.
const Routine* routineNamed(const std::string& name, const RoutineBook& routines)
{
    for (const auto& [key, routine] : routines) {
        // std::equal reads name for as long as key lasts, so the sizes must match first. Of two
        // names that differ only in case, the first in the book wins.
        if (key.size() == name.size()
            && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               }))
            return &routine;
    }
    return nullptr;
}

} // namespace

std::vector<std::pair<std::string, long long>> lircRoutineCodes(const RoutineBook& routines)
{
    // A number is the routine's place in the book, counted on from kIrCommandCount: two routines
    // get 16 and 17, and one put in before them moves both up.
    std::vector<std::pair<std::string, long long>> codes;
    long long next = kIrCommandCount;
    for (const auto& [name, routine] : routines)
        codes.emplace_back(name, next++);
    return codes;
}

LircRequest understandLircLine(const std::string& line, const RoutineBook& routines, const std::string& version)
{
    const std::vector<std::string> words = lircWords(line);
    if (std::optional<LircAnswer> answer = lircAnswerWithoutSending(words, version, lircRoutineCodes(routines))) {
        LircRequest request;
        request.answer = std::move(*answer);
        return request;
    }
    // Relies on the empty line and other directives having been answered above: words[0] needs a
    // word, and whatever is neither SEND_ONCE nor SEND_START counts as SEND_STOP below.
    const std::string directive = upper(words[0]);
    LircRequest send;
    send.kind = directive == "SEND_ONCE"  ? LircRequest::Kind::SendOnce
                : directive == "SEND_START" ? LircRequest::Kind::SendStart
                                            : LircRequest::Kind::SendStop;
    // SEND_STOP alone stops whatever repeats.
    if (send.kind == LircRequest::Kind::SendStop && words.size() == 1) {
        send.anyCode = true;
        return send;
    }
    if (words.size() < 2)
        return refused("remote missing");
    if (words.size() < 3)
        return refused("code missing");
    if (!isLircRemote(words[1]))
        return refused("unknown remote: " + quoted(words[1]));
    if (words.size() > 4 || (words.size() == 4 && send.kind != LircRequest::Kind::SendOnce))
        return refused("bad send packet (trailing ws)");
    if (words.size() == 4) {
        const std::string& count = words[3];
        const bool negative = count.size() > 1 && count[0] == '-'
                              && std::all_of(count.begin() + 1, count.end(), [](unsigned char c) { return std::isdigit(c); });
        const std::optional<int> repeats = parseWholeNumber(count);
        if (!repeats && !negative)
            return refused("bad send packet (reps/eol)");
        // Negative is tested first, so that an absent value is not read: "-1" is told as too many
        // repeats, not as a malformed count. The bound leaves room for the first send, so 1 +
        // repeats stays within kMaxRepeats.
        if (negative || *repeats > kMaxLircRepeats)
            return refused("too many repeats: " + quoted(count) + " > \"" + std::to_string(kMaxLircRepeats) + "\"");
        send.repeats = *repeats;
    }
    const std::string& name = words[2];
    send.asked = name;
    // Commands are looked up before routines, so a routine that shares a command's name is not
    // reached by it.
    if (const std::optional<int> code = lircCodeOf(name)) {
        send.code = *code;
    } else if (const Routine* routine = routineNamed(name, routines)) {
        send.routine = routine->name;
    } else {
        return refused("unknown command: " + quoted(name));
    }
    return send;
}
