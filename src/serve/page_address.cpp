/*
 * Builds the links under which the server's page can be opened. machineAddresses() and
 * machineName() ask the system, and their answers are handed to pageLinks() and pageForPhones() as
 * arguments, so these two depend on their input alone. Both end in link(), which decides whether
 * the token is shown, pointed to or absent.
 */
#include "serve/page_address.h"

#include "text/printable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// Relies on IPv6 hosts being written in brackets, as machineAddresses() does; a bare one would
// pass for IPv4.
bool isIpv6(const std::string& host)
{
    return !host.empty() && host.front() == '[';
}

// The port follows the host directly, which is why an IPv6 host must come with its brackets.
std::string link(const PageAddress& address, const std::string& host)
{
    std::string text = "http://" + host + ":" + std::to_string(address.port) + "/";
    if (!address.token)
        return text;
    if (address.terminal)
        return text + "#token=" + percentEncoded(*address.token);
    return text + " (add #token= and the token in " + printable(address.tokenFile) + " to open it)";
}

} // namespace

std::string percentEncoded(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // isalnum() is undefined for negative values, which a plain char above 127 may be. The
        // byte 0xE9 becomes %E9, a space %20.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-._~+/=").find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Room for the percent sign, two hex digits and the closing null.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::vector<std::string> pageLinks(const PageAddress& address, const std::vector<std::string>& machineAddresses,
                                   const std::string& hostName)
{
    const bool any4 = address.host == "0.0.0.0";
    const bool any6 = address.host == "[::]";
    if (!any4 && !any6)
        return {link(address, address.host)};
    // Phones seldom resolve a bare host name: the addresses come first.
    std::vector<std::string> hosts;
    for (const bool v6 : {false, true}) {
        for (const std::string& host : machineAddresses) {
            if (isIpv6(host) == v6 && (v6 ? any6 : true))
                hosts.push_back(host);
        }
    }
    // Added unconditionally, so a wildcard host yields a line even when no address was found.
    hosts.push_back(hostName);
    std::vector<std::string> lines;
    for (const std::string& host : hosts)
        lines.push_back(link(address, host));
    return lines;
}

std::optional<std::string> pageForPhones(const PageAddress& address, const std::vector<std::string>& machineAddresses,
                                         const std::string& hostName)
{
    const std::string& host = address.host;
    // rfind() from position 0 can match only at the start, so this tests for the prefix.
    const bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
    if (loopback)
        return std::nullopt;
    // Works on a copy with the token removed, so link() returns the bare address whether or not
    // there is a terminal.
    PageAddress plain = address;
    plain.token.reset();
    plain.tokenFile.clear();
    const std::vector<std::string> links = pageLinks(plain, machineAddresses, hostName);
    if (links.empty())
        return std::nullopt;
    return links.front();
}

std::vector<std::string> machineAddresses()
{
    // Stays empty when the interfaces cannot be read; pageLinks() then falls back on the host
    // name.
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                found.emplace_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // A link-local address needs its interface named: no use in a link.
            if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)
                && inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr)
                found.push_back("[" + std::string(text) + "]");
        }
    }
    // The list is released once, after the loop; found holds its own strings and does not point
    // into it.
    freeifaddrs(list);
    // An address on two interfaces is one link.
    std::vector<std::string> unique;
    // Keeps the first of equal addresses and the system's order, which decides the link
    // pageForPhones() picks.
    for (const std::string& address : found) {
        if (std::find(unique.begin(), unique.end(), address) == unique.end())
            unique.push_back(address);
    }
    return unique;
}

std::string machineName()
{
    // Zeroed, and gethostname() is given one byte less, so the name ends in a null even if it was
    // cut short.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
}
