/*
 * Turns a JSON value into indented text: the value is dumped in compact form, then a single pass
 * over the characters adds the line breaks and indents.
 */
#include "app/ResultText.h"

namespace misc {

std::string toString(const mwCommon::Json& value) {
    return makeReadable(mwCommon::dumpJson(value));
}

std::string makeReadable(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    int depth = 0;
    char quote = 0; // the quote that closes the current string; 0 outside strings
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets and commas inside a string must not change the layout or the depth, so strings
        // bypass the switch. A backslash takes the next character with it, so the middle quote in
        // "a\"b" does not end the string.
        if (quote != 0) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
        case '"':
        case '\'':
            out += c;
            quote = c;
            break;
        case '[':
        case '{':
            out += c;
            out += '\n';
            for (int k = 0; k <= depth; ++k) {
                out += "\t ";
            }
            ++depth;
            break;
        case ']':
        case '}':
            out += '\n';
            // Lowered before indenting, so a bracket that closes depth 2 gets one tab.
            --depth;
            for (int k = 0; k < depth; ++k) {
                out += '\t';
            }
            out += c;
            break;
        case ',':
            out += ",\n";
            for (int k = 0; k < depth; ++k) {
                out += '\t';
            }
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace misc
