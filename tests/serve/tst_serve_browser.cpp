// The remote page in a real browser: Debian's headless Chromium opens it,
// taps Dance, and the frames arrive at the pseudo-terminal while the page
// says what happened.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "http_client.h"
#include "lircd_exchange.h"
#include "serve_process.h"
#include "virtual_serial.h"
#include "webdriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Tries the condition before it looks at the clock, so it is tried at least once however short the
// limit. Between tries it sleeps 50 ms. The steady clock keeps a change of the system's time from
// stretching or cutting the wait.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

} // namespace

TEST(RemotePage, TapDanceSendsItWhileTheButtonsSaySoThenTheStatusSaysSent)
{
    // The pseudo-terminal comes first because the server needs its path. Locals are destroyed in
    // reverse order, so the browser goes first, then the server, and the port last.
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path()});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();

    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string dance = browser.find("#cmd-dance");
    const std::string sing = browser.find("#cmd-sing");
    const std::string status = browser.find("#status");
    // An empty string from find() means that the page has no such element; going on would blame
    // the later checks for it.
    ASSERT_FALSE(dance.empty() || sing.empty() || status.empty());
    // A screen reader reads what the buttons are and hears the status.
    EXPECT_EQ(browser.text(dance), "Dance");
    EXPECT_EQ(browser.attribute(status, "aria-live"), "polite");
    // Slower than the default, so that the page can be looked at mid-send.
    const std::string delay = browser.find("#delay");
    // Typing adds to what a field already holds, so the server's default must be cleared first.
    ASSERT_TRUE(browser.clear(delay));
    ASSERT_TRUE(browser.type(delay, "300"));
    ASSERT_TRUE(browser.click(dance));

    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the word. The same test for a prefix is used throughout.
    EXPECT_TRUE(waitFor([&] { return browser.text(status).rfind("Sending", 0) == 0; }, 3s)) << browser.text(status);
    EXPECT_FALSE(browser.isEnabled(sing)) << "a button took a tap during the send";
    EXPECT_EQ(browser.text(dance), "Dance\n(sending)");

    // The check below compares the first 26 characters, which end at the first digit of the time.
    // The digits after it depend on the machine's speed and are left out.
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent", 0) == 0; }, 15s)) << browser.text(status);
    // The delay typed on the page was used: twelve pauses of 300 ms.
    EXPECT_EQ(browser.text(status).substr(0, 26), "Sent Dance: 12 frames in 3") << browser.text(status);
    EXPECT_TRUE(browser.isEnabled(sing));
    // A command is 12 frames of 12 bytes, 144 in all. Waiting for the full count first keeps the
    // comparison from seeing a transmission that is still arriving.
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));

    const std::string png = browser.screenshot();
    // These eight bytes are the signature that begins every PNG file.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // getenv gives null when the variable is not set, and then no file is written.
    if (const char* keep = std::getenv("MIBBET_PAGE_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary) << png;
}

// A page of any origin may make the browser POST to the daemon's TCP port
// without asking (no-cors); each line of that request would be a command.
// The server closes the connection at its first line, and sends nothing.
TEST(RemotePage, AnotherOriginsPageCannotSendThroughTheDaemonPort)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    // Port 0 lets the system pick a free port, so test runs do not collide. The server then prints
    // which one it got, and the test reads that line next.
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd-tcp", "127.0.0.1:0"});
    ASSERT_TRUE(server.isUp());
    const std::optional<std::string> lircd = server.nextLine(10s);
    ASSERT_TRUE(lircd && lircd->rfind("lircd 127.0.0.1:", 0) == 0) << lircd.value_or("(nothing)");
    const std::string daemon = "http://" + lircd->substr(6) + "/";
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    // A page of another origin than the server's, without its page's
    // policy.
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("other.html"), "<!doctype html><title>Another site</title><p>Hello"));
    // The script needs a page to run in. This one comes from a file, so its origin is not the
    // server's, and the server's page policy does not apply to it.
    ASSERT_TRUE(browser.open("file://" + dir.file("other.html")));
    const nlohmann::json fetched =
        browser.execute("return fetch(arguments[0], {method: 'POST', mode: 'no-cors', body: '\\nSEND_ONCE mibbet party\\n'})"
                        ".then(r => 'answered ' + r.type, e => 'failed ' + e);",
                        nlohmann::json::array({daemon}));
    // This wait must come before the check for silence. Only once the log shows that the request
    // reached the daemon port does an idle pseudo-terminal prove anything. What fetch answered is
    // printed but not judged.
    EXPECT_TRUE(server.waitForLog("lircd: closed 127.0.0.1,", 15s)) << "the browser's request never came: " << fetched;
    // When all is well this takes the full two seconds, since it waits for a byte that must not
    // come.
    EXPECT_FALSE(target.waitForBytes(1, 2s)) << "a web page sent a command";
    // The log is searched after the server has stopped, so a command logged late is found too.
    const ProgramRun run = server.stop();
    EXPECT_EQ(run.err.find("lircd SEND_ONCE"), std::string::npos) << run.err;
}

