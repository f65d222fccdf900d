#ifndef MIBBET_TESTS_HTTP_CLIENT_H
#define MIBBET_TESTS_HTTP_CLIENT_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A small HTTP client for tests, over libcurl.
struct HttpReply {
    long status = 0; // 0 when no answer came
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

HttpReply httpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                      const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// POST of a JSON body, with the token when one is given.
HttpReply postJson(const std::string& url, const std::string& body, const std::string& token = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

#endif
