#include "cmdline/options.h"

#include "ir/defaults.h"
#include "text/printable.h"

#include <string_view>
#include <vector>

namespace {

bool isShortOption(int c, const option* table)
{
    if (c <= 0)
        return false;
    for (const option* o = table; o->name != nullptr; ++o) {
        if (o->val == c)
            return true;
    }
    return false;
}

// The long options a written name stands for: the one it names exactly,
// or every one it abbreviates.
std::vector<const option*> matchingLongOptions(std::string_view name, const option* table)
{
    std::vector<const option*> matches;
    for (const option* o = table; o->name != nullptr; ++o) {
        const std::string_view full = o->name;
        if (full == name)
            return {o};
        if (full.substr(0, name.size()) == name)
            matches.push_back(o);
    }
    return matches;
}

} // namespace

std::string refusedOptionText(char* const argv[], int result, const option* table)
{
    const std::string_view word = optind > 0 ? argv[optind - 1] : "";
    const bool longWord = word.size() > 2 && word.substr(0, 2) == "--";

    if (result == ':') {
        // A long option passes over its word; a short one may end a cluster.
        if (longWord)
            return "option " + quoted(word.substr(0, word.find('='))) + " needs a value";
        return "option '-" + std::string(1, static_cast<char>(optopt)) + "' needs a value";
    }

    // A short option that getopt knows cannot be refused by itself: a known
    // optopt means its long form was given a value, 0 means a long option
    // that is unknown or ambiguous. Anything else is an unknown short one.
    if ((optopt == 0 || isShortOption(optopt, table)) && longWord) {
        const std::string_view name = word.substr(2, word.find('=') - 2);
        const std::vector<const option*> matches = matchingLongOptions(name, table);
        if (matches.size() > 1) {
            std::string text = "option " + quoted(word.substr(0, word.find('='))) + " is ambiguous; possibilities:";
            for (const option* o : matches)
                text += std::string(" '--") + o->name + "'";
            return text;
        }
        if (matches.size() == 1 && matches.front()->has_arg == no_argument)
            return std::string("option '--") + matches.front()->name + "' doesn't allow an argument";
        return "unknown option " + quoted(word.substr(0, word.find('=')));
    }
    return "unknown option '-" + printable(std::string(1, static_cast<char>(optopt))) + "'";
}

std::string delayErrorText(const char* typed)
{
    return "delay " + quoted(typed) + " is not a whole number of milliseconds from " + irDelayRangeText();
}