TEST(RemotePage, WithoutTheTokenInTheLinkItAsksOnceThenSends)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    // The file ends with a newline but the token typed into the page does not, so the server must
    // leave the line's end out of the token.
    ASSERT_TRUE(writeFile(dir.file("token"), "page-token-7-long-enough\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--token-file", dir.file("token")});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();

    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string form = browser.find("#token-form");
    ASSERT_TRUE(waitFor([&] { return browser.isDisplayed(form); }, 5s)) << "the page did not ask for the token";
    ASSERT_TRUE(browser.type(browser.find("#token"), "page-token-7-long-enough"));
    ASSERT_TRUE(browser.click(browser.find("#token-use")));
    // The form closing is the sign that the token was taken. Tapping Party before that could meet
    // a page that has no token yet.
    ASSERT_TRUE(waitFor([&] { return !browser.isDisplayed(form); }, 5s));

    const std::string status = browser.find("#status");
    ASSERT_TRUE(browser.click(browser.find("#cmd-party")));
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent", 0) == 0; }, 15s)) << browser.text(status);
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    // Exactly one transmission of code 5, party, so the token form itself caused nothing to be
    // sent.
    EXPECT_EQ(target.bytes(), transmissionBytes({5}));
}

// Before a token is known the commands look unavailable and the code list
// reads right; a token link opened in the tab that shows the page takes the
// token as a fresh tab does: out of the address bar, the form closed.
TEST(RemotePage, ATokenLinkOpenedWhereThePageShowsTakesTheToken)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("token"), "page-token-8-long-enough\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--token-file", dir.file("token")});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();

    // Opened without a token first, so that the link below arrives in a tab that already shows the
    // page.
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string form = browser.find("#token-form");
    const std::string dance = browser.find("#cmd-dance");
    ASSERT_TRUE(waitFor([&] { return browser.isDisplayed(form); }, 5s)) << "the page did not ask for the token";
    EXPECT_FALSE(browser.isEnabled(dance)) << "a command looked available without a token";
    EXPECT_FALSE(browser.isEnabled(browser.find("#send")));
    // The position in the list equals the code, counted from 0, so entry 9 must be the dance.
    EXPECT_EQ(browser.execute("return document.getElementById('code').options[9].text;"), "9 (dance)");

    // Only the part after # differs from the address already shown, so the browser keeps the
    // document and does not load it again. The page has to notice the change itself, and the
    // elements found above remain valid.
    ASSERT_TRUE(browser.open(server.base() + "/#token=page-token-8-long-enough"));
    ASSERT_TRUE(waitFor([&] { return !browser.isDisplayed(form); }, 5s)) << "the form stayed";
    // Left in the address bar, the token would also stay in the history and in any link copied
    // from there.
    EXPECT_EQ(browser.url(), server.base() + "/") << "the token stayed in the address bar";
    EXPECT_TRUE(browser.isEnabled(dance));
    EXPECT_EQ(browser.text(browser.find("#status")), "Ready.");
    ASSERT_TRUE(browser.click(dance));
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));
}

TEST(RemotePage, StartsAtTheServersDelayAndSendsWithIt)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string delay = browser.find("#delay");
    // The page must take these three from the server: the starting value is the --delay given
    // above, and the range is the one the API accepts, 40 to 300.
    EXPECT_EQ(browser.attribute(delay, "value"), "40");
    EXPECT_EQ(browser.attribute(delay, "min"), "40");
    EXPECT_EQ(browser.attribute(delay, "max"), "300");
    const std::string status = browser.find("#status");
    ASSERT_TRUE(browser.click(browser.find("#cmd-sing")));
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent", 0) == 0; }, 15s)) << browser.text(status);
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    // Each chunk carries the time it arrived. The wait above has seen 144 bytes, so there is a
    // first and a last chunk to measure between.
    const std::vector<VirtualSerial::Chunk> chunks = target.chunks();
    // From the first frame to the last there are 11 pauses, not 12: at 40 ms they take 440 ms, at
    // 70 ms 770. The bound lies at 770, which leaves some 330 ms for a slow machine.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(chunks.back().at - chunks.front().at);
    // Eleven pauses of 40 ms, not of the 70 ms the page once assumed.
    EXPECT_LT(span.count(), 11 * 70) << browser.text(status);
}

