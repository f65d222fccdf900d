#ifndef MIBBET_MQTT_NAME_LOOKUP_H
#define MIBBET_MQTT_NAME_LOOKUP_H

#include "loop/event_loop.h"

#include <functional>
#include <memory>
#include <string>

// A host name looked up off the loop: the system's resolver may take
// seconds (at boot, before the network is up, a resolver that does not
// answer), and nothing on the loop may wait for it. The lookup runs on a
// thread of its own; its answer comes back on the loop. A lookup whose
// asker went first is finished by its thread alone and heard by nobody.
class NameLookup {
public:
    // The address as text ("192.0.2.10", "2001:db8::1"), or the resolver's
    // words when there is none.
    struct Answer {
        bool found = false;
        std::string address;
        std::string error;
    };

    explicit NameLookup(EventLoop& loop) : loop_(loop) {}
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Looks host up and calls done on the loop; false (and no call) when no
    // thread could be started. One lookup at a time: a new one replaces
    // the one under way, which is then heard by nobody.
    bool start(const std::string& host, std::function<void(const Answer&)> done);
    bool busy() const { return static_cast<bool>(watch_); }

    // True when host is an address already, which needs no lookup.
    static bool isAddress(const std::string& host);

private:
    struct Shared;

    EventLoop& loop_;
    std::shared_ptr<Shared> shared_;
    EventLoop::Source watch_;
};

#endif
