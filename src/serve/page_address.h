#ifndef MIBBET_SERVE_PAGE_ADDRESS_H
#define MIBBET_SERVE_PAGE_ADDRESS_H

#include <optional>
#include <string>

// What the server prints once it listens: the address of its page. On a
// terminal the token rides in the link's fragment (percent-encoded where
// it is no plain URL character), which no request carries. Elsewhere (a
// log, the journal) the token stays out and the line names its file.
struct PageAddress {
    std::string host; // as given to --listen; a wildcard address stands for the machine's name
    int port = 0;
    std::optional<std::string> token;
    std::string tokenFile;
    bool terminal = false;
};

std::string pageAddressText(const PageAddress& address);

// text with every byte outside A-Z a-z 0-9 - . _ ~ + / = as %XX.
std::string percentEncoded(const std::string& text);

#endif
