#include "routines/routine_file.h"

#include "ir/defaults.h"
#include "ir/failure_text.h"
#include "routines/step_words.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;

// A routine as the file writes it, before the routines it names are put in.
struct Written {
    std::optional<int> delayMs;
    const toml::array* steps = nullptr;
    toml::source_position where;
};

struct Failure {
    toml::source_position where;
    std::string message;
};

std::string nameOfCycle(const std::vector<std::string>& path, const std::string& again)
{
    std::string text;
    bool inCycle = false;
    for (const std::string& name : path) {
        inCycle = inCycle || name == again;
        if (inCycle)
            text += name + " -> ";
    }
    return text + again;
}

class Expander {
public:
    Expander(const std::map<std::string, Written>& written) : written_(written) {}

    // The steps of name with the delay it inherits; a Failure on the first
    // fault met.
    std::vector<RoutineStep> expand(const std::string& name, std::optional<int> inherited)
    {
        const Written& routine = written_.at(name);
        const std::optional<int> delay = routine.delayMs ? routine.delayMs : inherited;
        path_.push_back(name);
        std::vector<RoutineStep> steps;
        for (const toml::node& node : *routine.steps) {
            if (const auto* code = node.as_integer()) {
                const std::int64_t value = code->get();
                if (value < 0 || value >= 16)
                    throw Failure{node.source().begin, "expected a command code from 0 to 15"};
                steps.push_back(RoutineStep{RoutineStep::Kind::Send, static_cast<int>(value), 1, delay, {}});
                continue;
            }
            const auto* word = node.as_string();
            if (word == nullptr)
                throw Failure{node.source().begin, "expected a step: a command, \"pause D\" or a routine's name"};
            const StepWord step = parseStepWord(word->get());
            if (const auto* bad = std::get_if<BadWord>(&step))
                throw Failure{node.source().begin, "expected " + bad->expected + ", not \"" + irPrintable(word->get()) + "\""};
            if (const auto* command = std::get_if<CommandWord>(&step)) {
                steps.push_back(RoutineStep{RoutineStep::Kind::Send, command->code, command->times, delay, {}});
            } else if (const auto* pause = std::get_if<PauseWord>(&step)) {
                steps.push_back(RoutineStep{RoutineStep::Kind::Pause, 0, 1, std::nullopt, pause->length});
            } else {
                const std::string& inner = std::get<RoutineWord>(step).name;
                if (written_.count(inner) == 0)
                    throw Failure{node.source().begin, "expected a routine defined in this file, not \"" + inner + "\""};
                for (const std::string& outer : path_) {
                    if (outer == inner)
                        throw Failure{node.source().begin, "the routines name each other in a loop: " + nameOfCycle(path_, inner)};
                }
                const std::vector<RoutineStep> nested = expand(inner, delay);
                steps.insert(steps.end(), nested.begin(), nested.end());
            }
            if (steps.size() > static_cast<std::size_t>(kMaxRoutineSteps))
                throw Failure{node.source().begin, "routine \"" + path_.front() + "\" has more than "
                                                       + std::to_string(kMaxRoutineSteps) + " steps"};
        }
        path_.pop_back();
        return steps;
    }

private:
    const std::map<std::string, Written>& written_;
    std::vector<std::string> path_;
};

Written writtenRoutine(const std::string& name, const toml::node& node)
{
    if (!isRoutineName(name))
        throw Failure{node.source().begin, "expected " + routineNameError(name) + ", not \"" + irPrintable(name) + "\""};
    Written written;
    written.where = node.source().begin;
    if (const auto* steps = node.as_array()) {
        written.steps = steps;
    } else if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            if (key.str() == "steps") {
                written.steps = value.as_array();
                if (written.steps == nullptr)
                    throw Failure{value.source().begin, "expected the steps as an array"};
            } else if (key.str() == "delay") {
                const auto* delay = value.as_integer();
                if (delay == nullptr || !isIrDelayInRange(delay->get()))
                    throw Failure{value.source().begin, "expected a delay, a whole number of milliseconds from "
                                                            + std::to_string(kIrMinDelayMs) + " to "
                                                            + std::to_string(kIrMaxDelayMs)};
                written.delayMs = static_cast<int>(delay->get());
            } else {
                throw Failure{value.source().begin,
                              "expected \"delay\" or \"steps\", not \"" + irPrintable(key.str()) + "\""};
            }
        }
        if (written.steps == nullptr)
            throw Failure{node.source().begin, "expected \"steps\" in routine \"" + name + "\""};
    } else {
        throw Failure{node.source().begin, "expected routine \"" + name + "\" as an array of steps or a table"};
    }
    if (written.steps->empty())
        throw Failure{node.source().begin, "routine \"" + name + "\" has no steps"};
    return written;
}

RoutineFileError at(const std::string& file, const toml::source_position& where, std::string message)
{
    return RoutineFileError{file, static_cast<int>(where.line), static_cast<int>(where.column), std::move(message)};
}

} // namespace

std::string RoutineFileError::text() const
{
    const std::string place = irPrintable(file) + (line > 0 ? ":" + std::to_string(line) + ":" + std::to_string(column) : "");
    return place + ": " + message;
}

RoutineFileResult parseRoutines(const std::string& text, const std::string& file)
{
    toml::table document;
    try {
        document = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        return at(file, error.source().begin, irPrintable(error.description()));
    }
    try {
        std::map<std::string, Written> written;
        for (const auto& [key, value] : document) {
            if (key.str() != "routines")
                throw Failure{value.source().begin, "expected only the table [routines], not \"" + irPrintable(key.str()) + "\""};
            const auto* routines = value.as_table();
            if (routines == nullptr)
                throw Failure{value.source().begin, "expected [routines] as a table"};
            for (const auto& [name, routine] : *routines)
                written.emplace(std::string(name.str()), writtenRoutine(std::string(name.str()), routine));
        }
        RoutineBook book;
        Expander expander(written);
        for (const auto& [name, routine] : written) {
            Routine expanded{name, expander.expand(name, std::nullopt)};
            book.emplace(name, std::move(expanded));
        }
        return book;
    } catch (const Failure& failure) {
        return at(file, failure.where, failure.message);
    }
}

RoutineFileResult readRoutineFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    struct stat st;
    if (!in || stat(path.c_str(), &st) != 0)
        return RoutineFileError{path, 0, 0, irErrorText(errno)};
    if (!S_ISREG(st.st_mode))
        return RoutineFileError{path, 0, 0, "not a regular file"};
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize)
        return RoutineFileError{path, 0, 0, "larger than 1 MiB"};
    std::ostringstream text;
    text << in.rdbuf();
    return parseRoutines(text.str(), path);
}

std::optional<std::string> findRoutineFile(const std::optional<std::string>& named)
{
    if (named)
        return named;
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        config = std::string(home) + "/.config";
    struct stat st;
    for (const std::string& candidate : {config.empty() ? std::string() : config + "/mibbet/routines.toml",
                                         std::string("/etc/mibbet/routines.toml")}) {
        if (!candidate.empty() && stat(candidate.c_str(), &st) == 0)
            return candidate;
    }
    return std::nullopt;
}

RoutineFileResult loadRoutines(const std::optional<std::string>& named)
{
    const std::optional<std::string> file = findRoutineFile(named);
    if (!file)
        return RoutineBook{};
    return readRoutineFile(*file);
}
