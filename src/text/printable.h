#ifndef MIBBET_TEXT_PRINTABLE_H
#define MIBBET_TEXT_PRINTABLE_H

#include <string>
#include <string_view>

// text with control characters and bytes that are not UTF-8 shown as \xHH
// (and backslashes doubled), so that a typed path or a client's word cannot
// drive the terminal it is printed on, and the result is always valid UTF-8
// (a JSON answer or a log line can carry it).
std::string printable(std::string_view text);

// The system's words for errno error (strerror), safe to call from several
// threads at once.
std::string errnoText(int error);

#endif
