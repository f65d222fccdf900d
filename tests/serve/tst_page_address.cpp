// The line the server prints once it listens.

#include "serve/page_address.h"

#include <gtest/gtest.h>

TEST(PageAddress, OnATerminalTheTokenRidesInTheFragmentPercentEncoded)
{
    PageAddress address{"127.0.0.1", 8470, std::string("abc%zz&x#y z+/=Q"), "/etc/mibbet/token", true};
    EXPECT_EQ(pageAddressText(address), "http://127.0.0.1:8470/#token=abc%25zz%26x%23y%20z+/=Q");
}

TEST(PageAddress, ElsewhereTheTokenStaysOutAndItsFileIsNamed)
{
    PageAddress address{"127.0.0.1", 8470, std::string("secret-token-0123"), "/etc/mibbet/token", false};
    const std::string text = pageAddressText(address);
    EXPECT_EQ(text, "http://127.0.0.1:8470/ (add #token= and the token in /etc/mibbet/token to open it)");
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(PageAddress, WithoutATokenItIsTheAddressAlone)
{
    EXPECT_EQ(pageAddressText(PageAddress{"[::1]", 80, std::nullopt, "", true}), "http://[::1]:80/");
}
