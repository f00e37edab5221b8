/*
 * Turns command-line arguments or the text of a config file into one list of tokens and writes the
 * values it finds into registered variables. The parser walks the list as name and value pairs; a
 * reader chosen by the variable's type tag reports how many tokens the value took, and the walk
 * goes on from there. Variables must be registered beforehand, since their types decide how tokens
 * are read and their names show where a value was left out. Bad input is logged and leaves the
 * variable as it was.
 */
#include "foundation/CommandParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "foundation/Log.h"
#include "foundation/RegularFile.h"
#include "foundation/StringUtils.h"

namespace mw {

namespace {

using Tokens = CommandParser::Tokens;
using mwCommon::Logger;

constexpr uint64_t kLogLimit = 2048;

// Only leading dashes go, so "--width" and "width" name the same variable. A token made of dashes
// alone becomes an empty name.
std::string stripDashes(const std::string& token) {
    const size_t first = token.find_first_not_of('-');
    return first == std::string::npos ? std::string() : token.substr(first);
}

// Tells whether a token could start the next setting. Dashes are not required, so a bare word that
// equals a variable's name counts as well.
bool namesVariable(const std::string& token, const CVars& registry) {
    return registry.getVar(stripDashes(token)) != nullptr;
}

bool onlySpaceFrom(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The whole text must be the number (surrounding white space aside).
template <typename T> std::optional<T> wholeNumber(const std::string& text) {
    // Set by the conversion to the position where the number ended. For "12px" that is 2, and the
    // 'p' found there makes the result empty.
    size_t used = 0;
    std::optional<T> value;
    if constexpr (std::is_same_v<T, int>) {
        value = NorvaneEngine::stringToInt(text, &used);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        value = NorvaneEngine::stringToUInt(text, &used);
    } else if constexpr (std::is_same_v<T, float>) {
        value = NorvaneEngine::stringToFloat(text, &used);
    } else {
        // Stops the build for a type that has no conversion here.
        static_assert(std::is_same_v<T, double>);
        value = NorvaneEngine::stringToDouble(text, &used);
    }
    if (!value || !onlySpaceFrom(text, used)) {
        return std::nullopt;
    }
    return value;
}

template <typename T> const char* numberKind() {
    if constexpr (std::is_same_v<T, int>) {
        return "an integer";
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return "an unsigned integer";
    } else {
        return "a number";
    }
}

// One variable's value at tokens[index], for the variable called `name` (as written).
class ValueReader {
public:
    ValueReader(const Tokens& tokens, const CVars& registry, const std::string& name)
        : tokens_(tokens), registry_(registry), name_(name) {}

    // Returns the number of tokens consumed as the value.
    uint64_t read(ICVar& var, uint64_t index) {
        // The casts rely on the tag telling the real type, which holds because CVar derives its
        // tag from its own template argument.
        switch (var.type) {
        case CVarType::Int:
            return readNumber(static_cast<CVarInt&>(var), index);
        case CVarType::UInt:
            return readNumber(static_cast<CVarUInt&>(var), index);
        case CVarType::Float:
            return readNumber(static_cast<CVarFloat&>(var), index);
        case CVarType::Double:
            return readNumber(static_cast<CVarDouble&>(var), index);
        case CVarType::Bool:
            return readBool(static_cast<CVarBool&>(var), index);
        case CVarType::String:
            return readString(static_cast<CVarString&>(var), index);
        case CVarType::IVec2:
            return readVector<2, int>(static_cast<CVarIVec2&>(var), index);
        case CVarType::Vec2:
            return readVector<2, float>(static_cast<CVarVec2&>(var), index);
        case CVarType::IVec3:
            return readVector<3, int>(static_cast<CVarIVec3&>(var), index);
        case CVarType::Vec3:
            return readVector<3, float>(static_cast<CVarVec3&>(var), index);
        case CVarType::IVec4:
            return readVector<4, int>(static_cast<CVarIVec4&>(var), index);
        case CVarType::Vec4:
            return readVector<4, float>(static_cast<CVarVec4&>(var), index);
        }
        // Reached only for a tag outside the enumerators. Nothing is consumed, so the next token
        // is read as a name.
        return 0;
    }

private:
    bool hasValue(const ICVar& var, uint64_t index) const {
        if (index < tokens_.size()) {
            return true;
        }
        logMissingValue(var, nullptr);
        return false;
    }

    void logMissingValue(const ICVar& var, const char* next) const {
        // A locked variable would not have taken the value anyway, so there is nothing to report.
        if (var.locked) {
            return;
        }
        if (next == nullptr) {
            Logger::getInstance().Log(Logger::Error, kLogLimit, "ConfigVariable %s has no value; it keeps its value",
                                      name_.c_str());
        } else {
            Logger::getInstance().Log(Logger::Error, kLogLimit,
                                      "ConfigVariable %s has no value (next is %s); it keeps its value",
                                      name_.c_str(), next);
        }
    }

    // A value token that does not parse. When it names a registered variable the value was
    // left out: nothing is consumed and the token is read as the next name.
    uint64_t reject(const ICVar& var, uint64_t index, const std::string& expected) const {
        // Callers must have checked that index is in range. With width and height registered as
        // integers, "width height 600" reaches this with "height": 0 is returned and height still
        // gets its 600.
        const std::string& token = tokens_[index];
        if (namesVariable(token, registry_)) {
            logMissingValue(var, token.c_str());
            return 0;
        }
        if (!var.locked) {
            Logger::getInstance().Log(
                Logger::Warning, kLogLimit,
                "Invalid value \"%s\" for ConfigVariable %s (expected %s); it keeps its value", token.c_str(),
                name_.c_str(), expected.c_str());
        }
        // The bad token is consumed, otherwise it would be read as the next name.
        return 1;
    }

    template <typename V> uint64_t readNumber(V& var, uint64_t index) {
        using T = typename V::ValueType;
        if (!hasValue(var, index)) {
            return 0;
        }
        // The number is tried before the name check in reject(), so a token that parses is a value
        // even if a variable has that name.
        const std::optional<T> value = wholeNumber<T>(tokens_[index]);
        if (!value) {
            return reject(var, index, numberKind<T>());
        }
        // A locked variable still uses up its token, which keeps the names and values that follow
        // in step.
        if (!var.locked) {
            var.value = *value;
        }
        return 1;
    }

    uint64_t readBool(CVarBool& var, uint64_t index) {
        if (!hasValue(var, index)) {
            return 0;
        }
        std::string text = tokens_[index];
        toLowerCase(text);
        bool value = false;
        // It is enough that the text contains "true", in any case, whereas false has to be the
        // whole word.
        if (text.find("true") != std::string::npos) {
            value = true;
        } else if (text != "false") {
            return reject(var, index, "true or false");
        }
        if (!var.locked) {
            var.value = value;
        }
        return 1;
    }

    uint64_t readString(CVarString& var, uint64_t index) {
        // A name with nothing after it, or with the next name after it, gives no value: an empty
        // string would turn a folder setting into the root folder.
        if (index >= tokens_.size()) {
            logMissingValue(var, nullptr);
            return 0;
        }
        // Any token would do as a string, so unlike the other readers this one has to look for a
        // name first.
        if (namesVariable(tokens_[index], registry_)) {
            logMissingValue(var, tokens_[index].c_str());
            return 0;
        }
        std::string text;
        // A quoted value with spaces arrives as several tokens, so the count can be more than 1.
        const uint64_t used = CommandParser::parseString(text, tokens_, index);
        if (used == 0) {
            // No later token closes the quote, so everything after the name belongs to it.
            Logger::getInstance().Log(
                Logger::Warning, kLogLimit,
                "Unterminated quoted value %s for ConfigVariable %s; it keeps its value and "
                "the rest of the input is ignored",
                tokens_[index].c_str(), name_.c_str());
            // Consuming all that is left ends the walk in parse().
            return tokens_.size() - index;
        }
        expandVariables(text);
        if (!var.locked) {
            var.value = std::move(text);
        }
        return used;
    }

    // Splits one token at each lower-case 'x'. For "1280x720" and N = 2 the first 'x' is at 4,
    // giving "1280"; the next part starts at 5 and runs to the end, giving "720".
    template <int N, typename C, typename V> uint64_t readVector(V& var, uint64_t index) {
        if (!hasValue(var, index)) {
            return 0;
        }
        const std::string& token = tokens_[index];
        // Filled locally, so a token that fails halfway leaves no partly written vector in the
        // variable.
        typename V::ValueType value{};
        int count = 0;
        bool valid = true;
        size_t begin = 0;
        while (true) {
            const size_t end = token.find('x', begin);
            const std::string part =
                token.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            const std::optional<C> component = wholeNumber<C>(part);
            // The test on count also protects the index: "1x2x3" for a vector of two is counted to
            // 3 without a write past the second component and is then rejected.
            if (count < N && component) {
                value[count] = *component;
            } else {
                valid = false;
            }
            ++count;
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
        if (!valid || count != N) {
            char expected[96];
            mwCommon::stringPrint(expected, sizeof(expected), "%d %s separated by 'x'", N,
                                  std::is_same_v<C, int> ? "integers" : "numbers");
            return reject(var, index, expected);
        }
        if (!var.locked) {
            var.value = value;
        }
        return 1;
    }

    // References only: the tokens, the registry and the name must outlive the reader, which
    // parse() creates anew for each variable.
    const Tokens& tokens_;
    const CVars& registry_;
    const std::string& name_;
};

} // namespace

// Each pass moves on by at least one token, so the loop ends on any input. The result is true even
// when tokens were unknown or rejected; those show up only in the log.
bool CommandParser::parse(const Tokens& tokens, CVars& registry) {
    uint64_t i = 0;
    while (i < tokens.size()) {
        const std::string name = stripDashes(tokens[i]);
        ICVar* var = registry.getVar(name);
        if (var == nullptr) {
            Logger::getInstance().Log(Logger::Debug, kLogLimit, "Unknown ConfigVariable with: %s",
                                      name.c_str());
            // The next token (a whole quoted string) is taken as the unknown variable's value
            // unless it names a variable.
            uint64_t skip = 1;
            // An unregistered name with dashes is not recognised as a name: in "--foo --bar 1"
            // with neither registered, "--bar" is skipped as foo's value and "1" is then looked up
            // as a name.
            if (i + 1 < tokens.size() && !namesVariable(tokens[i + 1], registry)) {
                std::string ignored;
                // An unclosed quote yields 0, which is raised to 1 so that only this token is
                // skipped and the settings after it are still read.
                skip += std::max<uint64_t>(1, parseString(ignored, tokens, i + 1));
            }
            i += skip;
            continue;
        }
        ValueReader reader(tokens, registry, name);
        // The 1 stands for the name itself.
        i += 1 + reader.read(*var, i + 1);
    }
    return true;
}

// Returns how many tokens the string took, or 0 when there is none. The tokens "my, big and game"
// (with the quotes as part of the first and last) give: my big game, and 3. Words are joined by
// one space, so longer gaps in the source are not kept.
uint64_t CommandParser::parseString(std::string& out, const Tokens& tokens, uint64_t index) {
    if (index >= tokens.size()) {
        return 0;
    }
    const std::string& first = tokens[index];
    if (first.empty() || first[0] != '"') {
        out = first;
        return 1;
    }
    const size_t last = first.find_last_of('"');
    // A second quote in the same token closes the string there, and text after it is dropped.
    // Position 0 means that only the opening quote was found, so the search goes on in later
    // tokens.
    if (last > 0) {
        out = first.substr(1, last - 1);
        return 1;
    }
    std::string text = first.substr(1);
    for (uint64_t k = index + 1; k < tokens.size(); ++k) {
        const std::string& word = tokens[k];
        const size_t quote = word.find('"');
        text += ' ';
        if (quote != std::string::npos) {
            text += word.substr(0, quote);
            out = std::move(text);
            return k - index + 1;
        }
        text += word;
    }
    // No closing quote was found. out is still untouched here, because the words were gathered in
    // a local string.
    return 0;
}

void expandVariables(std::string& text) {
    struct Marker {
        const char* marker;
        std::string (*expand)(const std::string&);
        const char* format;
    };
    // Tried in this order on the same text, so a later marker is looked for in the result of an
    // earlier expansion.
    static const Marker markers[] = {
        {"${EXTERNAL_PATH}", &mwCommon::externalStoragePath, "EXTERNAL=%s"},
        {"${ASSETS_PATH}", &mwCommon::assetFilesPath, "ASSETS=%s"},
        {"${INTERNAL_PATH}", &mwCommon::internalStoragePath, "INTERNAL=%s"},
    };
    for (const Marker& m : markers) {
        if (text.find(m.marker) == std::string::npos) {
            continue;
        }
        // The rest is what follows the first '}' after the first '$'.
        const size_t dollar = text.find('$');
        // Cannot fail: the marker was found, so a '}' follows the first '$'.
        const size_t brace = text.find('}', dollar);
        // The whole text is replaced, so anything before the marker is lost. For
        // "${ASSETS_PATH}/maps" the brace is at 13 and "/maps" is passed on.
        text = m.expand(text.substr(brace + 1));
        Logger::getInstance().Log(Logger::Debug, kLogLimit, m.format, text.c_str());
    }
}

bool configParser(const std::vector<std::string>& tokens, CVars& registry) {
    return CommandParser::parse(tokens, registry);
}

bool configParser(uint64_t argc, const char** argv, CVars& registry) {
    std::vector<std::string> tokens;
    // Starts at 1 to pass over the program name. A null entry ends the list early, and a null argv
    // gives an empty one.
    for (uint64_t i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) {
            break;
        }
        tokens.emplace_back(argv[i]);
    }
    return CommandParser::parse(tokens, registry);
}

bool configParser(const char* path, CVars& registry) {
    FILE* file = path != nullptr ? mwCommon::openRegularFileForReading(path, "rb") : nullptr;
    if (file == nullptr) {
        // A config file is optional: without one the variables keep their values and the call
        // still succeeds.
        return true;
    }
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, got);
    }
    fclose(file);
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        // What follows the byte is lost; say where, since the settings after it silently keep their
        // defaults.
        const size_t lineStart = text.rfind('\n', nul) == std::string::npos ? 0 : text.rfind('\n', nul) + 1;
        const size_t lineNumber = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
        Logger::getInstance().Log(Logger::Error, kLogLimit,
                                  "The config file %s holds a NUL byte in line %zu, which ends it there: \"%.*s\" "
                                  "is the last text read",
                                  path, lineNumber, static_cast<int>(std::min<size_t>(nul - lineStart, 200)),
                                  text.c_str() + lineStart);
        text.resize(nul);
    }

    // All lines feed one list, so a name and its value, or the words of a quoted string, may stand
    // on different lines. Lines matter only for ending comments.
    std::vector<std::string> tokens;
    size_t lineStart = 0;
    while (lineStart <= text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        size_t pos = lineStart;
        while (pos < lineEnd) {
            // Carriage returns count as white space, so files with CRLF line ends give the same
            // words.
            while (pos < lineEnd && std::isspace(static_cast<unsigned char>(text[pos]))) {
                ++pos;
            }
            if (pos >= lineEnd) {
                break;
            }
            size_t wordEnd = pos;
            while (wordEnd < lineEnd && !std::isspace(static_cast<unsigned char>(text[wordEnd]))) {
                ++wordEnd;
            }
            std::string word = text.substr(pos, wordEnd - pos);
            // Only the start of a word is tested, so a '#' or "//" further inside one, as in a
            // path, stays part of it.
            if (word[0] == '#' || word.rfind("//", 0) == 0) {
                break; // a comment ends the line
            }
            tokens.push_back(std::move(word));
            pos = wordEnd;
        }
        // Steps over the line break. After the last line this is one past the size, which ends the
        // loop even for an empty text.
        lineStart = lineEnd + 1;
    }
    return CommandParser::parse(tokens, registry);
}

} // namespace mw
