// Fifty clients posting at once: every accepted command goes out whole, in
// a transmission of its own, and a full queue refuses the rest with 429.

#include "ir/frames.h"

#include "http_client.h"
#include "serve_process.h"
#include "virtual_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

using namespace std::chrono_literals;

namespace {

constexpr int kClients = 50;

struct Round {
    std::map<long, int> statuses;
    std::multiset<int> acceptedCodes;
};

Round postAtOnce(const std::string& base)
{
    std::vector<std::future<std::pair<int, HttpReply>>> replies;
    for (int i = 0; i < kClients; ++i) {
        replies.push_back(std::async(std::launch::async, [&base, i] {
            const int code = i % 16;
            return std::make_pair(code, postJson(base + "/api/send", "{\"command\": " + std::to_string(code) + "}", {},
                                                 120s));
        }));
    }
    Round round;
    for (auto& reply : replies) {
        const auto [code, r] = reply.get();
        ++round.statuses[r.status];
        if (r.status == 200)
            round.acceptedCodes.insert(code);
        if (r.status == 429) {
            EXPECT_TRUE(r.headers.count("retry-after"));
        }
    }
    return round;
}

// Cuts what arrived into transmissions of twelve identical frames; fails
// when any 144 bytes are not that, which is what mixing would look like.
std::multiset<int> transmissionsOnTheLine(const std::vector<std::uint8_t>& bytes)
{
    std::multiset<int> codes;
    EXPECT_EQ(bytes.size() % 144, 0u);
    for (std::size_t at = 0; at + 144 <= bytes.size(); at += 144) {
        int found = -1;
        for (int code = 0; code < kIrCommandCount; ++code) {
            bool all = true;
            for (int frame = 0; frame < 12 && all; ++frame)
                all = std::equal(irFrame(code).begin(), irFrame(code).end(), bytes.begin() + static_cast<long>(at) + frame * 12);
            if (all)
                found = code;
        }
        EXPECT_NE(found, -1) << "the transmission at byte " << at << " is mixed";
        codes.insert(found);
    }
    return codes;
}

} // namespace

TEST(ServeLoad, FiftyClientsAtOnceAreFiftyWholeTransmissions)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40", "--queue", "64"});
    ASSERT_TRUE(server.isUp());
    const Round round = postAtOnce(server.base());
    EXPECT_EQ(round.statuses, (std::map<long, int>{{200, kClients}}));
    ASSERT_TRUE(target.waitForBytes(kClients * 144u, 5s));
    EXPECT_EQ(transmissionsOnTheLine(target.bytes()), round.acceptedCodes);
}

TEST(ServeLoad, WithAQueueOfEightTheSurplusGets429AndNothingElseIsLost)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // Long enough a transmission that all fifty arrive while the first is
    // still on the line.
    ServeProcess server({"--device", target.path(), "--delay", "150"});
    ASSERT_TRUE(server.isUp());
    const Round round = postAtOnce(server.base());
    // One on the line and eight waiting; no client got anything else.
    EXPECT_EQ(round.statuses, (std::map<long, int>{{200, 9}, {429, kClients - 9}}));
    ASSERT_TRUE(target.waitForBytes(9 * 144u, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(transmissionsOnTheLine(target.bytes()), round.acceptedCodes);
}
