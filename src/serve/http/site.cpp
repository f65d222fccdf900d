/*
 * Answers the fixed set of paths that make up the web page and its home-screen files. isSitePath()
 * decides by exact match whether a path belongs here, and siteFile() builds the response from the
 * caller's page text, a manifest made on the spot or an embedded icon.
 */
#include "serve/http/site.h"

#include "serve/http/embedded.h"

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kThemeColour = "#2a6fdb";

// Nothing from elsewhere: the page's own script and style inline, and its
// manifest and icons from this server.
constexpr const char* kPagePolicy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                    "connect-src 'self'; img-src 'self' data:; manifest-src 'self'; "
                                    "form-action 'none'; frame-ancestors 'none'";

std::string manifest()
{
    // The library turns a braced list of pairs that each begin with a string into an object, so
    // each icon becomes one; array() keeps the outer list an array.
    const nlohmann::json icons = nlohmann::json::array({
        {{"src", "/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"}},
        {{"src", "/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}},
    });
    return nlohmann::json{{"name", "Mibbet remote"},
                          {"short_name", "Mibbet"},
                          {"start_url", "/"},
                          {"scope", "/"},
                          {"display", "standalone"},
                          {"background_color", "#ffffff"},
                          {"theme_color", kThemeColour},
                          {"icons", icons}}
        .dump();
}

} // namespace

bool isSitePath(const std::string& path)
{
    return path == "/" || path == "/manifest.webmanifest" || path == "/icon-192.png" || path == "/icon-512.png"
           || path == "/apple-touch-icon.png";
}

ApiResponse siteFile(const std::string& path, const std::string& page)
{
    ApiResponse file;
    // Path must not be empty: the icon lookup drops its leading slash with substr(1), which throws
    // on an empty string. "/icon-192.png" is looked up as "icon-192.png".
    if (path == "/") {
        file.contentType = "text/html; charset=utf-8";
        file.body = page;
        file.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    } else if (path == "/manifest.webmanifest") {
        file.contentType = "application/manifest+json";
        file.body = manifest();
    } else if (const std::optional<std::string_view> icon = embeddedFile(path.substr(1))) {
        // Whatever embedded name is found goes out as PNG, so an embedded file of another type
        // needs a branch of its own before this one.
        file.contentType = "image/png";
        file.body = std::string(*icon);
    } else {
        file = apiError(404, "no such page");
    }
    return file;
}
