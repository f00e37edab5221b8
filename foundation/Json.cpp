/*
 * Writes Json values as text and reads them back through accessors that fall back to a default.
 * dumpJson walks a value recursively and appends to one string, sending both string values and
 * object keys through dumpJsonString, which escapes them and replaces ill-formed UTF-8. The
 * accessors answer a wrong type or a missing entry with zero, false, an empty string or one shared
 * null value, so lookups can be chained without checks in between.
 */
#include "foundation/Json.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace mwCommon {

namespace {

// The static gives the null value a lasting address, so jsonMember and jsonElement can return a
// reference to it.
const Json& nullJson() {
    static const Json value;
    return value;
}

void appendDouble(double number, std::string& out) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Seventeen significant digits are enough to read the same double back, so 0.1 is written as
    // 0.10000000000000001. A whole number such as 2.0 comes out as 2, without a decimal point.
    std::snprintf(buffer, sizeof(buffer), "%.17g", number);
    out += buffer;
}

} // namespace

namespace {

// The bytes a well-formed UTF-8 sequence may have after its lead byte: the range of the second byte
// (which rules out overlong forms, surrogates and code points past U+10FFFF) and how many follow.
struct Utf8Lead {
    size_t length = 0; // 0: not a lead byte
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xbf;
};

// Bytes c0, c1 and f5 upwards can start no valid sequence and give length 0, as do continuation
// bytes and ASCII. After e0 and f0 the raised lower bound excludes overlong forms; after ed the
// lowered upper bound excludes surrogates, and after f4 code points past U+10FFFF.
Utf8Lead utf8Lead(unsigned char c) {
    if (c >= 0xc2 && c <= 0xdf) {
        return {2, 0x80, 0xbf};
    }
    if (c >= 0xe0 && c <= 0xef) {
        return {3, static_cast<unsigned char>(c == 0xe0 ? 0xa0 : 0x80), static_cast<unsigned char>(c == 0xed ? 0x9f : 0xbf)};
    }
    if (c >= 0xf0 && c <= 0xf4) {
        return {4, static_cast<unsigned char>(c == 0xf0 ? 0x90 : 0x80), static_cast<unsigned char>(c == 0xf4 ? 0x8f : 0xbf)};
    }
    return {};
}

// How many bytes of the sequence starting at `at` are well-formed: the lead byte and the continuation
// bytes that fit it, at least 1.
size_t wellFormedPrefix(const std::string& text, size_t at) {
    const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(text[at]));
    size_t n = 1;
    while (lead.length != 0 && n < lead.length && at + n < text.size()) {
        const unsigned char next = static_cast<unsigned char>(text[at + n]);
        // Only the second byte has a range that depends on the lead. For e2 82 41 the result is 2:
        // 82 fits, 41 does not and is left to be read as a character of its own.
        const unsigned char low = n == 1 ? lead.secondLow : 0x80;
        const unsigned char high = n == 1 ? lead.secondHigh : 0xbf;
        if (next < low || next > high) {
            break;
        }
        ++n;
    }
    return n;
}

// Length of the well-formed UTF-8 sequence of more than one byte at text[at]; 0 when there is none.
size_t utf8SequenceLength(const std::string& text, size_t at) {
    const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(text[at]));
    // A sequence cut off by the end of the text, such as a final e2 82, has a prefix of 2 instead
    // of 3 and so counts as none.
    return lead.length != 0 && wellFormedPrefix(text, at) == lead.length ? lead.length : 0;
}

// Bytes that one U+FFFD replaces when text[at] starts no well-formed sequence (at least 1).
size_t invalidSequenceLength(const std::string& text, size_t at) {
    return wellFormedPrefix(text, at);
}

} // namespace

void dumpJsonString(const std::string& text, std::string& out) {
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c <= 0x1f) {
                char buffer[8];
                std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
                out += buffer;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                const size_t length = utf8SequenceLength(text, i);
                if (length == 0) {
                    // Readers of the text expect UTF-8: the ill-formed bytes become one U+FFFD.
                    out += "\xEF\xBF\xBD";
                    // The loop's own ++i accounts for one byte, so each branch that consumes more
                    // adds the length less one.
                    i += invalidSequenceLength(text, i) - 1;
                } else if (length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 are legal unescaped in JSON, but JavaScript treats them as
                    // line terminators.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out.append(text, i, length);
                    i += length - 1;
                }
            }
            break;
        }
    }
    out += '"';
}

// Appends to out without clearing it, which lets the recursion build nested values in place; its
// depth follows the nesting of the value.
void dumpJson(const Json& value, std::string& out) {
    switch (value.type()) {
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<Json::number_integer_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<Json::number_unsigned_t>());
        break;
    case Json::value_t::number_float:
        appendDouble(value.get<double>(), out);
        break;
    case Json::value_t::string:
        dumpJsonString(value.get_ref<const std::string&>(), out);
        break;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            dumpJson(element, out);
        }
        out += ']';
        break;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            dumpJsonString(key, out);
            out += ": ";
            dumpJson(member, out);
        }
        out += '}';
        break;
    }
    default: // null, binary, discarded
        out += "null";
        break;
    }
}

std::string dumpJson(const Json& value) {
    std::string out;
    dumpJson(value, out);
    return out;
}

Json parseJson(const std::string& text) {
    // The false turns exceptions off: malformed text gives a discarded value, for which the
    // accessors below return their defaults and dumpJson writes null.
    return Json::parse(text, nullptr, false);
}

// Out-of-range numbers are clamped and fractions cut toward zero: 3000000000 gives INT_MAX with a
// 32-bit int, and -2.9 gives -2. Anything that is not a number, including the string "5", gives 0.
int jsonInt(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer: {
        const auto number = value.get<Json::number_integer_t>();
        return number < INT_MIN ? INT_MIN : number > INT_MAX ? INT_MAX : static_cast<int>(number);
    }
    case Json::value_t::number_unsigned: {
        const auto number = value.get<Json::number_unsigned_t>();
        return number > static_cast<Json::number_unsigned_t>(INT_MAX) ? INT_MAX : static_cast<int>(number);
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        // NaN compares false with both bounds and would reach the cast, which is undefined for a
        // value int cannot hold.
        if (std::isnan(number)) {
            return 0;
        }
        if (number <= static_cast<double>(INT_MIN)) {
            return INT_MIN;
        }
        if (number >= static_cast<double>(INT_MAX)) {
            return INT_MAX;
        }
        return static_cast<int>(number);
    }
    default:
        return 0;
    }
}

double jsonNumber(const Json& value) {
    // Integers are converted too; beyond 2^53 they may be rounded to the nearest double.
    return value.is_number() ? value.get<double>() : 0.0;
}

bool jsonBool(const Json& value) {
    // There is no truthiness: the number 1 and the string "true" both give false.
    return value.is_boolean() ? value.get<bool>() : false;
}

std::string jsonString(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The result refers into object or to the shared null, so it must not outlive object. A missing
// key and a stored null look the same to the caller.
const Json& jsonMember(const Json& object, const std::string& key) {
    if (!object.is_object()) {
        return nullJson();
    }
    auto it = object.find(key);
    return it == object.end() ? nullJson() : *it;
}

const Json& jsonElement(const Json& array, size_t index) {
    // An index equal to the size is already out of range, so an empty array gives null for index
    // 0.
    if (!array.is_array() || index >= array.size()) {
        return nullJson();
    }
    return array[index];
}

} // namespace mwCommon
