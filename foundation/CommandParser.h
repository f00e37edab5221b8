#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CVars.h"

namespace mw {

// Fills a registry from "name value" token pairs. A name may carry leading dashes
// (-Name, --Name and Name are the same); names are case-insensitive. Vectors are written
// with a lower-case 'x' between the components (1920x1080), a bool is true when its text
// contains "true" and false when it is "false", and a string value may be quoted over
// several tokens ("a b c"). Locked variables are never changed.
//
// Bad input never stops the parse: an unknown name, a value that does not parse, a vector
// with the wrong number of components, a missing value or an unterminated quoted string
// each give one log line, and the variable keeps its value.
class CommandParser {
public:
    using Tokens = std::vector<std::string>;

    // Always returns true.
    static bool parse(const Tokens& tokens, CVars& registry);

    // Reads a plain or quoted string starting at tokens[index]. Returns the number of tokens
    // used, or 0 when there is no token or the quote is never closed.
    static uint64_t parseString(std::string& out, const Tokens& tokens, uint64_t index);
};

// Config-file form: the words of all lines form one token list; a word that begins with
// "//" or '#' ends its line. A file that cannot be opened is skipped. Always returns true.
bool configParser(const char* path, CVars& registry);
// Command-line form: argv[1] .. argv[argc - 1]. Always returns true.
bool configParser(uint64_t argc, const char** argv, CVars& registry);
// Token-list form. Always returns true.
bool configParser(const std::vector<std::string>& tokens, CVars& registry);

// Expands the storage markers "${EXTERNAL_PATH}", "${ASSETS_PATH}" and "${INTERNAL_PATH}":
// the text becomes the storage path of what follows the marker; anything before it is dropped.
void expandVariables(std::string& text);

} // namespace mw
