// mibbet-serve's own cost: requests per second for /api/commands over
// kept-alive connections, the time /api/send adds on top of the
// transmission itself (the client's round trip less the transmission's own
// time, which the answer reports), and its threads and memory while 300
// slow clients hold connections. Prints figures; asserts nothing.
//   bench_serve MIBBET_SERVE [REQUESTS] [SENDS]

#include "proc_status.h"
#include "raw_http.h"
#include "run_program.h"
#include "virtual_serial.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <memory>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One request on a handle that keeps its connection; the answer's body.
long perform(CURL* curl, const std::string& url, const char* json, std::string& body)
{
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = nullptr;
    if (json != nullptr) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return status;
}

// How often the process's threads have been woken: their context switches,
// voluntary and not, summed.
long wakeUps(pid_t pid)
{
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_serve MIBBET_SERVE [REQUESTS] [SENDS]\n");
        return 2;
    }
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4000;
    const int sends = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    const int idleSeconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    VirtualSerial target;
    if (!target.isOpen()) {
        std::fprintf(stderr, "bench_serve: no pseudo-terminal\n");
        return 1;
    }
    RunOptions options;
    options.limit = minutes(10);
    StartedProgram server(argv[1], {"--listen", "127.0.0.1:0", "--device", target.path(), "--delay", "40"}, options);
    const std::optional<std::string> line = server.readLine(seconds(20));
    if (!line || line->rfind("http://", 0) != 0) {
        std::fprintf(stderr, "bench_serve: the server did not start\n");
        return 1;
    }
    const std::string base = line->substr(0, line->find('/', 7));

    // Requests per second for the command list, four clients at once.
    constexpr int kClients = 4;
    std::atomic<int> failed{0};
    const auto start = steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            CURL* curl = curl_easy_init();
            std::string body;
            for (int i = 0; i < requests / kClients; ++i) {
                if (perform(curl, base + "/api/commands", nullptr, body) != 200)
                    ++failed;
            }
            curl_easy_cleanup(curl);
        });
    }
    for (std::thread& client : clients)
        client.join();
    const double seconds = duration<double>(steady_clock::now() - start).count();
    const int done = requests / kClients * kClients;

    // What a send costs beyond its transmission, against what any request
    // costs here: one request and its answer, on one kept-alive connection.
    CURL* curl = curl_easy_init();
    std::vector<double> roundTrips;
    {
        std::string ignored;
        for (int i = 0; i < 200; ++i) {
            const auto asked = steady_clock::now();
            if (perform(curl, base + "/api/commands", nullptr, ignored) == 200)
                roundTrips.push_back(duration<double, std::milli>(steady_clock::now() - asked).count());
        }
    }
    // The same request after as long asleep as a send leaves every thread
    // (the server's, the client's): what waking costs on this machine.
    std::vector<double> coldTrips;
    {
        std::string ignored;
        for (int i = 0; i < std::min(sends, 10); ++i) {
            std::this_thread::sleep_for(milliseconds(480));
            const auto asked = steady_clock::now();
            if (perform(curl, base + "/api/commands", nullptr, ignored) == 200)
                coldTrips.push_back(duration<double, std::milli>(steady_clock::now() - asked).count());
        }
    }
    std::vector<double> overheads;
    std::vector<double> ratios;
    std::vector<double> ins;  // the request to its first frame, less the delay
    std::vector<double> outs; // the last frame to the answer
    std::string body;
    for (int i = 0; i < sends; ++i) {
        target.clear();
        const auto sent = steady_clock::now();
        const long status = perform(curl, base + "/api/send", R"({"command": "dance"})", body);
        const auto answered = steady_clock::now();
        const double total = duration<double, std::milli>(answered - sent).count();
        if (status != 200) {
            ++failed;
            continue;
        }
        const std::vector<VirtualSerial::Chunk> chunks = target.chunks();
        if (!chunks.empty()) {
            ins.push_back(duration<double, std::milli>(chunks.front().at - sent).count() - 40.0);
            outs.push_back(duration<double, std::milli>(answered - chunks.back().at).count());
        }
        // The transmission's own time in microseconds, so that no rounding
        // to whole milliseconds hides in the figure.
        const double own = nlohmann::json::parse(body)["us"].get<double>() / 1000.0;
        overheads.push_back(total - own);
        ratios.push_back(total / own);
    }
    curl_easy_cleanup(curl);

    // 300 slow clients, each a request begun and never finished, from five
    // addresses (a single address may hold 64): what they cost the server.
    const int port = std::atoi(base.c_str() + base.rfind(':') + 1);
    const long idleThreads = procStatusField(server.pid(), "Threads");
    const long idleRss = procStatusField(server.pid(), "VmRSS");
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port, "127.0.0." + std::to_string(2 + i / 60)));
        slow.back()->send("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Each taken in by now: a request on a connection of its own comes after them.
    RawConnection last(port, "127.0.0.9");
    last.send("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const bool answered = statusOf(last.readAnswer(std::chrono::seconds(10))) == 200;
    const long slowThreads = procStatusField(server.pid(), "Threads");
    const long slowRss = procStatusField(server.pid(), "VmRSS");
    slow.clear();
    server.signal(SIGTERM);
    server.finish();

    // Idle means asleep: an idle server (no connection, nothing queued, no
    // watchdog asked for) and an idle listener, side by side.
    VirtualSerial quiet;
    const std::string listener = std::filesystem::path(argv[1]).parent_path() / "mibbet-listen";
    StartedProgram idleServer(argv[1], {"--listen", "127.0.0.1:0", "--device", target.path()}, options);
    StartedProgram idleListener(listener, {"--device", quiet.path()}, options);
    const bool idleUp = idleServer.readLine(std::chrono::seconds(20)).has_value();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // past their start
    const long serverBefore = wakeUps(idleServer.pid());
    const long listenerBefore = wakeUps(idleListener.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double serverWakes = static_cast<double>(wakeUps(idleServer.pid()) - serverBefore) / idleSeconds;
    const double listenerWakes = static_cast<double>(wakeUps(idleListener.pid()) - listenerBefore) / idleSeconds;
    idleServer.signal(SIGTERM);
    idleListener.signal(SIGTERM);
    idleServer.finish();
    idleListener.finish();

    std::printf("GET /api/commands: %d requests from %d kept-alive clients in %.2f s: %.0f requests/s\n", done,
                kClients, seconds, done / seconds);
    if (!overheads.empty()) {
        std::printf("POST /api/send at 40 ms (a 480 ms transmission), %zu sends: median added %.2f ms "
                    "(round trip / transmission %.4f), worst %.2f ms\n",
                    overheads.size(), median(overheads), median(ratios),
                    *std::max_element(overheads.begin(), overheads.end()));
    }
    if (!ins.empty())
        std::printf("  of which: request to its first frame, less the delay, %.2f ms; last frame to the answer %.2f ms "
                    "(medians, as the line's reader saw them)\n",
                    median(ins), median(outs));
    if (!roundTrips.empty())
        std::printf("GET /api/commands alone, one client: median round trip %.2f ms (what any request costs here)\n",
                    median(roundTrips));
    if (!coldTrips.empty())
        std::printf("GET /api/commands after 480 ms asleep, as a send leaves the threads: median round trip %.2f ms\n",
                    median(coldTrips));
    std::printf("target: median added under 0.3 ms (the transmission's own time is taken in microseconds)\n");
    std::printf("threads: %ld idle, %ld with 300 slow clients; RSS: %ld kB idle, %ld kB with them%s\n", idleThreads,
                slowThreads, idleRss, slowRss, answered ? "" : " (a request after them went unanswered)");
    if (idleUp)
        std::printf("idle, wake-ups per second over %d s: mibbet-serve %.2f, mibbet-listen %.2f\n", idleSeconds, serverWakes,
                    listenerWakes);
    if (failed > 0)
        std::printf("%d requests failed\n", failed.load());
    curl_global_cleanup();
    return failed > 0 ? 1 : 0;
}
