#ifndef MIBBET_TESTS_WEBDRIVER_H
#define MIBBET_TESTS_WEBDRIVER_H

#include "run_program.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Debian's headless Chromium driven through its WebDriver (chromedriver),
// as a person's browser would be: open a page, find, click and read its
// elements, take a screenshot.
class Browser {
public:
    // Starts chromedriver and a browser session with a phone-sized window.
    Browser();
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool isUp() const { return !session_.empty(); }
    const std::string& problem() const { return problem_; }

    bool open(const std::string& url);
    // The element's id for the other calls; empty when there is none.
    std::string find(const std::string& css);
    bool click(const std::string& element);
    bool clear(const std::string& element);
    bool type(const std::string& element, const std::string& text);
    std::string text(const std::string& element);
    bool isEnabled(const std::string& element);
    bool isDisplayed(const std::string& element);
    std::string attribute(const std::string& element, const std::string& name);
    // The page as a PNG file's bytes.
    std::string screenshot();
    // Runs script (a function body) in the page with args; what it returned.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    bool refresh();
    bool setWindowSize(int width, int height);
    std::string url();
    // Shows the page as in the dark or the light colour scheme.
    bool emulateColorScheme(bool dark);
    // The browser's console messages since the last call.
    std::vector<std::string> consoleMessages();

private:
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

    std::unique_ptr<StartedProgram> driver_;
    std::string base_;
    std::string session_;
    std::string problem_;
    std::string profile_;
};

#endif
