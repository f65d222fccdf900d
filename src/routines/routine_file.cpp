/*
 * Finds, reads and checks a TOML file of routines and turns it into a RoutineBook in which no step
 * names another routine any more. loadRoutines() picks the file, readRoutineFile() takes in its
 * text within a size limit, and parseRoutines() does the rest in two passes: writtenRoutine()
 * checks the shape of each entry, then an Expander flattens them one by one. Faults found in the
 * second stage travel as a thrown Failure, which parseRoutines() catches and returns as a
 * RoutineFileError with file, line and column.
 */
#include "routines/routine_file.h"

#include "routines/key_parts.h"

#include "ir/commands.h"
#include "ir/defaults.h"
#include "text/printable.h"
#include "routines/step_words.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;

// A routine as the file writes it, before the routines it names are put in.
struct Written {
    std::optional<int> delayMs;
    // Points into the parsed document, which must outlive each Written and the Expander that reads
    // it.
    const toml::array* steps = nullptr;
    toml::source_position where;
};

// Thrown by the checks below and caught in parseRoutines(), which adds the file name they don't
// know.
struct Failure {
    toml::source_position where;
    std::string message;
};

// How deep routines may name routines that name routines: deep enough for
// any real file, shallow enough that a chain cannot take long to check.
constexpr std::size_t kMaxNesting = 32;

// Dotted parts of a key or table header that a file may hold; a routine
// needs two.
constexpr int kMostKeyParts = 8;

// Leaves out the names that only lead to the loop: for the path a, b, c and again b the text is "b
// -> c -> b".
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

// A chain too long to print whole: its first names and its last.
std::string nameOfChain(const std::vector<std::string>& path, const std::string& next)
{
    std::string text;
    // Up to five names in path are printed whole. With six, the fourth becomes dots: "a -> b -> c
    // -> ... -> e -> f -> " and then next.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i < 3 || i + 2 >= path.size())
            text += path[i] + " -> ";
        else if (i == 3)
            text += "... -> ";
    }
    return text + next;
}

std::string knownWordsText(const std::map<std::string, Written>& written)
{
    std::string names;
    std::size_t shown = 0;
    for (const auto& [name, routine] : written) {
        // The ninth name becomes dots, which keeps the message short for a file with many
        // routines.
        if (shown++ == 8) {
            names += ", ...";
            break;
        }
        names += (names.empty() ? "" : ", ") + name;
    }
    return "a command (" + irCommandNamesText() + " or a code from 0 to 15), \"pause D\" or "
           + (names.empty() ? std::string("a routine defined in this file") : "a routine defined in this file (" + names + ")");
}

// Puts each routine's steps in place of the routines it names, each routine
// once: what one expands to is kept for every other that names it. Depth
// first on a stack of its own, never deeper than kMaxNesting, so that no
// file can run the program's stack out.
class Expander {
public:
    explicit Expander(const std::map<std::string, Written>& written) : written_(written) {}

