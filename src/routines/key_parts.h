#ifndef MIBBET_ROUTINES_KEY_PARTS_H
#define MIBBET_ROUTINES_KEY_PARTS_H

#include <optional>
#include <string_view>

// Where a TOML text holds a key or a table header of more than maxParts
// dotted parts ([a.b.c] is three), found before any parser sees it: a
// parser that follows each part down a level of its own can be run out of
// stack by a short file of many dots. Line and column count from 1.
struct KeyPlace {
    int line = 0;
    int column = 0;
};

std::optional<KeyPlace> keyWithTooManyParts(std::string_view text, int maxParts);

#endif
