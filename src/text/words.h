#ifndef MIBBET_TEXT_WORDS_H
#define MIBBET_TEXT_WORDS_H

#include <string>
#include <string_view>

// ASCII letter case only: the words compared are names of commands,
// remotes, options and headers, never a person's text.
std::string upper(std::string_view text);
std::string lower(std::string_view text);
bool sameWithoutCase(std::string_view a, std::string_view b);

// text made printable between two marks: 'word' in a usage message,
// "word" where the infrared daemon's clients read it.
std::string quoted(std::string_view text, char mark = '\'');

// text without the blanks (spaces, tabs, CR, LF) around it.
std::string_view trimmed(std::string_view text);

#endif
