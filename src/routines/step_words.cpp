/*
 * Turns the text of one routine step into a command, a pause, a routine's name or a description of
 * what was expected. parseStepWord evens out the blanks, then tries the pause, the repeat, the
 * plain command and last the routine name. isRoutineName refuses the words that those earlier
 * readings take, and routineNameError explains such a refusal.
 */
#include "routines/step_words.h"

#include "text/numbers.h"
#include "ir/commands.h"
#include "ir/frames.h"
#include "routines/routine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// A decimal number with the unit ms or s: "500ms", "2s", "1.5 s".
std::optional<std::chrono::microseconds> parsePause(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::size_t digits = 0;
    bool point = false;
    // The cast matters because isdigit is undefined for a negative char. A second point ends the
    // number, so "1.2.3s" leaves ".3s" as its unit and is refused.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || (text[digits] == '.' && !point))) {
        point = point || text[digits] == '.';
        ++digits;
    }
    // The digits == 0 test comes first so that neither index is reached with empty text. ".5s" and
    // "2.s" are refused here.
    if (digits == 0 || text[0] == '.' || text[digits - 1] == '.')
        return std::nullopt;
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && unit.front() == ' ')
        unit.remove_prefix(1);
    double scale;
    if (unit == "ms")
        scale = 1000.0;
    else if (unit == "s")
        scale = 1e6;
    else
        return std::nullopt;
    // "1.5 s" gives 1.5 * 1000000 = 1500000 microseconds. The copy gives strtod the terminating
    // NUL that a view lacks.
    const double value = std::strtod(std::string(text.substr(0, digits)).c_str(), nullptr) * scale;
    // Checked before llround, whose result is unspecified when it does not fit. The real limits on
    // a pause are parseStepWord's.
    if (!std::isfinite(value) || value > 1e12)
        return std::nullopt;
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(value)));
}

// The word with blanks as one: none before or after, one between parts, so
// that "dance  x2" reads as "dance x2".
std::string tidied(std::string_view word)
{
    std::string out;
    bool blank = false;
    for (const char c : word) {
        if (c == ' ' || c == '\t') {
            // Only remembered here and written before the next character, so blanks at the end
            // vanish.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

} // namespace

StepWord parseStepWord(std::string_view written)
{
    const std::string tidy = tidied(written);
    const std::string_view word = tidy;
    if (word.substr(0, 6) == "pause ") {
        const std::optional<std::chrono::microseconds> length = parsePause(word.substr(6));
        if (!length)
            return BadWord{"a pause as a decimal number and ms or s, such as \"pause 500ms\" or \"pause 2s\""};
        if (*length < kMinPause || *length > kMaxPause)
            return BadWord{"a pause from 1 ms to 10 min"};
        return PauseWord{*length};
    }
    if (word == "pause")
        return BadWord{"a pause with its length, such as \"pause 2s\""};
    std::string_view name = word;
    int times = 1;
    // The last " x" counts: "sing x2" splits into "sing" and 2, while "sing x2 x3" leaves "sing
    // x2", which is no command.
    if (const std::size_t blank = word.rfind(" x"); blank != std::string_view::npos) {
        const std::optional<int> count = parseWholeNumber(word.substr(blank + 2));
        if (!count || *count < 1 || *count > kMaxRepeats)
            return BadWord{"a repeat from x1 to x20 after the command"};
        name = word.substr(0, blank);
        times = *count;
        if (!irCommandOfWord(name))
            return BadWord{"a command (a name or a code from 0 to 15) before the repeat; a routine is not repeated"};
    }
    if (const std::optional<int> code = irCommandOfWord(name))
        return CommandWord{*code, times};
    if (isRoutineName(name))
        return RoutineWord{std::string(name)};
    return BadWord{"a command (" + irCommandNamesText() + " or a code from 0 to 15), \"pause D\" or a routine's name"};
}

bool isRoutineName(std::string_view name)
{
    // The empty test must stay first, since front() needs a character.
    if (name.empty() || name.front() == '-' || name == "pause" || irCommandOfWord(name) || parseWholeNumber(name))
        return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

std::string routineNameError(std::string_view name)
{
    if (irCommandOfWord(name) || parseWholeNumber(name) || name == "pause")
        return "a routine's name that is not a command, a number or \"pause\"";
    return "a routine's name of lower-case letters, digits and '-', not starting with '-'";
}
