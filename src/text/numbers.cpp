/*
 * Turns digits into an int, checking the characters before converting them.
 */
#include "text/numbers.h"

#include <cctype>
#include <charconv>
#include <limits>

std::optional<int> parseWholeNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // from_chars alone would take "-5" and read "12x" as 12; after this check only overflow can
    // fail.
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::numeric_limits<int>::max();
    return value;
}