TEST(RemotePage, KeepsTheTokenAcrossAReloadAndForgetsItWhenAsked)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string token = "kept-token-0123456789";
    ASSERT_TRUE(writeFile(dir.file("token"), token + "\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--token-file", dir.file("token")});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();

    ASSERT_TRUE(browser.open(server.base() + "/#token=" + token));
    EXPECT_EQ(browser.url(), server.base() + "/") << "the token stayed in the address bar";
    // The address no longer holds the token, so after this reload the page can have it only from
    // what it stored.
    ASSERT_TRUE(browser.refresh());
    // Looked up after the reload, because an element found in the earlier document cannot be used
    // in the new one.
    const std::string form = browser.find("#token-form");
    const std::string code = browser.find("#code");
    // The names come only with the token: the reload still has it.
    EXPECT_TRUE(waitFor([&] { return browser.text(code).find("9 (dance)") != std::string::npos; }, 5s));
    // Checked only after the names have come. Sooner, the form could be hidden just because the
    // page had not yet made up its mind.
    EXPECT_FALSE(browser.isDisplayed(form));

    const std::string forget = browser.find("#forget-token");
    ASSERT_TRUE(browser.isDisplayed(forget));
    // Forgetting has two effects, tested one after the other: the form opens at once, and a reload
    // does not find the token again.
    ASSERT_TRUE(browser.click(forget));
    EXPECT_TRUE(waitFor([&] { return browser.isDisplayed(form); }, 5s));
    ASSERT_TRUE(browser.refresh());
    // The form is looked up inside the condition, so each try asks the document that is loaded at
    // that moment.
    EXPECT_TRUE(waitFor([&] { return browser.isDisplayed(browser.find("#token-form")); }, 5s))
        << "a forgotten token came back";

    // Typed by hand: taken, kept, and the names follow.
    ASSERT_TRUE(browser.type(browser.find("#token"), token));
    ASSERT_TRUE(browser.click(browser.find("#token-use")));
    EXPECT_TRUE(waitFor([&] { return browser.text(browser.find("#code")).find("14 (sneeze)") != std::string::npos; }, 5s));
    // The value is read straight from the browser's storage, to show that a token typed by hand is
    // kept like one from a link.
    EXPECT_EQ(browser.execute("return localStorage.getItem('mibbet-token');"), token);

    // A kept token the server does not take is dropped, and asked for again.
    browser.execute("localStorage.setItem('mibbet-token', 'stale-token-0000000000');");
    // The reload makes the page start with the stale token planted above, as it would after the
    // server's token had changed.
    ASSERT_TRUE(browser.refresh());
    EXPECT_TRUE(waitFor([&] { return browser.isDisplayed(browser.find("#token-form")); }, 5s));
    // getItem gives null for a key that is not there, and that arrives here as a JSON null. An
    // empty string left behind would fail this.
    EXPECT_TRUE(browser.execute("return localStorage.getItem('mibbet-token');").is_null());
    EXPECT_NE(browser.text(browser.find("#status")).find("not the server's any more"), std::string::npos);
}

