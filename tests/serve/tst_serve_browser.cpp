// The remote page in a real browser: Debian's headless Chromium opens it,
// taps Dance, and the frames arrive at the pseudo-terminal while the page
// says what happened.

#include "ir/frames.h"

#include "frame_bytes.h"

#include "capture.h"
#include "serve_process.h"
#include "virtual_serial.h"
#include "webdriver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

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
    ASSERT_FALSE(dance.empty() || sing.empty() || status.empty());
    // A screen reader reads what the buttons are and hears the status.
    EXPECT_EQ(browser.text(dance), "Dance");
    EXPECT_EQ(browser.attribute(status, "aria-live"), "polite");
    // Slower than the default, so that the page can be looked at mid-send.
    const std::string delay = browser.find("#delay");
    ASSERT_TRUE(browser.clear(delay));
    ASSERT_TRUE(browser.type(delay, "300"));
    ASSERT_TRUE(browser.click(dance));

    EXPECT_TRUE(waitFor([&] { return browser.text(status).rfind("Sending", 0) == 0; }, 3s)) << browser.text(status);
    EXPECT_FALSE(browser.isEnabled(sing)) << "a button took a tap during the send";
    EXPECT_EQ(browser.text(dance), "Dance (sending)");

    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent", 0) == 0; }, 15s)) << browser.text(status);
    // The delay typed on the page was used: twelve pauses of 300 ms.
    EXPECT_EQ(browser.text(status).substr(0, 26), "Sent Dance: 12 frames in 3") << browser.text(status);
    EXPECT_TRUE(browser.isEnabled(sing));
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({9}));

    const std::string png = browser.screenshot();
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (const char* keep = std::getenv("MIBBET_PAGE_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary) << png;
}

TEST(RemotePage, WithoutTheTokenInTheLinkItAsksOnceThenSends)
{
    VirtualSerial target;
    ASSERT_TRUE(target.isOpen());
    ScratchDir dir;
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
    ASSERT_TRUE(waitFor([&] { return !browser.isDisplayed(form); }, 5s));

    const std::string status = browser.find("#status");
    ASSERT_TRUE(browser.click(browser.find("#cmd-party")));
    ASSERT_TRUE(waitFor([&] { return browser.text(status).rfind("Sent", 0) == 0; }, 15s)) << browser.text(status);
    ASSERT_TRUE(target.waitForBytes(144, 2s));
    EXPECT_EQ(target.bytes(), transmissionBytes({5}));
}
