#ifndef MIBBET_SERVE_PAGE_ADDRESS_H
#define MIBBET_SERVE_PAGE_ADDRESS_H

#include <optional>
#include <string>
#include <vector>

// What the server prints once it listens: the address of its page, one
// line per address it can be reached on. On a terminal the token rides in
// the link's fragment (percent-encoded where it is no plain URL character),
// which no request carries. Elsewhere (a log, the journal) the token stays
// out and the line names its file.
struct PageAddress {
    std::string host; // as given to --listen
    int port = 0;
    std::optional<std::string> token;
    std::string tokenFile;
    bool terminal = false;
};

// The lines to print. A wildcard host stands for every address in
// machineAddresses of its family (IPv6 in brackets), IPv4 first, and then
// hostName; with no such address, for hostName alone.
std::vector<std::string> pageLinks(const PageAddress& address, const std::vector<std::string>& machineAddresses,
                                   const std::string& hostName);

// The page's address without its token, as a phone on the network opens
// it: the first of the links; none when the server listens on loopback only.
std::optional<std::string> pageForPhones(const PageAddress& address, const std::vector<std::string>& machineAddresses,
                                         const std::string& hostName);

// This machine's addresses other than loopback and link-local: IPv4 ones
// as 192.0.2.7, IPv6 ones as [2001:db8::7].
std::vector<std::string> machineAddresses();

// This machine's name, or "localhost" when it has none.
std::string machineName();

// text with every byte outside A-Z a-z 0-9 - . _ ~ + / = as %XX.
std::string percentEncoded(const std::string& text);

#endif
