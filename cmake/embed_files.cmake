# Writes OUTPUT, a C++ source that holds each file of INPUTS (a list) as a
# byte string, found by its file name through embeddedFile(). Run with
#   cmake -DOUTPUT=... -DINPUTS=a;b -P embed_files.cmake
set(entries "")
foreach(input IN LISTS INPUTS)
    file(READ "${input}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    get_filename_component(name "${input}" NAME)
    file(SIZE "${input}" size)
    string(APPEND entries "    {\"${name}\", std::string_view(\"${escaped}\", ${size})},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made at build time from the files it holds.
#include \"serve/http/embedded.h\"

#include <array>
#include <utility>

std::optional<std::string_view> embeddedFile(std::string_view name)
{
    static constexpr std::pair<std::string_view, std::string_view> files[] = {
${entries}    };
    for (const auto& [fileName, bytes] : files) {
        if (fileName == name)
            return bytes;
    }
    return std::nullopt;
}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
