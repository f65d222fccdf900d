/*
 * Changes case, compares, quotes and trims words; case is mapped by ASCII ranges, so the locale
 * has no say and UTF-8 bytes above 0x7F pass unchanged.
 */
#include "text/words.h"

#include "text/printable.h"

#include <algorithm>

namespace {

char lowerChar(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperChar(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upperChar);
    return out;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerChar);
    return out;
}

bool sameWithoutCase(std::string_view a, std::string_view b)
{
    // The sizes come first because this form of std::equal reads as many characters from b as a
    // holds.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

std::string quoted(std::string_view text, char mark)
{
    return mark + printable(text) + mark;
}

// The result points into the caller's characters, so it must not outlive them; blanks alone give
// an empty view.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}
