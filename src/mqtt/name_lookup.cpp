/*
 * Resolves a host name on a detached thread and hands the result back through an eventfd that the
 * event loop watches. The thread and the NameLookup each hold a share of one Shared, so either may
 * finish first. The thread stores its answer under the mutex, then writes the eventfd; the loop's
 * callback copies the answer, clears the lookup and calls done.
 */
#include "mqtt/name_lookup.h"

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// What the thread and the loop share: the answer, and the eventfd that
// wakes the loop for it; whichever of the two goes last closes it.
struct NameLookup::Shared {
    int wake = -1;
    std::mutex mutex;
    Answer answer;

    ~Shared()
    {
        if (wake >= 0)
            close(wake);
    }
};

namespace {

NameLookup::Answer lookUp(const std::string& host)
{
    NameLookup::Answer answer;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int failed = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (failed != 0) {
        answer.error = failed == EAI_SYSTEM ? std::string("system error") : std::string(gai_strerror(failed));
        return answer;
    }
    char text[NI_MAXHOST] = "";
    // Only the first address in the resolver's order is used, turned to text without a reverse
    // lookup.
    if (getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
        answer.found = true;
        answer.address = text;
    } else {
        answer.error = "no address";
    }
    freeaddrinfo(found);
    return answer;
}

} // namespace

NameLookup::~NameLookup()
{
    // The callback uses this object, so the watch goes first; the thread touches only its own
    // share and needs no join.
    watch_.reset();
}

bool NameLookup::isAddress(const std::string& host)
{
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

bool NameLookup::start(const std::string& host, std::function<void(const Answer&)> done)
{
    watch_.reset();
    auto shared = std::make_shared<Shared>();
    shared->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wake < 0)
        return false;
    try {
        // No exception leaves the thread: what it cannot make is a failed
        // lookup.
        std::thread([shared, host] {
            Answer answer;
            try {
                answer = lookUp(host);
            } catch (...) {
                answer.error = "out of memory";
            }
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->answer = std::move(answer);
            }
            const std::uint64_t one = 1;
            (void)!write(shared->wake, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    // Set only once the thread runs, so a failed start leaves busy() false.
    shared_ = shared;
    watch_ = loop_.watch(shared->wake, EPOLLIN, [this, done = std::move(done)](std::uint32_t) {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            answer = shared_->answer;
        }
        // A copy, since resetting watch_ may destroy this lambda and the done it holds.
        const std::function<void(const Answer&)> call = done;
        watch_.reset(); // done may start the next one
        shared_.reset();
        call(answer);
    });
    return true;
}