TEST(RemotePage, NothingOverflowsOrIsCutOnANarrowPhoneWithLargeText)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path()});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    // The window is sized before the page opens, so that the page is laid out narrow from the
    // start.
    ASSERT_TRUE(browser.setWindowSize(320, 700));
    ASSERT_TRUE(browser.open(server.base() + "/"));
    // The sizes do not add up: on the root element a percentage counts from the browser's own
    // default, so 200% means double and not double of 150%. Elements that are not shown are
    // skipped, and up to half a pixel past an edge is allowed for fractions in the layout.
    for (const char* size : {"150%", "200%"}) {
        // What a phone's text-size setting does: the root font grows.
        const nlohmann::json faults = browser.execute(R"(
            document.documentElement.style.fontSize = arguments[0];
            const width = document.documentElement.clientWidth;
            const faults = [];
            if (document.documentElement.scrollWidth > width) faults.push("the page scrolls sideways");
            for (const e of document.querySelectorAll("button, select, input, label, legend, h1, p, fieldset")) {
              if (e.offsetParent === null) continue;
              const r = e.getBoundingClientRect();
              const name = e.id || e.tagName + ":" + e.textContent.trim().slice(0, 20);
              if (r.left < -0.5 || r.right > width + 0.5) faults.push(name + " sticks out");
              if (e.scrollWidth > e.clientWidth + 1 && e.tagName !== "SELECT") faults.push(name + " is cut");
            }
            return faults;)",
                                                      nlohmann::json::array({size}));
        // The script gives back a list of what is wrong and not a yes or no, so one run names
        // every element at fault at that size.
        EXPECT_EQ(faults, nlohmann::json::array()) << "at " << size << ": " << faults.dump();
    }
    // Taken after the loop, so the picture shows the page at 200%.
    if (const char* keep = std::getenv("MIBBET_PAGE_NARROW_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary) << browser.screenshot();
}

// On a 360 x 740 phone with routines, the answer to a press is in view
// without scrolling, and a button that says what its command does neither
// wraps its label nor moves anything.
TEST(RemotePage, OnAPhoneTheAnswerIsInViewAndNothingMoves)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    // Four routines make the page taller, which is the harder case for keeping the status in view.
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nshow = [\"party\", \"dance\"]\nnap = [\"sleep\"]\n"
                                               "wake = [\"sing\"]\nbow = [\"name\"]\n"));
    // The longest delay keeps Dance going for over three seconds, long enough to measure the page
    // while it is being sent.
    ServeProcess server({"--device", target.path(), "--delay", "300", "--routines", dir.file("r.toml")});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.setWindowSize(360, 740));
    ASSERT_TRUE(browser.open(server.base() + "/"));
    ASSERT_TRUE(waitFor([&] { return browser.isDisplayed(browser.find("#routines")); }, 5s)) << "no Routines box";
    // Lists the id, top, height and width of each visible control in document order. Comparing
    // whole lists catches a control that moved, grew, appeared or vanished.
    const char* layout = R"(
        const rects = [];
        for (const e of document.querySelectorAll("button, select, input, fieldset"))
          if (e.offsetParent !== null) { const r = e.getBoundingClientRect(); rects.push([e.id, r.top, r.height, r.width]); }
        return rects;)";
    // Measured only after the Routines box has appeared. Its arrival would otherwise push things
    // about and look like a fault of the press.
    const nlohmann::json idle = browser.execute(layout);
    ASSERT_TRUE(browser.click(browser.find("#cmd-dance")));
    const std::string status = browser.find("#status");
    ASSERT_TRUE(waitFor([&] { return browser.text(status) == "Sending Dance…"; }, 5s)) << browser.text(status);
    EXPECT_EQ(browser.text(browser.find("#cmd-dance")), "Dance\n(sending)");
    // Compared exactly, without tolerance: a label that wrapped to a second line would change a
    // height and every top below it.
    EXPECT_EQ(browser.execute(layout), idle) << "the layout moved while Dance was sent";
    // Its label keeps one line: as tall as a plain word's.
    EXPECT_EQ(browser.execute("const b = document.getElementById('cmd-dance').firstChild;"
                              "const r = document.createRange(); r.selectNodeContents(b);"
                              "return r.getClientRects().length;"),
              1);
    const auto inView = [&] {
        // Asks for two things at once: the page has not been scrolled, and the whole status lies
        // inside the window. It is used both during the send and after it.
        return browser.execute("const r = document.getElementById('status').getBoundingClientRect();"
                               "return window.scrollY === 0 && r.top >= 0 && r.bottom <= window.innerHeight;");
    };
    EXPECT_EQ(inView(), true) << "the status is out of view";
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent Dance", 0) == 0; }, 10s)) << browser.text(status);
    EXPECT_EQ(inView(), true) << "the answer is out of view";
    if (const char* keep = std::getenv("MIBBET_PAGE_PHONE_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary) << browser.screenshot();
}

TEST(RemotePage, SaysWaitingWhileAnotherClientsCommandGoesOutThenSending)
{
    // The pseudo-terminal shows what went out and in which order, whichever client asked for it.
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string status = browser.find("#status");
    // Another client's long transmission holds the line first.
    auto other = std::async(std::launch::async, [&] {
        // Runs on a thread of its own, since the test must work the page while this request is
        // open. If an ASSERT leaves the test early, the future's destructor waits for the request,
        // and the server is still there to answer because it was made earlier.
        return postJson(server.base() + "/api/send", R"({"command": "party", "delay": 300})");
    });
    // Twelve bytes are one frame, so party has begun and dance must queue behind it. The pauses
    // still to come, 300 ms each, leave about three seconds in which to see the page waiting.
    ASSERT_TRUE(target.waitForBytes(12, 10s));
    const std::string dance = browser.find("#cmd-dance");
    ASSERT_TRUE(browser.click(dance));
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "Waiting… 1 ahead of Dance."; }, 3s)) << browser.text(status);
    // The button says what its command does: it waits, then it goes out.
    EXPECT_EQ(browser.text(dance), "Dance\n(waiting)");
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "Sending Dance…"; }, 10s)) << browser.text(status);
    EXPECT_EQ(browser.text(dance), "Dance\n(sending)");
    EXPECT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent Dance", 0) == 0; }, 10s)) << browser.text(status);
    // get() waits for the other client's answer, which must be a success: the page's tap did not
    // disturb it.
    EXPECT_EQ(other.get().status, 200);
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    // Party whole, then dance whole. Frames of the two mixed together would fail this.
    EXPECT_EQ(target.bytes(), transmissionBytes({5, 9}));
}

