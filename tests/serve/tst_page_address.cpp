// The lines the server prints once it listens.

#include "serve/page_address.h"

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

// The last field of PageAddress decides how the token is shown: true puts it in the link, false
// leaves it out.
TEST(PageAddress, OnATerminalTheTokenRidesInTheFragmentPercentEncoded)
{
    // The token mixes both kinds of character: %, &, # and the space become %25, %26, %23 and %20,
    // while +, / and = stay as they are.
    PageAddress address{"127.0.0.1", 8470, std::string("abc%zz&x#y z+/=Q"), "/etc/mibbet/token", true};
    EXPECT_EQ(pageLinks(address, {}, "box"), Lines{"http://127.0.0.1:8470/#token=abc%25zz%26x%23y%20z+/=Q"});
}

TEST(PageAddress, ElsewhereTheTokenStaysOutAndItsFileIsNamed)
{
    PageAddress address{"127.0.0.1", 8470, std::string("secret-token-0123"), "/etc/mibbet/token", false};
    const Lines lines = pageLinks(address, {}, "box");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "http://127.0.0.1:8470/ (add #token= and the token in /etc/mibbet/token to open it)");
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

TEST(PageAddress, WithoutATokenItIsTheAddressAlone)
{
    // The IPv6 host already has its brackets, and port 80 is written out.
    EXPECT_EQ(pageLinks(PageAddress{"[::1]", 80, std::nullopt, "", true}, {}, "box"), Lines{"http://[::1]:80/"});
}

TEST(PageAddress, WildcardIsEveryAddressOfItsFamilyIpv4FirstThenTheName)
{
    // IPv6 stands first here, so the expected order shows the sorting; within IPv4 the given order
    // is kept. The IPv6 wildcard lists the IPv4 addresses too.
    const Lines addresses = {"[2001:db8::7]", "192.168.1.20", "10.0.0.5"};
    PageAddress any4{"0.0.0.0", 8472, std::string("t0ken-0123456789ab"), "", true};
    EXPECT_EQ(pageLinks(any4, addresses, "box"),
              (Lines{"http://192.168.1.20:8472/#token=t0ken-0123456789ab", "http://10.0.0.5:8472/#token=t0ken-0123456789ab",
                     "http://box:8472/#token=t0ken-0123456789ab"}));
    PageAddress any6{"[::]", 8472, std::nullopt, "", true};
    EXPECT_EQ(pageLinks(any6, addresses, "box"),
              (Lines{"http://192.168.1.20:8472/", "http://10.0.0.5:8472/", "http://[2001:db8::7]:8472/", "http://box:8472/"}));
    // With no addresses, only the link with the name is left.
    EXPECT_EQ(pageLinks(any4, {}, "box").size(), 1u);
}
