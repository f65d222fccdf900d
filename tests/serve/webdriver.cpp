/*
 * Drives a headless Chromium by HTTP requests to a chromedriver process. The constructor does the
 * whole start in order: find both programs, start the driver and read its port, wait until it
 * answers, make a profile directory, open a session. When the programs, the port or the session
 * can't be had, problem_ says why and session_ stays empty. The page methods each send one request
 * under the session's path through call() and check the type of the reply's value. The destructor
 * takes things down in reverse.
 */
#include "webdriver.h"

#include "http_client.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The member of a found element's reply that holds its id; find() reads it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A port nobody listens on now, for chromedriver to take.
std::string onPath(const char* name)
{
    // Tries name in each PATH directory in turn, so the first executable match wins, as in a
    // shell. The result is empty when there is none.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        // For the last directory end is npos, and substr cuts the huge count to what is left:
        // "/usr/bin:/bin" gives start 0, end 8, then start 9 and the rest.
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// Gathers six bits per character and emits a byte whenever eight are there. "TW" is 19 and 22:
// value 1238 with 12 bits, so 1238 >> 4 = 77, 'M', and 4 bits stay for the next character. Padding
// and line breaks are skipped, and bits left at the end are dropped.
std::string decodeBase64(const std::string& text)
{
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (const char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else
            continue;
        // Bytes already emitted stay in the upper bits and shift out in time; unsigned makes that
        // well defined, and the mask below hides them.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

Browser::Browser()
{
    const std::string chromium = onPath("chromium");
    const std::string chromedriver = onPath("chromedriver");
    if (chromium.empty() || chromedriver.empty()) {
        problem_ = "chromium and chromedriver must be on PATH (Debian's packages chromium, chromium-driver)";
        return;
    }
    RunOptions options;
    options.limit = 180s;
    // It takes a port of its own and says which: a port found free here
    // could be taken by another test before chromedriver binds it. Even so
    // the IPv4 half of the port it took on IPv6 may be another socket's,
    // and then it ends at once: it is started again.
    const std::string started = "started successfully on port ";
    // One deadline for all attempts and for the status wait further down, not 30 s for each.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    std::string printed;
    for (int attempt = 0; base_.empty(); ++attempt) {
        // Attempts 0 to 4 start a driver; the sixth pass only reports.
        if (attempt == 5) {
            problem_ = "chromedriver ended five times before it listened; it printed: " + printed;
            return;
        }
        driver_ = std::make_unique<StartedProgram>(chromedriver, std::vector<std::string>{"--port=0"}, options);
        // Setting base_ ends this loop and the one around it.
        while (base_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            const std::optional<std::string> line = left.count() > 0 ? driver_->readLine(left) : std::nullopt;
            // No line means either that time ran out or that the driver ended; the clock tells
            // which, and only the second leads to a new start.
            if (!line && std::chrono::steady_clock::now() >= giveUp) {
                problem_ = "chromedriver did not say its port within 30 s; it printed: " + printed;
                return;
            }
            if (!line) {
                // It ended: what it said, and a new start.
                printed += driver_->finish().err;
                driver_.reset();
                break;
            }
            printed += *line + "\n";
            // atoi stops at the first character that is no digit, so "port 41873." gives 41873.
            if (const std::size_t at = line->find(started); at != std::string::npos)
                base_ = "http://127.0.0.1:" + std::to_string(std::atoi(line->c_str() + at + started.size()));
        }
    }
    // Knowing the port is not enough: the session request below is sent only once, so the driver
    // must answer first. A request without an answer has status 0 and is tried again.
    while (httpRequest("GET", base_ + "/status", {}, {}, 2s).status != 200) {
        if (std::chrono::steady_clock::now() > giveUp) {
            problem_ = "chromedriver did not answer at " + base_ + " within 30 s";
            return;
        }
        std::this_thread::sleep_for(100ms);
    }

    // mkdtemp writes the final name over the X's, so this must be a writable array. The fallback
    // /tmp is shared, and the destructor checks for it before it deletes anything.
    char profile[] = "/tmp/mibbet-chromium-XXXXXX";
    profile_ = mkdtemp(profile) != nullptr ? profile : "/tmp";
    // The background services would try to reach hosts outside this
    // machine; the page needs none of them.
    json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=390,700", "--user-data-dir=" + profile_};
    if (geteuid() == 0)
        args.push_back("--no-sandbox"); // Chromium refuses to start as root otherwise
    // nlohmann's json turns a braced list of pairs that start with a string into an object. The
    // browser logging level set here is what consoleMessages() depends on.
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:loggingPrefs", {{"browser", "ALL"}}},
            {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
    // For this path call() has already unwrapped the value, so sessionId is at the top level.
    // After an error, created holds the error and goes into problem_.
    const json created = call("POST", "/session", capabilities);
    if (created.contains("sessionId") && created["sessionId"].is_string())
        session_ = created["sessionId"];
    else
        problem_ = "no browser session: " + created.dump();
}

Browser::~Browser()
{
    // The session goes first, while the driver still runs to close the browser. The profile goes
    // last, because a running browser writes to it.
    if (!session_.empty())
        call("DELETE", "/session/" + session_);
    if (driver_) {
        driver_->signal(SIGTERM);
        driver_->finish();
    }
    if (!profile_.empty() && profile_ != "/tmp")
        (void)!std::system(("rm -rf '" + profile_ + "'").c_str());
}

// Returns the whole answer, with its "value" member, except for "/session", where it returns the
// value itself. A reply that is not JSON or has no value becomes an empty object; parse is told
// not to throw.
json Browser::call(const std::string& method, const std::string& path, const json& body)
{
    // WebDriver wants a JSON object with every POST, so one without parameters sends "{}".
    const HttpReply reply = httpRequest(method, base_ + path, {"Content-Type: application/json"},
                                        body.is_null() ? std::string(method == "POST" ? "{}" : "") : body.dump(), 60s);
    const json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value"))
        return json::object();
    if (path == "/session")
        return answer["value"];
    return answer;
}

bool Browser::open(const std::string& url)
{
    // WebDriver answers a command that has no result with a null value, and an error with an
    // object.
    return call("POST", "/session/" + session_ + "/url", {{"url", url}})["value"].is_null();
}

std::string Browser::find(const std::string& css)
{
    const json found = call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    const json& value = found["value"];
    // An error's value is an object too, but without this key, so no match gives an empty id.
    return value.is_object() && value.contains(kElementKey) ? value[kElementKey].get<std::string>() : std::string();
}

bool Browser::click(const std::string& element)
{
    return call("POST", "/session/" + session_ + "/element/" + element + "/click")["value"].is_null();
}

bool Browser::clear(const std::string& element)
{
    return call("POST", "/session/" + session_ + "/element/" + element + "/clear")["value"].is_null();
}

bool Browser::type(const std::string& element, const std::string& text)
{
    return call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}})["value"].is_null();
}

std::string Browser::text(const std::string& element)
{
    const json value = call("GET", "/session/" + session_ + "/element/" + element + "/text")["value"];
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool Browser::isEnabled(const std::string& element)
{
    const json value = call("GET", "/session/" + session_ + "/element/" + element + "/enabled")["value"];
    // An error's value is no boolean, so false can also mean that the element is gone.
    return value.is_boolean() && value.get<bool>();
}

bool Browser::isDisplayed(const std::string& element)
{
    const json value = call("GET", "/session/" + session_ + "/element/" + element + "/displayed")["value"];
    return value.is_boolean() && value.get<bool>();
}

std::string Browser::attribute(const std::string& element, const std::string& name)
{
    const json value = call("GET", "/session/" + session_ + "/element/" + element + "/attribute/" + name)["value"];
    // A missing attribute comes as null and reads the same as an empty one.
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string Browser::screenshot()
{
    const json value = call("GET", "/session/" + session_ + "/screenshot")["value"];
    return value.is_string() ? decodeBase64(value.get<std::string>()) : std::string();
}

json Browser::execute(const std::string& script, const json& args)
{
    // When the script throws, the value returned is WebDriver's error object, not an exception
    // here.
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
}

bool Browser::refresh()
{
    return call("POST", "/session/" + session_ + "/refresh")["value"].is_null();
}

bool Browser::setWindowSize(int width, int height)
{
    return call("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}})["value"].is_object();
}

std::string Browser::url()
{
    const json value = call("GET", "/session/" + session_ + "/url")["value"];
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::vector<std::string> Browser::consoleMessages()
{
    std::vector<std::string> messages;
    const json value = call("POST", "/session/" + session_ + "/se/log", {{"type", "browser"}})["value"];
    if (value.is_array()) {
        for (const json& entry : value) {
            if (entry.contains("message") && entry["message"].is_string())
                messages.push_back(entry["message"]);
        }
    }
    return messages;
}

bool Browser::emulateColorScheme(bool dark)
{
    const json features = json::array({{{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}}});
    const json answer = call("POST", "/session/" + session_ + "/goog/cdp/execute",
                             {{"cmd", "Emulation.setEmulatedMedia"}, {"params", {{"features", features}}}});
    // Success also answers with an object here, so the error member decides.
    return answer.contains("value") && !answer["value"].contains("error");
}