// A button held down from the daemon socket: the page's send is refused at
// once, the page names what holds the port, and its Stop ends the hold.
TEST(RemotePage, NamesAHeldButtonAndItsStopEndsIt)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    const std::string socket = dir.file("lircd");
    ServeProcess server({"--device", target.path(), "--delay", "40", "--lircd", socket});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string status = browser.find("#status");
    const std::string stop = browser.find("#stop-held");
    // Hidden so far, since nothing is held; this makes its appearance further down mean something.
    EXPECT_FALSE(browser.isDisplayed(stop));
    // Kept open until the end of the test, so that it is the page's Stop that ends the hold and
    // not a closed connection.
    const int holder = connectUnix(socket);
    ASSERT_GE(holder, 0);
    // The daemon's reply repeats the command line between BEGIN and END, with SUCCESS after it.
    EXPECT_EQ(lircdExchange(holder, "SEND_START mibbet party\n", 10s), "BEGIN\nSEND_START mibbet party\nSUCCESS\nEND\n");
    // One whole party has gone out, so the hold is under way before the page tries to send.
    ASSERT_TRUE(target.waitForBytes(144, 10s));
    ASSERT_TRUE(browser.click(browser.find("#cmd-dance")));
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "Not sent: party is held down from the daemon socket."; }, 5s))
        << browser.text(status);
    ASSERT_TRUE(browser.isDisplayed(stop));
    EXPECT_EQ(browser.text(stop), "Stop party");
    // A refusal must leave the buttons usable. Were they still locked, the second tap on Dance
    // below could not work.
    EXPECT_TRUE(browser.isEnabled(browser.find("#cmd-dance")));
    ASSERT_TRUE(browser.click(stop));
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "Stopped party."; }, 5s)) << browser.text(status);
    EXPECT_FALSE(browser.isDisplayed(stop));
    // The hold is over: the page's dance goes out, after whole parties only.
    ASSERT_TRUE(browser.click(browser.find("#cmd-dance")));
    EXPECT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent Dance", 0) == 0; }, 10s)) << browser.text(status);
    const std::vector<std::uint8_t> bytes = target.bytes();
    // Every transmission is 144 bytes, so a remainder would mean that the Stop cut one short.
    ASSERT_EQ(bytes.size() % 144, 0u);
    // How many parties went out depends on timing, so the expected list is made from the length:
    // 432 bytes give three codes, 5, 5 and 9. The list cannot be empty, since 144 bytes were
    // already seen above.
    std::vector<int> codes(bytes.size() / 144, 5);
    codes.back() = 9;
    EXPECT_EQ(bytes, transmissionBytes(codes));
    close(holder);
}

