#include "routines/key_parts.h"

namespace {

KeyPlace placeOf(std::string_view text, std::size_t at)
{
    KeyPlace place{1, 1};
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return place;
}

// Past the string that starts at i (a quoted part of a key among them):
// the index of its last character.
std::size_t endOfString(std::string_view text, std::size_t i)
{
    const char quote = text[i];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    if (text.substr(i, 3) == triple) {
        const std::size_t end = text.find(triple, i + 3);
        return end == std::string_view::npos ? text.size() : end + 2;
    }
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (quote == '"' && text[j] == '\\')
            ++j;
        else if (text[j] == quote || text[j] == '\n')
            return j;
    }
    return text.size();
}

} // namespace

std::optional<KeyPlace> keyWithTooManyParts(std::string_view text, int maxParts)
{
    // Outside strings and comments, a key or header is a run of text up to
    // one of the characters that end it; its dots outside quotes part it.
    // Values run the same way (a float has one dot), so a run of many dots
    // is refused wherever it stands: no routine needs one.
    bool inRun = false;
    std::size_t runStart = 0;
    int dots = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',') {
            inRun = false;
            continue;
        }
        if (c == '#') {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end - 1;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        if (!inRun) {
            inRun = true;
            runStart = i;
            dots = 0;
        }
        if (c == '"' || c == '\'') {
            i = endOfString(text, i);
            continue;
        }
        if (c == '.' && ++dots >= maxParts)
            return placeOf(text, runStart);
    }
    return std::nullopt;
}
