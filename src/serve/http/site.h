#ifndef MIBBET_SERVE_SITE_H
#define MIBBET_SERVE_SITE_H

#include "serve/http/api.h"

#include <string>

// What a browser loads without the token: the page, and the manifest and
// icons a phone needs to put it on its home screen.
bool isSitePath(const std::string& path);

// The file at a site path; page is the page's text.
ApiResponse siteFile(const std::string& path, const std::string& page);

#endif