TEST(RemotePage, ItsManifestAndIconsLoadAsAPhoneWouldInstallThem)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path()});
    ASSERT_TRUE(server.isUp());
    // This first part asks the server directly, without a browser, so a wrong type or size is told
    // apart from a page that links to the wrong place.
    const HttpReply manifest = httpRequest("GET", server.base() + "/manifest.webmanifest");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.headers.at("content-type"), "application/manifest+json");
    const nlohmann::json app = nlohmann::json::parse(manifest.body);
    EXPECT_EQ(app["display"], "standalone");
    EXPECT_EQ(app["name"], "Mibbet remote");
    EXPECT_TRUE(app["theme_color"].is_string());
    for (const auto& [path, size] : std::vector<std::pair<std::string, int>>{
             {"/icon-192.png", 192}, {"/icon-512.png", 512}, {"/apple-touch-icon.png", 180}}) {
        const HttpReply icon = httpRequest("GET", server.base() + path);
        ASSERT_EQ(icon.status, 200) << path;
        EXPECT_EQ(icon.headers.at("content-type"), "image/png") << path;
        // The signature takes 8 bytes, the first chunk's length and type 4 each, and then come
        // width and height at 16 and 20. So 24 bytes are the least that can be read safely below.
        ASSERT_GE(icon.body.size(), 24u) << path;
        EXPECT_EQ(icon.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
        // The width and height in the header chunk, big-endian.
        const auto word = [&](std::size_t at) {
            // The cast matters because char may be signed: the 192 in the last byte would turn
            // negative and spoil the number. For a width of 512 the bytes are 0, 0, 2, 0, and 2
            // shifted by 8 gives 512.
            return (static_cast<unsigned char>(icon.body[at]) << 24) | (static_cast<unsigned char>(icon.body[at + 1]) << 16)
                   | (static_cast<unsigned char>(icon.body[at + 2]) << 8) | static_cast<unsigned char>(icon.body[at + 3]);
        };
        EXPECT_EQ(word(16), size) << path;
        EXPECT_EQ(word(20), size) << path;
    }

    // The browser fetches the manifest and icon the page names, and its
    // security policy lets it.
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    // What the console held before the page opened is read and dropped, as only the page's own
    // messages are judged below.
    browser.consoleMessages();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    // Gives back the manifest's status and the icon's real width. An icon that fails to load
    // answers 0 through onerror; without that the promise would never settle and the script would
    // hang.
    const nlohmann::json loaded = browser.execute(R"(
        const done = arguments[arguments.length - 1];
        return Promise.all([
          fetch(document.querySelector("link[rel=manifest]").href).then((r) => r.status),
          new Promise((ok) => { const i = new Image(); i.onload = () => ok(i.naturalWidth); i.onerror = () => ok(0);
                                i.src = document.querySelector("link[rel=apple-touch-icon]").href; })]);)");
    EXPECT_EQ(loaded, nlohmann::json::array({200, 180}));
    // No messages at all is a pass too. A resource blocked by the page's policy would be reported
    // here in the browser's words.
    for (const std::string& message : browser.consoleMessages())
        EXPECT_EQ(message.find("Content Security Policy"), std::string::npos) << message;
}

