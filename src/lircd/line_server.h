#ifndef MIBBET_LIRCD_LINE_SERVER_H
#define MIBBET_LIRCD_LINE_SERVER_H

#include "cmdline/unix_socket.h"
#include "loop/event_loop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

// The infrared daemons' socket as a server of lines, for every program that
// serves it: its listening sockets (a Unix socket, loopback TCP) and its
// clients are the loop's, and each whole line a client sends is handed to
// the program, which answers it at once or later. Whatever a client does,
// it costs the program a bounded amount of memory and of the loop's time:
// - a line grows to kMaxLircLine at most, and a line that looks like HTTP
//   (a web page's request through a browser) closes the client;
// - a client whose request is being answered is not read further (its own
//   writes then wait);
// - a client that leaves more than maxUnread bytes of answers unread beyond
//   what its socket holds (one that floods requests and reads no answer, a
//   watcher that stopped reading the broadcast) is closed, with a log line;
// - at most linesPerWake lines of one client are taken before the others
//   get their turn;
// - past maxClients, or when the process runs short of descriptors, the
//   client idle longest makes room, whichever socket it came from, and
//   when every one waits for an answer the new one is refused.
// A socket file is removed at the end only while it is still the one made.
class LineServer {
public:
    using ClientId = std::uint64_t;

    struct Limits {
        std::size_t maxClients = 32;
        std::size_t maxUnread = 8 * 1024;
        int linesPerWake = 32;
    };

    struct Handlers {
        // A whole line as it came, its CR included (the reply echoes it).
        std::function<void(ClientId, const std::string& line)> line;
        // The client is gone: it left, or was closed.
        std::function<void(ClientId)> gone;
        // A line for the program's log.
        std::function<void(const std::string& text)> log;
    };

    // name leads its log lines ("lircd").
    LineServer(EventLoop& loop, std::string name, Limits limits, Handlers handlers);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    bool listenUnix(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string& error);
    // Listens on a TCP address; the port it got, or 0.
    int listenTcp(const sockaddr_storage& address, std::string& error);

    // Answers client; nothing when it is gone.
    void write(ClientId client, std::string_view text);
    // The same text to every client.
    void broadcast(std::string_view text);
    // The line just handed over is answered later: the client is read
    // again once finished() says so.
    void wait(ClientId client);
    void finished(ClientId client);

    bool has(ClientId client) const;
    // "local", or the client's address.
    std::string peer(ClientId client) const;
    std::size_t clientCount() const { return clients_.size(); }

    // Takes no new clients; those connected go on.
    void stopAccepting();
    // Closes every client and socket.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Listener {
        int fd = -1;
        EventLoop::Source source;
    };
    struct Client;

    void addListener(int fd);
    void accept(Listener& listener);
    void pauseAccepting();
    Client* find(ClientId id) const;
    void onEvents(ClientId id, std::uint32_t revents);
    void readFrom(Client& client);
    void takeLines(Client& client);
    void flush(Client& client);
    void update(Client& client);
    void takeLater(Client& client);
    void takeWaiting();
    void drop(ClientId id);
    // Room for one more, made by the client idle longest; false when every
    // client waits for an answer.
    bool makeRoom();
    bool descriptorsShort(int fd) const;

    EventLoop& loop_;
    const std::string name_;
    const Limits limits_;
    const Handlers handlers_;
    std::string unixPath_;
    UnixSocketFile unixSocket_;
    std::vector<std::unique_ptr<Listener>> listening_;
    std::map<ClientId, std::unique_ptr<Client>> clients_;
    ClientId nextId_ = 1;
    std::vector<ClientId> later_; // clients with lines still to take
    EventLoop::Source takeLater_;
    EventLoop::Source resume_;
    bool exhaustedSaid_ = false;
    long descriptorLimit_ = 0;
};

#endif
