/*
 * Makes one blocking HTTP request per call with libcurl and gathers the answer in an HttpReply.
 * Each request has its own curl handle, and no connection or cookie carries over to the next.
 * While the transfer runs, curl hands the header lines and body pieces to two callbacks, which
 * fill the reply through the pointer set as their user data. A caller tells failure from success
 * by the status, which stays 0 unless the whole transfer succeeded.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

// May run several times for one answer, so it appends. Returning a number other than the bytes
// offered would make curl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* reply)
{
    static_cast<HttpReply*>(reply)->body.append(data, size * count);
    return size * count;
}

std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* reply)
{
    const std::string line(data, size * count);
    // The status line and the blank line that ends the head have no colon and are skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For "X-Empty: \r\n" nothing but blanks is left, find_last_not_of gives npos, and npos +
        // 1 wraps to 0, so the value becomes empty.
        value.erase(value.find_last_not_of("\r\n \t") + 1);
        // A header that comes twice keeps its last value.
        static_cast<HttpReply*>(reply)->headers[name] = value;
    }
    return size * count;
}

} // namespace

HttpReply httpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                      const std::string& body, std::chrono::milliseconds timeout)
{
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return reply;
    curl_slist* list = nullptr;
    for (const std::string& header : headers)
        list = curl_slist_append(list, header.c_str());
    // curl adds these on its own unless told not to; the tests decide.
    list = curl_slist_append(list, "Expect:");
    // A name with nothing after its colon tells curl to leave that header out.
    if (std::none_of(headers.begin(), headers.end(), [](const std::string& h) { return h.rfind("Content-Type", 0) == 0; }))
        list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without this curl would wait for the body that a HEAD answer announces but does not carry.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // A POST with an empty body still goes through here, so that it is sent with a length of 0.
    if (!body.empty() || method == "POST") {
        // curl keeps this pointer without copying, so body must stay unchanged until the transfer
        // ends. The explicit size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores any proxy set in the environment, so requests go straight to the server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle refers to the list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply postJson(const std::string& url, const std::string& body, const std::string& token,
                   std::chrono::milliseconds timeout)
{
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!token.empty())
        headers.push_back("Authorization: Bearer " + token);
    return httpRequest("POST", url, headers, body, timeout);
}