TEST(RemotePage, RunsARoutineFollowsItsStepsAndStopsIt)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    // The pause of 600 s is far longer than any wait in this test, so nap cannot finish on its
    // own, and its end can come only from the Stop.
    ASSERT_TRUE(writeFile(dir.file("r.toml"), "[routines]\nnap = [\"sleep\", \"pause 600s\", \"name\"]\nhop = [\"sing\"]\n"));
    ServeProcess server({"--device", target.path(), "--delay", "40", "--routines", dir.file("r.toml")});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string box = browser.find("#routines");
    ASSERT_TRUE(waitFor([&] { return browser.isDisplayed(box); }, 5s)) << "no Routines box";
    const std::string status = browser.find("#status");
    const std::string stop = browser.find("#stop-routine");
    const std::string nap = browser.find("#routine-nap");
    // The Stop keeps its place: there, but off, while nothing runs.
    const auto place = [&] {
        // The top of the delay field is measured along with the button, so a change in height
        // anywhere above that field shows as well.
        return browser.execute("const r = document.getElementById('stop-routine').getBoundingClientRect();"
                               "const d = document.getElementById('delay').getBoundingClientRect();"
                               "return [r.left, r.top, r.width, d.top];");
    };
    ASSERT_TRUE(browser.isDisplayed(stop));
    EXPECT_FALSE(browser.isEnabled(stop));
    const nlohmann::json idle = place();

    ASSERT_TRUE(browser.click(nap));
    // Sleep has been sent by the time the pause is named, so exactly one step is done when the
    // Stop is pressed.
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "Running nap: step 2 of 3, a pause…"; }, 5s))
        << browser.text(status);
    EXPECT_EQ(browser.text(nap), "nap\n(pausing)");
    // While the routine runs, the command buttons are off and the Stop is on; after the stop it is
    // the other way round, as checked below.
    EXPECT_FALSE(browser.isEnabled(browser.find("#cmd-dance")));
    EXPECT_TRUE(browser.isEnabled(stop));
    EXPECT_EQ(place(), idle) << "the layout moved when the routine started";
    ASSERT_TRUE(browser.click(stop));
    // A stop the person asked for is said plainly, not as a failure.
    EXPECT_TRUE(waitFor([&] { return browser.text(status) == "nap: stopped after 1 of 3 steps."; }, 5s))
        << browser.text(status);
    // No class on the status and the same colour as the body's text: the message does not carry
    // the look of an error.
    EXPECT_EQ(browser.execute("const s = document.getElementById('status');"
                              "return [s.className, getComputedStyle(s).color === getComputedStyle(document.body).color];"),
              nlohmann::json::array({"", true}));
    EXPECT_EQ(browser.text(nap), "nap");
    EXPECT_FALSE(browser.isEnabled(stop));
    EXPECT_EQ(place(), idle);
    EXPECT_TRUE(browser.isEnabled(browser.find("#cmd-dance")));

    // A second routine right after the stopped one shows that the queue was freed and the pause
    // did not go on holding it.
    ASSERT_TRUE(browser.click(browser.find("#routine-hop")));
    EXPECT_TRUE(waitFor([&] { return browser.text(status).rfind("Ran hop: 1 step in ", 0) == 0; }, 5s))
        << browser.text(status);
    // Two transmissions: sleep, code 0, from nap, and sing, code 6, from hop. The name step after
    // the pause must be missing.
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({0, 6}));
}

TEST(RemotePage, WithoutRoutinesTheirBoxStaysHidden)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path()});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string code = browser.find("#code");
    // Waits until the names from the server are in the list. Checked earlier, a hidden box could
    // just mean that the page was still loading.
    ASSERT_TRUE(waitFor([&] { return browser.text(code).find("9 (dance)") != std::string::npos; }, 5s));
    EXPECT_FALSE(browser.isDisplayed(browser.find("#routines")));
}

TEST(RemotePage, KeysSendAndTheVibrationChoiceIsKept)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ServeProcess server({"--device", target.path(), "--delay", "40"});
    ASSERT_TRUE(server.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    ASSERT_TRUE(browser.open(server.base() + "/"));
    const std::string status = browser.find("#status");
    // The key is also told in the button's title, so a person can find it without being told.
    EXPECT_EQ(browser.attribute(browser.find("#cmd-dance"), "title"), "Key D");
    // Keys go to the page, as a person types them with nothing focused.
    browser.execute("document.activeElement.blur();"
                    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'd', bubbles: true}));");
    // Waiting for the first send to finish before the next key keeps the order on the line
    // certain: 9, then 3.
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent Dance", 0) == 0; }, 10s)) << browser.text(status);
    // A digit sends the code of that number, and the status calls it by its number, "code 3", not
    // by a name.
    browser.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: '3', bubbles: true}));");
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent code 3", 0) == 0; }, 10s)) << browser.text(status);
    ASSERT_TRUE(target.waitForBytes(288, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9, 3}));

    // The box sits on the line of its words, before them, as drawn.
    const nlohmann::json beside = browser.execute(R"(
        const box = document.getElementById("vibrate").getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(document.getElementById("vibrate").parentElement.lastChild);
        const words = range.getBoundingClientRect();
        const middle = box.top + box.height / 2;
        return [middle > words.top && middle < words.bottom, box.right <= words.left];)");
    // The first value says that the middle of the box's height falls between the top and bottom of
    // the words; the second that the box ends before the words begin.
    EXPECT_EQ(beside, nlohmann::json::array({true, true}));
    const std::string vibrate = browser.find("#vibrate");
    // The box starts ticked, so one click turns it off. The reload then shows that the choice came
    // from storage and not from the page's default.
    ASSERT_TRUE(browser.click(vibrate));
    ASSERT_TRUE(browser.refresh());
    EXPECT_EQ(browser.execute("return document.getElementById('vibrate').checked;"), false);
    EXPECT_EQ(browser.execute("return localStorage.getItem('mibbet-vibrate');"), "off");
}

