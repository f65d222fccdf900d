/*
 * Turns protocol lines into words, words into answers, and answers into reply text, without doing
 * any input or output itself. A caller splits a line with lircWords(), asks
 * lircAnswerWithoutSending(), and handles the sending directives itself when that returns nothing.
 * The table built by lircCodes() serves both name lookup and LIST, so the names listed are also
 * the names understood. No state is kept between calls.
 */
#include "lircd/lircd_words.h"

#include "cmdline/numbers.h"
#include "ir/commands.h"
#include "ir/failure_text.h"
#include "ir/frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

bool sameWithoutCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one. The casts matter too: tolower() is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string quoted(const std::string& word)
{
    // Escaping keeps a control character in the client's word from breaking the line structure of
    // the reply.
    return "\"" + irPrintable(word) + "\"";
}

LircAnswer answer(std::vector<std::string> data)
{
    return LircAnswer{true, std::move(data)};
}

} // namespace

LircAnswer lircError(std::string words)
{
    return LircAnswer{false, {std::move(words)}};
}

std::vector<std::string> lircWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool isLircRemote(std::string_view word)
{
    return sameWithoutCase(word, kLircRemote);
}

std::optional<int> lircCodeOf(std::string_view name)
{
    // The first match wins, and the word must match in full: "Code3" finds "code3" and gives 3,
    // while "code03" matches no numbered entry.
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

std::vector<std::pair<std::string, long long>> lircCodes()
{
    // A code with a name of its own is listed twice, under that name and again as codeN, and both
    // entries carry the same value.
    std::vector<std::pair<std::string, long long>> codes;
    for (const IrNamedCommand& command : irNamedCommands)
        codes.emplace_back(std::string(command.name), command.code);
    for (int code = 0; code < kIrCommandCount; ++code)
        codes.emplace_back("code" + std::to_string(code), code);
    return codes;
}

std::string lircCodeLine(long long value, const std::string& name)
{
    // Sixteen hex digits are the most a 64-bit value needs, so they fit with the closing NUL. A
    // value of 10 gives "000000000000000a".
    char number[20];
    std::snprintf(number, sizeof number, "%016llx", value);
    return std::string(number) + " " + name;
}

std::string lircEventLine(int code, int repeat)
{
    char line[96];
    // The repeat count is in hex: the twelfth frame, repeat 11, is written as "0b".
    std::snprintf(line, sizeof line, "%016llx %02x %s %s", static_cast<long long>(code), repeat,
                  lircCodeName(code).c_str(), kLircRemote);
    return line;
}

std::string lircReply(const std::string& line, bool ok, const std::vector<std::string>& data)
{
    std::string reply = "BEGIN\n" + line + "\n" + (ok ? "SUCCESS\n" : "ERROR\n");
    // The count tells the client how many lines to read before END, so an entry must not contain a
    // newline. With no data the whole DATA block is left out, rather than sent with a count of 0.
    if (!data.empty()) {
        reply += "DATA\n" + std::to_string(data.size()) + "\n";
        for (const std::string& entry : data)
            reply += entry + "\n";
    }
    return reply + "END\n";
}

bool lircLineLooksLikeHttp(const std::string& line)
{
    // "POST / HTTP/1.1", or "Host: 127.0.0.1:8765": a first word that ends
    // in ':' (no directive does), or a line that ends with the version.
    const std::size_t blank = line.find(' ');
    // Without a blank, find() gives npos and substr() takes the whole line, so a lone "Host:" is
    // recognised as well.
    const std::string first = line.substr(0, blank);
    if (!first.empty() && first.back() == ':')
        return true;
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
        rest.remove_suffix(1);
    const std::size_t version = rest.rfind(" HTTP/");
    // The version must stand at the very end. In "POST / HTTP/1.1" it starts at 6 of 15
    // characters, which leaves 9, within the limit of 10; a longer tail means the text merely
    // occurs inside the line.
    return version != std::string::npos && version > 0 && rest.size() - version <= 10;
}

std::optional<LircAnswer> lircAnswerWithoutSending(const std::vector<std::string>& words, const std::string& version,
                                                    const std::vector<std::pair<std::string, long long>>& more)
{
    if (words.empty())
        return lircError("bad send packet");
    // The upper-case copy is for comparing only; the error at the end quotes the word as the
    // client typed it.
    const std::string directive = upper(words[0]);
    if (directive == "SEND_ONCE" || directive == "SEND_START" || directive == "SEND_STOP")
        return std::nullopt;
    if (directive == "VERSION")
        return answer({version});
    if (directive == "LIST") {
        if (words.size() == 1)
            return answer({kLircRemote});
        if (!isLircRemote(words[1]))
            return lircError("unknown remote: " + quoted(words[1]));
        std::vector<std::pair<std::string, long long>> codes = lircCodes();
        codes.insert(codes.end(), more.begin(), more.end());
        std::vector<std::string> lines;
        for (const auto& [name, value] : codes) {
            // Two words list every code, a third keeps just the entries of that name, and further
            // words are ignored. Entries from `more` follow the remote's own and are filtered
            // alike.
            if (words.size() == 2 || sameWithoutCase(words[2], name))
                lines.push_back(lircCodeLine(value, name));
        }
        // An empty result is an error only when a name was asked for.
        if (words.size() > 2 && lines.empty())
            return lircError("unknown command: " + quoted(words[2]));
        return answer(lines);
    }
    // The daemon's answers where the hardware has no such thing: one
    // transmitter, no driver options, no simulated input.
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
        return lircError("Cannot open input logfile: " + irPrintable(words[1]) + " (there is no input to log)");
    }
    if (directive == "DRV_OPTION") {
        if (words.size() == 1)
            return lircError("no arguments given");
        if (words.size() == 2)
            return lircError("Illegal argument (protocol error): " + irPrintable(words[1]));
        return lircError("Cannot set driver option, code: 4");
    }
    if (directive == "SIMULATE")
        return lircError("SIMULATE command is disabled");
    return lircError("unknown directive: " + quoted(words[0]));
}
