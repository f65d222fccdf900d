#ifndef MIBBET_IR_COMMANDS_H
#define MIBBET_IR_COMMANDS_H

#include <array>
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

#endif
