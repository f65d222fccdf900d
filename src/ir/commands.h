#ifndef MIBBET_IR_COMMANDS_H
#define MIBBET_IR_COMMANDS_H

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The command codes that carry a name on the panel's buttons.
inline constexpr int kIrSleep = 0;
inline constexpr int kIrParty = 5;
inline constexpr int kIrSing = 6;
inline constexpr int kIrDance = 9;
inline constexpr int kIrName = 11;
inline constexpr int kIrSneeze = 14;

struct IrNamedCommand {
    std::string_view name;
    int code;
};

inline constexpr std::array<IrNamedCommand, 6> irNamedCommands = {{
    {"sleep", kIrSleep},
    {"party", kIrParty},
    {"sing", kIrSing},
    {"dance", kIrDance},
    {"name", kIrName},
    {"sneeze", kIrSneeze},
}};

// The button name of a code, or an empty view for a code without one.
constexpr std::string_view irCommandName(int code)
{
    for (const IrNamedCommand& command : irNamedCommands) {
        if (command.code == code)
            return command.name;
    }
    return {};
}

// The code of a button name in any letter case; none for any other word.
constexpr std::optional<int> irCommandByName(std::string_view word)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const IrNamedCommand& command : irNamedCommands) {
        if (command.name.size() != word.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i)
            same = lower(word[i]) == command.name[i];
        if (same)
            return command.code;
    }
    return std::nullopt;
}

// A command as any program takes it from a person or a client: a button
// name in any letter case, or a code from 0 to 15 in decimal digits; none
// for any other word. Blanks are part of the word: callers that allow them
// around it trim first.
std::optional<int> irCommandOfWord(std::string_view word);

// The button names as a sentence lists them, in the table's order:
// "sleep, party, sing, dance, name, sneeze".
std::string irCommandNamesText();

// How a code is named in a report: "dance (9)", or "code 3" without a name.
inline std::string irCommandLabel(int code)
{
    const std::string_view name = irCommandName(code);
    return name.empty() ? "code " + std::to_string(code) : std::string(name) + " (" + std::to_string(code) + ")";
}

#endif
