/*
 * Turns a typed word into a command code, trying button names before decimal numbers, and lists
 * the names from the same table that the lookup uses.
 */
#include "ir/commands.h"

#include "ir/frames.h"
#include "text/numbers.h"

std::optional<int> irCommandOfWord(std::string_view word)
{
    if (const std::optional<int> named = irCommandByName(word))
        return named;
    const std::optional<int> code = parseWholeNumber(word);
    if (code && isIrCommandCode(*code))
        return code;
    return std::nullopt;
}

std::string irCommandNamesText()
{
    std::string names;
    for (const IrNamedCommand& command : irNamedCommands)
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}