    // The steps of name, a Send step without a delay taking the caller's;
    // a Failure on the first fault met.
    const std::vector<RoutineStep>& expand(const std::string& name)
    {
        // Between calls stack_ and path_ are empty. A Failure leaves them as they were, so an
        // Expander is not to be used again after one.
        if (const auto done = done_.find(name); done != done_.end())
            return done->second;
        stack_.push_back(Frame{&name, &written_.at(name), 0, {}, {}, {}});
        path_.push_back(name);
        while (!stack_.empty()) {
            // This reference is good only until stack_ grows or shrinks, so nothing may touch
            // frame after finish() or the push_back below.
            Frame& frame = stack_.back();
            if (frame.next == frame.routine->steps->size()) {
                finish();
                continue;
            }
            // next moves on before the step is looked at: when a routine named here has been
            // expanded, this frame resumes at the step after it.
            const toml::node& node = *frame.routine->steps->get(frame.next++);
            if (const std::string* inner = step(frame, node)) {
                if (const auto done = done_.find(*inner); done != done_.end()) {
                    // Expanded before, for another: its own depth counts
                    // here too, whatever the order they were met in.
                    const std::vector<std::string>& below = chains_.at(*inner);
                    // below counts the named routine itself. With 30 frames on the stack, a
                    // routine whose chain is 2 long still fits; one of 3 makes 33 and is refused.
                    if (stack_.size() + below.size() > kMaxNesting) {
                        std::vector<std::string> chain = path_;
                        // The last name is held back because nameOfChain() takes it separately.
                        // below has at least one name, as finish() starts each chain with the
                        // routine's own.
                        chain.insert(chain.end(), below.begin(), below.end() - 1);
                        throw Failure{node.source().begin, "routines nest more than " + std::to_string(kMaxNesting)
                                                               + " deep: " + nameOfChain(chain, below.back())};
                    }
                    if (below.size() > frame.deepest.size())
                        frame.deepest = below;
                    append(frame, done->second, node.source().begin);
                } else {
                    // The new frame would be one more, so a full stack is already too deep.
                    if (stack_.size() >= kMaxNesting)
                        throw Failure{node.source().begin, "routines nest more than " + std::to_string(kMaxNesting)
                                                               + " deep: " + nameOfChain(path_, *inner)};
                    stack_.push_back(Frame{inner, &written_.at(*inner), 0, {}, node.source().begin, {}});
                    path_.push_back(*inner);
                }
            }
        }
        return done_.at(name);
    }

private:
    struct Frame {
        // Borrowed, like routine: a key of written_, or for the first frame the argument of
        // expand(), which has to last through the call.
        const std::string* name;
        const Written* routine;
        std::size_t next;               // the step to read next
        std::vector<RoutineStep> steps; // so far
        toml::source_position named;    // where the routine below named it
        std::vector<std::string> deepest; // the longest chain of routines it names
    };

    // One written step into frame's steps; the name of a routine still to
    // expand, if it is one.
    const std::string* step(Frame& frame, const toml::node& node)
    {
        const toml::source_position where = node.source().begin;
        if (const auto* code = node.as_integer()) {
            // Compared at full width before the cast to int, so a huge number in the file is
            // refused and not cut down to a valid code.
            const std::int64_t value = code->get();
            if (value < 0 || value >= 16)
                throw Failure{where, "expected a command code from 0 to 15"};
            append(frame, {RoutineStep{RoutineStep::Kind::Send, static_cast<int>(value), 1, std::nullopt, {}}}, where);
            return nullptr;
        }
        const auto* word = node.as_string();
        if (word == nullptr)
            throw Failure{where, "expected a step: a command, \"pause D\" or a routine's name"};
        const StepWord parsed = parseStepWord(word->get());
        if (const auto* bad = std::get_if<BadWord>(&parsed))
            throw Failure{where, "expected " + bad->expected + ", not \"" + printable(word->get()) + "\""};
        if (const auto* command = std::get_if<CommandWord>(&parsed)) {
            append(frame, {RoutineStep{RoutineStep::Kind::Send, command->code, command->times, std::nullopt, {}}}, where);
            return nullptr;
        }
        if (const auto* pause = std::get_if<PauseWord>(&parsed)) {
            append(frame, {RoutineStep{RoutineStep::Kind::Pause, 0, 1, std::nullopt, pause->length}}, where);
            return nullptr;
        }
        // The other kinds of word have returned or thrown by now. A command or pause is therefore
        // recognised before the file's routines are searched.
        const auto found = written_.find(std::get<RoutineWord>(parsed).name);
        if (found == written_.end())
            throw Failure{where, "expected " + knownWordsText(written_) + ", not \"" + printable(word->get()) + "\""};
        // path_ includes the routine being read, so one that names itself is caught as "a -> a".
        // Without this check a loop would run on to the nesting limit and be reported as depth.
        for (const std::string& outer : path_) {
            if (outer == found->first)
                throw Failure{where, "the routines name each other in a loop: " + nameOfCycle(path_, found->first)};
        }
        // The map's own key, not the parsed word, since the pointer is kept in a Frame after
        // parsed is gone.
        return &found->first;
    }

