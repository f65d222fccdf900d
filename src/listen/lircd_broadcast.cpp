/*
 * Joins a LineServer to the lircd line protocol. A client's line comes in through the handler to
 * answer(), which writes to that client alone, while send() writes an event line to them all. The
 * handlers capture this, so the object must stay where it was built.
 */
#include "listen/lircd_broadcast.h"

#include "cmdline/messages.h"
#include "lircd/protocol.h"

LircdBroadcast::LircdBroadcast(EventLoop& loop)
    : lines_(loop, "lircd", LineServer::Limits{kMaxClients, 8 * 1024, 32},
             LineServer::Handlers{[this](LineServer::ClientId client, const std::string& line) { answer(client, line); },
                                  [](LineServer::ClientId) {},
                                  [](const std::string& text) { printMessage(text); }})
{
}

bool LircdBroadcast::listen(const std::string& path, std::string& error)
{
    // 0660: the listener's user and its group.
    return lines_.listenUnix(path, 0660, std::nullopt, error);
}

void LircdBroadcast::answer(LineServer::ClientId client, const std::string& line)
{
    // Parsed without a trailing carriage return, but the reply below is built from the line as it
    // came.
    std::string command = line;
    if (!command.empty() && command.back() == '\r')
        command.pop_back();
    LircRequest request = understandLircLine(command, {}, MIBBET_VERSION);
    // Whatever the parser does not answer itself is refused, so no request gets past this point.
    if (request.kind != LircRequest::Kind::Answer)
        request.answer = lircError("hardware does not support sending");
    lines_.write(client, lircReply(line, request.answer));
}

void LircdBroadcast::send(int code, int repeat)
{
    lines_.broadcast(lircEventLine(code, repeat) + "\n");
}
