#ifndef MIBBET_TEXT_NUMBERS_H
#define MIBBET_TEXT_NUMBERS_H

#include <optional>
#include <string_view>

// A whole decimal number as the programs take it from their command lines:
// digits only, no sign, blanks or trailing text. Numbers too large for an
// int come back as INT_MAX, which every range check rejects.
std::optional<int> parseWholeNumber(std::string_view text);

// The most seconds a program takes for a wait or a timeout: the most whose
// milliseconds still fit an int.
inline constexpr int kMaxSeconds = 2147483;

#endif
