#ifndef MIBBET_ROUTINES_ROUTINE_FILE_H
#define MIBBET_ROUTINES_ROUTINE_FILE_H

#include "routines/routine.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

// Routine files: TOML, read whole and checked whole, so that one bad
// routine makes the file bad (as with any configuration file).

struct RoutineFileError {
    std::string file;
    int line = 0; // 0 when the error has no place (the file cannot be read)
    int column = 0;
    std::string message;

    // "FILE:LINE:COLUMN: message", or "FILE: message".
    std::string text() const;
};

using RoutineFileResult = std::variant<RoutineBook, RoutineFileError>;

// The routines in the TOML text, which came from file (for the messages).
RoutineFileResult parseRoutines(const std::string& text, const std::string& file);

// The routines in the file at path.
RoutineFileResult readRoutineFile(const std::string& path);

// Where the routines are: the file named (even if it cannot be read), else
// $XDG_CONFIG_HOME/mibbet/routines.toml (~/.config when unset), else
// /etc/mibbet/routines.toml; none when neither of the last two exists.
std::optional<std::string> findRoutineFile(const std::optional<std::string>& named);

// The places looked in when no file is named, in order.
std::vector<std::string> defaultRoutineFiles();

// "no routine file: none named with --routines, and neither A nor B exists",
// with the places as they are on this machine.
std::string noRoutineFileText();

// The routines a program starts with: none when there is no file, the file's
// when it is good, the error otherwise.
RoutineFileResult loadRoutines(const std::optional<std::string>& named);

#endif
