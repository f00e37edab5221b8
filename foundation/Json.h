#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// JSON text for files that other programs read (reports, parameter sets, light export,
// support file): a compact writer with a fixed layout, and non-throwing read helpers over
// nlohmann-json values.
namespace mwCommon {

// Objects iterate their keys in ascending byte order; do not use ordered_json here.
using Json = nlohmann::json;
using JsonObject = Json::object_t;
using JsonArray = Json::array_t;

// Compact text: objects "{"key": value, ...}" with keys in ascending byte order, arrays
// "[a, b]", ", " between members and ": " after keys, no other white space. Integers are
// written as decimal integers, floating-point numbers with "%.17g" ("null" when not
// finite), so a value keeps the kind it was built with (2 stays "2", 2.0 is written "2"
// too, 0.98f is "0.98000001907348633"). Strings escape '\\', '"', \b \f \n \r \t, other
// bytes below 0x20 as \u00xx and U+2028/U+2029 as \u2028/\u2029; other well-formed UTF-8 is
// copied unchanged, and each ill-formed sequence (its longest well-formed start, at least one byte)
// becomes U+FFFD, so the text is always UTF-8.
std::string dumpJson(const Json& value);
void dumpJson(const Json& value, std::string& out);
// The quoted, escaped form of one string.
void dumpJsonString(const std::string& text, std::string& out);

// Parses text; returns a discarded value (is_discarded()) when the text is not JSON.
Json parseJson(const std::string& text);

// Typed reads that never throw. A value of another kind gives the default: 0, 0.0, false,
// "", or a null value for a missing member or element.
int jsonInt(const Json& value);       // numbers truncated toward zero, clamped to int
double jsonNumber(const Json& value); // any number as double
bool jsonBool(const Json& value);
std::string jsonString(const Json& value);
const Json& jsonMember(const Json& object, const std::string& key);
const Json& jsonElement(const Json& array, size_t index);

} // namespace mwCommon