    void append(Frame& frame, const std::vector<RoutineStep>& steps, const toml::source_position& where)
    {
        // Checked at each level as the steps go in, so nested repetition can't multiply: a
        // finished routine has at most 100 steps, and 60 steps plus one of 50 stops here at 110.
        frame.steps.insert(frame.steps.end(), steps.begin(), steps.end());
        if (frame.steps.size() > static_cast<std::size_t>(kMaxRoutineSteps))
            throw Failure{where, "routine \"" + *frame.name + "\" has more than " + std::to_string(kMaxRoutineSteps)
                                     + " steps"};
    }

    // The routine on top is whole: its delay goes to the steps that have
    // none yet, and it takes its place in the routine that named it.
    void finish()
    {
        // Moved out before the pop, so that stack_.back() below is the routine that named this
        // one.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        path_.pop_back();
        for (RoutineStep& step : frame.steps) {
            // The innermost delay wins. A routine without one keeps its steps open in done_, and
            // each routine naming it fills in its own copy: named from one with delay 100 they get
            // 100 there, while another caller's delay applies elsewhere.
            if (step.kind == RoutineStep::Kind::Send && !step.delayMs)
                step.delayMs = frame.routine->delayMs;
        }
        // References into a std::map survive later insertions, so steps here and the results
        // expand() hands out stay valid as done_ grows.
        const std::vector<RoutineStep>& steps = done_.emplace(*frame.name, std::move(frame.steps)).first->second;
        std::vector<std::string> chain = {*frame.name};
        chain.insert(chain.end(), frame.deepest.begin(), frame.deepest.end());
        if (!stack_.empty()) {
            // Only the longest chain is kept, as the depth check needs no other. The copy has to
            // be made before chain is moved into chains_.
            if (chain.size() > stack_.back().deepest.size())
                stack_.back().deepest = chain;
            append(stack_.back(), steps, frame.named);
        }
        chains_.emplace(*frame.name, std::move(chain));
    }

    const std::map<std::string, Written>& written_;
    std::map<std::string, std::vector<RoutineStep>> done_;
    std::map<std::string, std::vector<std::string>> chains_; // each done one and its longest chain below
    std::vector<Frame> stack_;
    std::vector<std::string> path_;
};

// Accepts both forms, a bare array of steps or a table with "steps" and perhaps "delay". The steps
// themselves are not looked at until the Expander reads them.
Written writtenRoutine(const std::string& name, const toml::node& node)
{
    if (!isRoutineName(name))
        throw Failure{node.source().begin, "expected " + routineNameError(name) + ", not \"" + printable(name) + "\""};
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
                // An unknown key is an error, so a misspelt "delay" is reported and not silently
                // dropped.
                throw Failure{value.source().begin,
                              "expected \"delay\" or \"steps\", not \"" + printable(key.str()) + "\""};
            }
        }
        if (written.steps == nullptr)
            throw Failure{node.source().begin, "expected \"steps\" in routine \"" + name + "\""};
    } else {
        throw Failure{node.source().begin, "expected routine \"" + name + "\" as an array of steps or a table"};
    }
    // Keeps the lower bound of Routine::steps; as each step yields at least one, no expansion
    // comes out empty either.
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
    const std::string place = printable(file) + (line > 0 ? ":" + std::to_string(line) + ":" + std::to_string(column) : "");
    return place + ": " + message;
}

