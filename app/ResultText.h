#pragma once

#include <string>

#include "foundation/Json.h"

namespace misc {

// The value's compact JSON text indented by makeReadable: the text of reports and of the
// texture-compression support file.
std::string toString(const mwCommon::Json& value);

// Indents compact JSON text. Outside strings: after '[' or '{' a newline and depth + 1 pairs
// of tab and space; before ']' or '}' a newline and (depth - 1) tabs; after ',' a newline and
// depth tabs; every other character is copied. Strings (opened by '"' or '\'') are copied
// unchanged up to the matching quote, a backslash together with the character after it.
// No newline at the end.
std::string makeReadable(const std::string& text);

} // namespace misc
