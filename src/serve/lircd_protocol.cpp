#include "serve/lircd_protocol.h"

#include "cmdline/numbers.h"
#include "ir/commands.h"
#include "ir/failure_text.h"
#include "ir/frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Every code of the remote, in order: the names, code0..code15, then the
// routines (numbered on from 16).
std::vector<std::pair<std::string, long long>> remoteCodes(const RoutineBook& routines)
{
    std::vector<std::pair<std::string, long long>> codes;
    for (const IrNamedCommand& command : irNamedCommands)
        codes.emplace_back(std::string(command.name), command.code);
    for (int code = 0; code < kIrCommandCount; ++code)
        codes.emplace_back("code" + std::to_string(code), code);
    long long next = kIrCommandCount;
    for (const auto& [name, routine] : routines)
        codes.emplace_back(name, next++);
    return codes;
}

LircRequest error(std::string why)
{
    LircRequest request;
    request.ok = false;
    request.data = {std::move(why)};
    return request;
}

LircRequest answer(std::vector<std::string> data)
{
    LircRequest request;
    request.data = std::move(data);
    return request;
}

} // namespace

std::string lircCodeLine(long long value, const std::string& name)
{
    char number[20];
    std::snprintf(number, sizeof number, "%016llx", value);
    return std::string(number) + " " + name;
}

LircRequest understandLircLine(const std::string& line, const RoutineBook& routines, const std::string& version)
{
    // Blank-separated; an empty argument counts as absent.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return error("unknown directive");
    const std::string directive = upper(words[0]);
    const auto quoted = [](const std::string& word) { return "\"" + irPrintable(word) + "\""; };

    if (directive == "VERSION")
        return answer({version});
    if (directive == "LIST") {
        if (words.size() == 1)
            return answer({kLircRemote});
        if (words[1] != kLircRemote)
            return error("unknown remote: " + quoted(words[1]));
        std::vector<std::string> lines;
        for (const auto& [name, value] : remoteCodes(routines)) {
            if (words.size() == 2 || words[2] == name)
                lines.push_back(lircCodeLine(value, name));
        }
        if (words.size() > 2 && lines.empty())
            return error("unknown command: " + quoted(words[2]));
        return answer(lines);
    }
    if (directive == "SEND_START" || directive == "SEND_STOP")
        return error("not supported: a command is sent whole");
    if (directive != "SEND_ONCE")
        return error("unknown directive");
    if (words.size() < 3)
        return error("SEND_ONCE needs a remote and a command");
    if (words[1] != kLircRemote)
        return error("unknown remote: " + quoted(words[1]));
    LircRequest send;
    send.kind = LircRequest::Kind::Send;
    if (words.size() > 3) {
        const std::optional<int> count = parseWholeNumber(words[3]);
        if (!count || *count < 1 || *count > kMaxLircCount || words.size() > 4)
            return error("the count must be a whole number from 1 to " + std::to_string(kMaxLircCount));
        send.count = *count;
    }
    const std::string& name = words[2];
    send.asked = name;
    for (const IrNamedCommand& command : irNamedCommands) {
        if (name == command.name)
            send.code = command.code;
    }
    if (name.rfind("code", 0) == 0) {
        const std::optional<int> code = parseWholeNumber(std::string_view(name).substr(4));
        if (code && isIrCommandCode(*code) && name == "code" + std::to_string(*code))
            send.code = *code;
    }
    if (send.code < 0) {
        if (routines.count(name) == 0)
            return error("unknown command: " + quoted(name));
        send.routine = name;
    }
    return send;
}

bool lircLineLooksLikeHttp(const std::string& line)
{
    // "POST / HTTP/1.1", or "Host: 127.0.0.1:8765": a first word that ends
    // in ':' (no directive does), or a line that ends with the version.
    const std::size_t blank = line.find(' ');
    const std::string first = line.substr(0, blank);
    if (!first.empty() && first.back() == ':')
        return true;
    const std::size_t version = line.rfind(" HTTP/");
    return version != std::string::npos && version > 0 && line.size() - version <= 10;
}

std::string lircReply(const std::string& line, bool ok, const std::vector<std::string>& data)
{
    std::string reply = "BEGIN\n" + line + "\n" + (ok ? "SUCCESS\n" : "ERROR\n");
    if (!data.empty()) {
        reply += "DATA\n" + std::to_string(data.size()) + "\n";
        for (const std::string& entry : data)
            reply += entry + "\n";
    }
    return reply + "END\n";
}