RoutineFileResult parseRoutines(const std::string& text, const std::string& file)
{
    // [routines.NAME] is the most a routine needs: refused far before the
    // parser could be run out of its stack.
    if (const std::optional<KeyPlace> deep = keyWithTooManyParts(text, kMostKeyParts))
        return RoutineFileError{file, deep->line, deep->column,
                                "expected a key or table header of at most " + std::to_string(kMostKeyParts)
                                    + " dotted parts, such as [routines.NAME]"};
    // Declared outside the try blocks because the Written entries point into it until the book is
    // finished.
    toml::table document;
    try {
        document = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        return at(file, error.source().begin, printable(error.description()));
    }
    try {
        // Filled completely before anything is expanded, so a routine may name one that stands
        // further down in the file. An empty document gives an empty book.
        std::map<std::string, Written> written;
        for (const auto& [key, value] : document) {
            if (key.str() != "routines")
                throw Failure{value.source().begin, "expected only the table [routines], not \"" + printable(key.str()) + "\""};
            const auto* routines = value.as_table();
            if (routines == nullptr)
                throw Failure{value.source().begin, "expected [routines] as a table"};
            for (const auto& [name, routine] : *routines)
                written.emplace(std::string(name.str()), writtenRoutine(std::string(name.str()), routine));
        }
        RoutineBook book;
        Expander expander(written);
        // Goes by name, not by place in the file, so with several faults the one reported need not
        // be the topmost.
        for (const auto& [name, routine] : written)
            book.emplace(name, Routine{name, expander.expand(name)});
        return book;
    } catch (const Failure& failure) {
        return at(file, failure.where, failure.message);
    }
}

RoutineFileResult readRoutineFile(const std::string& path)
{
    // Without blocking, so that a FIFO or a device in the file's place
    // cannot hang the program; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return RoutineFileError{path, 0, 0, errnoText(errno)};
    struct stat st;
    // Asks about the open descriptor, not the path, so what is checked is what gets read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return RoutineFileError{path, 0, 0, "not a regular file"};
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        close(fd);
        return RoutineFileError{path, 0, 0, "larger than 1 MiB"};
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close() may change errno.
            const int error = errno;
            close(fd);
            return RoutineFileError{path, 0, 0, errnoText(error)};
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileSize) { // it grew since
            close(fd);
            return RoutineFileError{path, 0, 0, "larger than 1 MiB"};
        }
    }
    close(fd);
    return parseRoutines(text, path);
}

std::vector<std::string> defaultRoutineFiles()
{
    std::string config;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME; with neither usable, only the
    // file under /etc remains.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        config = std::string(home) + "/.config";
    std::vector<std::string> files;
    if (!config.empty())
        files.push_back(config + "/mibbet/routines.toml");
    files.emplace_back("/etc/mibbet/routines.toml");
    return files;
}

std::optional<std::string> findRoutineFile(const std::optional<std::string>& named)
{
    // Returned without a look at the disk: a named file that is missing then fails in
    // readRoutineFile() and doesn't give way to a default one.
    if (named)
        return named;
    struct stat st;
    for (const std::string& candidate : defaultRoutineFiles()) {
        // Anything at that path ends the search, even a directory, which readRoutineFile() then
        // refuses; the next candidate is not tried.
        if (stat(candidate.c_str(), &st) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string noRoutineFileText()
{
    const std::vector<std::string> files = defaultRoutineFiles();
    std::string names;
    // Two candidates read "neither A nor B exists", a single one "A does not exist".
    for (std::size_t i = 0; i < files.size(); ++i)
        names += (i == 0 ? "" : " nor ") + printable(files[i]);
    return "no routine file: none named with --routines, and " + std::string(files.size() > 1 ? "neither " : "") + names
           + (files.size() > 1 ? " exists" : " does not exist");
}

RoutineFileResult loadRoutines(const std::optional<std::string>& named)
{
    const std::optional<std::string> file = findRoutineFile(named);
    // Having no file is no error here but an empty book; noRoutineFileText() has the words for it.
    if (!file)
        return RoutineBook{};
    return readRoutineFile(*file);
}