namespace {

// axe-core's findings of impact serious or critical on the page as it is
// now; the milder ones are printed.
std::vector<std::string> seriousViolations(Browser& browser, const std::string& where)
{
    // The path is a string literal set by the build, which is why it can be joined straight into
    // the message below.
    std::ifstream file(MIBBET_AXE);
    const std::string axe((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A missing file reads as empty. That is returned as a finding, so the audit fails and says
    // why; an empty list would look like a clean page.
    if (axe.empty())
        return {"axe-core is not at " MIBBET_AXE " (script/setup installs it)"};
    // The library's source and the call go in as one script, so nothing has to be loaded by the
    // page itself. The result is cut down to id, impact, help and the selectors of the elements
    // concerned.
    const nlohmann::json found = browser.execute(
        axe + "\nreturn axe.run(document, {resultTypes: ['violations']}).then((r) => r.violations.map("
              "(v) => ({id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' '))})));");
    std::vector<std::string> serious;
    // Anything but a list means that the script did not finish as expected. This too counts as a
    // finding, so a broken audit cannot pass.
    if (!found.is_array())
        return {"axe-core did not run: " + found.dump()};
    for (const nlohmann::json& violation : found) {
        const std::string impact = violation.value("impact", "");
        const std::string text = where + ": " + violation.value("id", "") + " (" + impact + "): " + violation.value("help", "")
                                 + " " + violation["nodes"].dump();
        if (impact == "serious" || impact == "critical")
            serious.push_back(text);
        else
            std::printf("note: %s\n", text.c_str());
    }
    return serious;
}

} // namespace

TEST(RemotePage, PassesTheAccessibilityAuditInBothColourSchemes)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
    ASSERT_TRUE(writeFile(dir.file("token"), "audit-token-0123456789\n"));
    // Three servers bring the page into states that one could not show: an open one for idle and
    // sending, one with a token for the form, and one without a device for a failed send.
    ServeProcess open({"--device", target.path()});
    ServeProcess guarded({"--device", target.path(), "--token-file", dir.file("token")});
    ServeProcess broken({"--device", "/nonexistent/ttyS9"});
    // The third must come up although its device does not exist; only its sends fail.
    ASSERT_TRUE(open.isUp() && guarded.isUp() && broken.isUp());
    Browser browser;
    ASSERT_TRUE(browser.isUp()) << browser.problem();
    for (const bool dark : {false, true}) {
        // Set before each page is opened, so every state of this round is drawn in the scheme
        // under audit.
        ASSERT_TRUE(browser.emulateColorScheme(dark));
        const std::string scheme = dark ? "dark" : "light";
        std::vector<std::string> serious;
        // Adds to one list and does not stop at the first finding, so a failing run reports all
        // four states of the scheme together.
        const auto audit = [&](const std::string& where) {
            const std::vector<std::string> found = seriousViolations(browser, scheme + ", " + where);
            serious.insert(serious.end(), found.begin(), found.end());
        };

        ASSERT_TRUE(browser.open(open.base() + "/"));
        audit("idle");
        const std::string delay = browser.find("#delay");
        // Pauses of 300 ms make the send last over three seconds, which gives the audit time to
        // look at the page in that state.
        ASSERT_TRUE(browser.clear(delay) && browser.type(delay, "300"));
        ASSERT_TRUE(browser.click(browser.find("#cmd-dance")));
        ASSERT_TRUE(waitFor([&] { return browser.text(browser.find("#status")).rfind("Sending", 0) == 0; }, 5s));
        audit("sending");
        // The send must end before the page is left: a dance still going out could make the next
        // round's tap show a wait and not a send.
        ASSERT_TRUE(waitFor([&] { return browser.text(browser.find("#status")).rfind("Sent", 0) == 0; }, 10s));

        ASSERT_TRUE(browser.open(guarded.base() + "/"));
        ASSERT_TRUE(waitFor([&] { return browser.isDisplayed(browser.find("#token-form")); }, 5s));
        audit("token form");

        ASSERT_TRUE(browser.open(broken.base() + "/"));
        ASSERT_TRUE(browser.click(browser.find("#cmd-sing")));
        // The prefix is "Not sent", which the check for "Sent" used elsewhere does not match, so a
        // failure cannot be taken for a success.
        ASSERT_TRUE(waitFor([&] { return browser.text(browser.find("#status")).rfind("Not sent", 0) == 0; }, 10s));
        audit("failed");
        EXPECT_TRUE(serious.empty()) << nlohmann::json(serious).dump(2);
    }
}
