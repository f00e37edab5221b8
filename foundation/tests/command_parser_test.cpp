/*
 * Checks how variable settings are parsed from token lists, config files and argv arrays into a
 * variable registry. The table-driven tests send their cases through check, which fills a fresh
 * registry, renders its variables as text before and after the parse, and compares the result and
 * the captured log with the case. Other tests call the parser directly where locks, precedence
 * between sources, file syntax or token counts matter. The log capture has to exist before the
 * parse it observes. Config files go to the test binary folder, and a test may rewrite the same
 * file for one case after another.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/CommandParser.h"
#include "testing/LogCapture.h"

namespace {

using Tokens = std::vector<std::string>;

// A registry with one variable of every type.
void fill(mw::CVars& r) {
    // A parsed value shows up in a snapshot only when it differs from the default given here, so
    // the cases avoid these numbers: Count starts at 7 and is set to 5, 9 or -12, for example.
    r.set("Count", new mw::CVarInt(7));
    r.set("GpuIndex", new mw::CVarUInt(1));
    r.set("Scale", new mw::CVarFloat(1.0f));
    r.set("Precision", new mw::CVarDouble(0.25));
    // With false as the default, only parsing true is visible. A case that sets true and then
    // False therefore expects no change at the end.
    r.set("Fullscreen", new mw::CVarBool(false));
    r.set("VerticalSync", new mw::CVarBool(false));
    r.set("Title", new mw::CVarString("default"));
    r.set("WindowResolution", new mw::CVarIVec2(glm::ivec2(800, 600)));
    r.set("Offset", new mw::CVarVec2(glm::vec2(0.0f)));
    r.set("GroupSize", new mw::CVarIVec3(glm::ivec3(1)));
    r.set("Position", new mw::CVarVec3(glm::vec3(0.0f)));
    r.set("Rect", new mw::CVarIVec4(glm::ivec4(0)));
    r.set("Color", new mw::CVarVec4(glm::vec4(1.0f)));
}

// Has to match the names in fill. A variable missing here could change unnoticed, and a name that
// fill does not register would make snapshot pass a null pointer to text.
const char* const kNames[] = {
    "Count",  "GpuIndex",  "Scale",    "Precision", "Fullscreen", "VerticalSync", "Title", "WindowResolution",
    "Offset", "GroupSize", "Position", "Rect",      "Color"};

// The caller passes the dimension of V as n, since the loop indexes without a check. Integers
// print plainly and floating-point components with six decimals, so (0.5, -2) becomes
// "0.500000,-2.000000".
template <typename V> std::string components(const V& v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i ? "," : "") + std::to_string(v[i]);
    }
    return out;
}

// Picks the cast from the type tag, so the tag must agree with the variable's real class. The
// pointer must not be null.
std::string text(const mw::ICVar* var) {
    switch (var->type) {
    case mw::CVarType::Int:
        return std::to_string(static_cast<const mw::CVarInt*>(var)->value);
    case mw::CVarType::UInt:
        return std::to_string(static_cast<const mw::CVarUInt*>(var)->value);
    case mw::CVarType::Float:
        return std::to_string(static_cast<const mw::CVarFloat*>(var)->value);
    case mw::CVarType::Double:
        // std::to_string keeps six decimals, so 1e-3 reads "0.001000" and smaller differences
        // would be lost in the comparison.
        return std::to_string(static_cast<const mw::CVarDouble*>(var)->value);
    case mw::CVarType::Bool:
        return static_cast<const mw::CVarBool*>(var)->value ? "true" : "false";
    case mw::CVarType::String:
        // The quotes keep an empty string visible as '' and show stray blanks at either end.
        return "'" + static_cast<const mw::CVarString*>(var)->value + "'";
    case mw::CVarType::IVec2:
        return components(static_cast<const mw::CVarIVec2*>(var)->value, 2);
    case mw::CVarType::Vec2:
        return components(static_cast<const mw::CVarVec2*>(var)->value, 2);
    case mw::CVarType::IVec3:
        return components(static_cast<const mw::CVarIVec3*>(var)->value, 3);
    case mw::CVarType::Vec3:
        return components(static_cast<const mw::CVarVec3*>(var)->value, 3);
    case mw::CVarType::IVec4:
        return components(static_cast<const mw::CVarIVec4*>(var)->value, 4);
    case mw::CVarType::Vec4:
        return components(static_cast<const mw::CVarVec4*>(var)->value, 4);
    }
    // Reached by a tag without a case above, so that the function still returns a text.
    return "?";
}

// Taking the values as text puts variables of different types into one map, which a single
// comparison can check and print.
std::map<std::string, std::string> snapshot(const mw::CVars& r) {
    std::map<std::string, std::string> values;
    for (const char* name : kNames) {
        values[name] = text(r.getVar(name));
    }
    return values;
}

// An empty changes map demands that the registry keeps its defaults, and an empty lines list
// demands that nothing is logged.
struct Case {
    Tokens tokens;
    std::map<std::string, std::string> changes; // variable -> value text after parsing
    std::vector<std::string> lines;             // each expected log message must contain this text
};

// Parses the tokens into a fresh registry and checks that exactly the listed variables
// changed and that one log line matches each expected text, in order.
void check(const Case& c, bool (*parse)(const Tokens&, mw::CVars&)) {
    // The brackets show where one token ends and the next begins when a failure is printed.
    std::string label;
    for (const auto& t : c.tokens) {
        label += "[" + t + "] ";
    }
    mw::CVars registry;
    fill(registry);
    auto expected = snapshot(registry);
    // The keys are case-sensitive here, unlike names in the registry: they must be spelled as in
    // kNames, or the map gains an extra entry and the comparison fails.
    for (const auto& [name, value] : c.changes) {
        expected[name] = value;
    }
    LogCapture capture;
    // True is expected for bad values too; the parser reports those through the log and not
    // through its result.
    EXPECT_TRUE(parse(c.tokens, registry)) << label;
    EXPECT_EQ(snapshot(registry), expected) << label;
    const auto messages = capture.messages();
    // A wrong count leaves check at once, which keeps the loop below from indexing past c.lines.
    // The calling test still goes on to its next case.
    ASSERT_EQ(messages.size(), c.lines.size()) << label << (messages.empty() ? "" : messages[0]);
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_NE(messages[i].find(c.lines[i]), std::string::npos) << label << "\n  line: " << messages[i];
    }
}

// Fixes the token-list overload of configParser behind the signature that check takes, the same
// one parseAsFile has.
bool parseList(const Tokens& tokens, mw::CVars& registry) {
    return mw::configParser(tokens, registry);
}

std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = std::string(MW_TEST_BINARY_DIR) + "/" + name;
    // Binary mode and the explicit size put the bytes on disk as given, including "\r\n" and
    // embedded NUL bytes. An existing file of that name is replaced.
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
}

// The config-file form, fed with the tokens joined by single blanks.
bool parseAsFile(const Tokens& tokens, mw::CVars& registry) {
    // A token must not contain blanks itself, because the file reader would split it there. A
    // quoted value already cut into tokens, such as "a, b, c", survives the round trip.
    std::string content;
    for (const auto& t : tokens) {
        content += t + " ";
    }
    return mw::configParser(writeFile("parser_tokens.cfg", content).c_str(), registry);
}

} // namespace

TEST(CommandParser, GoodValuesOfEveryType) {
    // Names match in any letter case and with no, one or two leading dashes. An unsigned variable
    // wraps a negative number, so -1 gives 4294967295. Components are split at each x, which makes
    // 0x0.5x1x1e0 four floats and not a hexadecimal number. A quoted value may span tokens and
    // ends at its closing quote: text behind it in the same token is dropped, as in "cut"after.
    const Case cases[] = {
        {{"-WindowResolution", "1920x1080", "-Fullscreen", "true"},
         {{"WindowResolution", "1920,1080"}, {"Fullscreen", "true"}},
         {}},
        {{"--gpuindex", "3", "COUNT", "-12"}, {{"GpuIndex", "3"}, {"Count", "-12"}}, {}},
        {{"GpuIndex", "-1"}, {{"GpuIndex", "4294967295"}}, {}},
        {{"Scale", "2.5", "Precision", "1e-3"}, {{"Scale", "2.500000"}, {"Precision", "0.001000"}}, {}},
        {{"Fullscreen", "TRUE", "VerticalSync", "untrue"},
         {{"Fullscreen", "true"}, {"VerticalSync", "true"}},
         {}},
        {{"Fullscreen", "true", "Fullscreen", "False"}, {}, {}},
        {{"GroupSize", "8x8x1", "Offset", "0.5x-2"},
         {{"GroupSize", "8,8,1"}, {"Offset", "0.500000,-2.000000"}},
         {}},
        {{"Rect", "1x2x3x4", "Position", "1.5x2x3"},
         {{"Rect", "1,2,3,4"}, {"Position", "1.500000,2.000000,3.000000"}},
         {}},
        {{"Color", "0x0.5x1x1e0"}, {{"Color", "0.000000,0.500000,1.000000,1.000000"}}, {}},
        {{"Title", "plain"}, {{"Title", "'plain'"}}, {}},
        {{"Title", "\"a", "b", "c\"", "Count", "1"}, {{"Title", "'a b c'"}, {"Count", "1"}}, {}},
        {{"Title", "\"one\"", "Count", "2"}, {{"Title", "'one'"}, {"Count", "2"}}, {}},
        {{"Title", "\"\""}, {{"Title", "''"}}, {}},
        {{"Title", "\"cut\"after"}, {{"Title", "'cut'"}}, {}},
        {{"Title", "\"ends", "here\"rest"}, {{"Title", "'ends here'"}}, {}},
        {{"Title", "data/${ASSETS_PATH}scene.qar"},
         {{"Title", "'assets/scene.qar'"}},
         {"ASSETS=assets/scene.qar"}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        check(c, &parseList);
    }
}

TEST(CommandParser, BadInputLogsOneLineAndKeepsTheValue) {
    // A number has to fill its whole token and fit its type, so 12abc and, for an int, 3000000000
    // are refused. Vectors need the exact component count and a lower-case x. The message repeats
    // the name as typed, without its dashes. The value after an unknown name is consumed with it;
    // otherwise the 5 after -Nope would be logged as a second unknown name.
    const Case cases[] = {
        {{"-Count", "abc"}, {}, {"\"abc\" for ConfigVariable Count"}},
        {{"-Count", "12abc"}, {}, {"\"12abc\" for ConfigVariable Count"}},
        {{"-Count", "3000000000"}, {}, {"\"3000000000\" for ConfigVariable Count"}},
        {{"-GpuIndex", "many"}, {}, {"\"many\" for ConfigVariable GpuIndex"}},
        {{"-Scale", "fast"}, {}, {"\"fast\" for ConfigVariable Scale"}},
        {{"-Precision", "1e400"}, {}, {"\"1e400\" for ConfigVariable Precision"}},
        {{"-Fullscreen", "1"}, {}, {"\"1\" for ConfigVariable Fullscreen"}},
        {{"-Fullscreen", "yes"}, {}, {"\"yes\" for ConfigVariable Fullscreen"}},
        {{"-windowresolution", "1920X1080"}, {}, {"\"1920X1080\" for ConfigVariable windowresolution"}},
        {{"-WindowResolution", "1920"}, {}, {"\"1920\" for ConfigVariable WindowResolution"}},
        {{"-WindowResolution", "1920x1080x5"}, {}, {"\"1920x1080x5\" for ConfigVariable WindowResolution"}},
        {{"-WindowResolution", "1920x"}, {}, {"\"1920x\" for ConfigVariable WindowResolution"}},
        {{"-WindowResolution", "axb"}, {}, {"\"axb\" for ConfigVariable WindowResolution"}},
        {{"-GroupSize", "8x8"}, {}, {"\"8x8\" for ConfigVariable GroupSize"}},
        {{"-Color", "1x1x1"}, {}, {"\"1x1x1\" for ConfigVariable Color"}},
        {{"-Offset", "1.5xnope"}, {}, {"\"1.5xnope\" for ConfigVariable Offset"}},
        // The rest after an open quote belongs to it.
        {{"-Title", "\"never", "closed", "Count", "3"},
         {},
         {"Unterminated quoted value \"never for ConfigVariable Title"}},
        {{"-Title", "\""}, {}, {"Unterminated quoted value \" for ConfigVariable Title"}},
        // An unknown name takes the next token as its value unless it names a variable.
        {{"-Nope", "5"}, {}, {"Unknown ConfigVariable with: Nope"}},
        {{"-Nope", "-Count", "5"}, {{"Count", "5"}}, {"Unknown ConfigVariable with: Nope"}},
        {{"-Nope", "\"a", "b", "c\"", "Count", "5"}, {{"Count", "5"}}, {"Unknown ConfigVariable with: Nope"}},
        {{"--", "x"}, {}, {"Unknown ConfigVariable with: "}},
        // A value left out: nothing is consumed when the next token names a variable.
        {{"-Count"}, {}, {"ConfigVariable Count has no value"}},
        {{"-Count", "-Fullscreen", "true"}, {{"Fullscreen", "true"}}, {"ConfigVariable Count has no value"}},
        {{"-WindowResolution", "Fullscreen", "true"},
         {{"Fullscreen", "true"}},
         {"WindowResolution has no value"}},
        // A string too: named last, or followed by a name, it keeps its value.
        {{"-Title"}, {}, {"ConfigVariable Title has no value"}},
        {{"-Title", "-Count", "5"}, {{"Count", "5"}}, {"ConfigVariable Title has no value (next is -Count)"}},
        {{"Title", "Count", "5"}, {{"Count", "5"}}, {"ConfigVariable Title has no value (next is Count)"}},
        // Good values around a bad one still apply.
        {{"Count", "4", "Scale", "?", "GpuIndex", "9"},
         {{"Count", "4"}, {"GpuIndex", "9"}},
         {"\"?\" for ConfigVariable Scale"}},
    };
    for (const Case& c : cases) {
        check(c, &parseList);
    }
}

TEST(CommandParser, FileFormParsesTheSameTokens) {
    // A sample of the list cases is enough here: a pair of plain values, a quoted value over
    // several tokens, a bad value and an open quote.
    const Case cases[] = {
        {{"-WindowResolution", "1920x1080", "-Fullscreen", "true"},
         {{"WindowResolution", "1920,1080"}, {"Fullscreen", "true"}},
         {}},
        {{"Title", "\"a", "b", "c\""}, {{"Title", "'a b c'"}}, {}},
        {{"-Count", "abc"}, {}, {"\"abc\" for ConfigVariable Count"}},
        {{"-Title", "\"never", "closed"}, {}, {"Unterminated quoted value"}},
    };
    for (const Case& c : cases) {
        check(c, &parseAsFile);
    }
}

TEST(CommandParser, LockedVariablesKeepTheirValueSilently) {
    // Includes values that would be refused on an unlocked variable: oops for an unsigned number
    // and three components for a two-component vector. Being locked has to suppress those errors
    // as well.
    const Tokens tokens = {"Count",    "5",    "Fullscreen",       "true",  "Title", "\"new", "title\"",
                           "GpuIndex", "oops", "WindowResolution", "1x2x3", "Scale", "3"};
    // Sets the flag after fill, so the locked variables hold their defaults. Scale stays unlocked
    // as the marker at the end of the list.
    const auto lockAll = [](mw::CVars& r) {
        for (const char* name : {"Count", "Fullscreen", "Title", "GpuIndex", "WindowResolution"}) {
            r.getVar(name)->locked = true;
        }
    };
    std::string content;
    for (const auto& t : tokens) {
        // One token per line makes the file form also cover a quoted value that runs across a line
        // break.
        content += t + "\n";
    }
    const std::string path = writeFile("parser_locked.cfg", content);

    // The forms are the token list, the config file and the argv array, each with its own
    // registry.
    for (int form = 0; form < 3; ++form) {
        mw::CVars registry;
        fill(registry);
        lockAll(registry);
        const auto before = snapshot(registry);
        LogCapture capture;
        if (form == 0) {
            mw::configParser(tokens, registry);
        } else if (form == 1) {
            mw::configParser(path.c_str(), registry);
        } else {
            // The first entry stands for the program name, which the argv form skips. The other
            // pointers refer to strings owned by tokens, which outlives the call.
            std::vector<const char*> argv = {"program"};
            for (const auto& t : tokens) {
                argv.push_back(t.c_str());
            }
            mw::configParser(argv.size(), argv.data(), registry);
        }
        auto expected = before;
        // If the parser skipped only one token for the locked Title, title" would be taken for a
        // name and logged, and the pairs after it could shift.
        expected["Scale"] = "3.000000"; // the only unlocked one; its tokens line up after the locked values
        EXPECT_EQ(snapshot(registry), expected) << form;
        // The streamed text is evaluated only on failure, when at least one line exists, so index
        // 0 is valid there.
        EXPECT_TRUE(capture.lines().empty()) << form << ": " << capture.lines()[0];
    }
}

TEST(CommandParser, LockedStringStillExpandsAndStopsAtAnOpenQuote) {
    mw::CVars registry;
    fill(registry);
    registry.getVar("Title")->locked = true;
    LogCapture capture;
    // The first Title value is complete and gets expanded although it is not stored. The second
    // opens a quote that is never closed, so Count and 1 belong to it and Count stays at 7.
    mw::configParser(Tokens{"Title", "${INTERNAL_PATH}results", "Title", "\"open", "Count", "1"}, registry);
    EXPECT_EQ(registry.get<mw::CVarString>("Title")->value, "default");
    EXPECT_EQ(registry.get<mw::CVarInt>("Count")->value, 7);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[DEBUG] INTERNAL=output/results");
    EXPECT_NE(messages[1].find("Unterminated quoted value \"open for ConfigVariable Title"),
              std::string::npos);
}

TEST(CommandParser, CommandLineOverridesConfigFile) {
    mw::CVars registry;
    fill(registry);
    const std::string path = writeFile("parser_precedence.cfg", "GpuIndex 4\nCount 9\n");
    const char* argv[] = {"program", "-GpuIndex", "2"};
    // The order of the two calls decides the precedence, as the later parse overwrites. GpuIndex
    // goes from 4 to 2, while Count keeps the 9 from the file because the command line does not
    // name it.
    mw::configParser(path.c_str(), registry);
    mw::configParser(3, argv, registry);
    EXPECT_EQ(registry.get<mw::CVarUInt>("GpuIndex")->value, 2u);
    EXPECT_EQ(registry.get<mw::CVarInt>("Count")->value, 9);

    // The program name is never a token.
    const char* nameOnly[] = {"Count"};
    mw::configParser(1, nameOnly, registry);
    EXPECT_EQ(registry.get<mw::CVarInt>("Count")->value, 9);
}

TEST(CommandParser, ConfigFileLinesAndComments) {
    struct FileCase {
        std::string content;
        std::map<std::string, std::string> changes;
        std::string error = {}; // the one line logged, as an error; empty: none
    };
    // A comment starts at # or // only where a word starts and runs to the end of the line. Line
    // breaks count as blanks, so a value may follow lines later, and the words of a quoted value
    // are joined by single blanks. The NUL cases pass their length, 34 and 39 bytes, because a
    // string built from the bare literal would stop at the NUL.
    const FileCase cases[] = {
        {"Fullscreen true // trailing comment VerticalSync true\n# VerticalSync true\n",
         {{"Fullscreen", "true"}}},
        {"#Fullscreen true\n//Count 3\n", {}},
        {"Fullscreen true#inside\n", {{"Fullscreen", "true"}}}, // '#' inside a word is text
        {"Title a//b\n", {{"Title", "'a//b'"}}},
        {"WindowResolution\n\n\n1280x720\n", {{"WindowResolution", "1280,720"}}},
        {"Title \"multi\n   line\t\twords\" Count 3\n", {{"Title", "'multi line words'"}, {"Count", "3"}}},
        {"VerticalSync\ttrue\r\nCount 5\r\n", {{"VerticalSync", "true"}, {"Count", "5"}}},
        {"", {}},
        // A NUL byte ends the file; the line it cuts is named.
        {std::string("Fullscreen true\0VerticalSync true\n", 34), {{"Fullscreen", "true"}},
         "NUL byte in line 1, which ends it there: \"Fullscreen true\" is the last text read"},
        {std::string("Count 3\nTitle sce\0ne\nVerticalSync true\n", 39), {{"Count", "3"}, {"Title", "'sce'"}},
         "NUL byte in line 2, which ends it there: \"Title sce\" is the last text read"},
    };
    for (const FileCase& c : cases) {
        mw::CVars registry;
        fill(registry);
        auto expected = snapshot(registry);
        for (const auto& [name, value] : c.changes) {
            expected[name] = value;
        }
        LogCapture capture;
        const std::string path = writeFile("parser_file.cfg", c.content);
        EXPECT_TRUE(mw::configParser(path.c_str(), registry));
        EXPECT_EQ(snapshot(registry), expected) << c.content;
        if (c.error.empty()) {
            EXPECT_TRUE(capture.lines().empty()) << c.content << ": " << capture.lines()[0];
        } else {
            EXPECT_EQ(capture.lines().size(), 1u) << capture.text();
            // The line number in the message counts from 1, and the quoted text is what precedes
            // the NUL on that line.
            EXPECT_TRUE(capture.contains("The config file " + path + " holds a " + c.error, "[ERROR] "))
                << capture.text();
        }
    }
}

TEST(CommandParser, AMissingValueIsAnError) {
    mw::CVars registry;
    fill(registry);
    LogCapture capture;
    const char* argv[] = {"program", "-Title"};
    mw::configParser(2, argv, registry);
    EXPECT_TRUE(capture.contains("ConfigVariable Title has no value; it keeps its value", "[ERROR] "))
        << capture.text();
}

TEST(CommandParser, MissingConfigFileIsSkippedSilently) {
    mw::CVars registry;
    fill(registry);
    const auto before = snapshot(registry);
    LogCapture capture;
    // The folder does not exist either, so the open must fail; the result is still true.
    EXPECT_TRUE(mw::configParser((std::string(MW_TEST_BINARY_DIR) + "/no/such/config").c_str(), registry));
    EXPECT_EQ(snapshot(registry), before);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CommandParser, ExpandVariables) {
    struct ExpandCase {
        const char* in;
        const char* out;
        std::vector<std::string> lines;
    };
    // The text before a placeholder is dropped along with it, so data/${ASSETS_PATH}scene.qar
    // becomes assets/scene.qar. Each replacement logs the text it leaves, which is why the line
    // for EXTERNAL still shows ${ASSETS_PATH}. An unknown placeholder stays as it is, without a
    // log line.
    const ExpandCase cases[] = {
        {"data/${ASSETS_PATH}scene.qar", "assets/scene.qar", {"[DEBUG] ASSETS=assets/scene.qar"}},
        {"${INTERNAL_PATH}results", "output/results", {"[DEBUG] INTERNAL=output/results"}},
        {"${EXTERNAL_PATH}config", "config", {"[DEBUG] EXTERNAL=config"}},
        {"plain/path", "plain/path", {}},
        {"${EXTERNAL_PATH}${ASSETS_PATH}x",
         "assets/x",
         {"[DEBUG] EXTERNAL=${ASSETS_PATH}x", "[DEBUG] ASSETS=assets/x"}},
        {"${RESULT_NAME}.json", "${RESULT_NAME}.json", {}},
    };
    for (const ExpandCase& c : cases) {
        LogCapture capture;
        std::string text = c.in;
        mw::expandVariables(text);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(capture.messages(), c.lines) << c.in;
    }
}

TEST(CommandParser, ParseStringReportsTokensUsed) {
    std::string out = "kept";
    const Tokens open = {"\"a", "b"};
    // Zero means that no value was read; the output string must then be untouched.
    EXPECT_EQ(mw::CommandParser::parseString(out, open, 0), 0u);
    EXPECT_EQ(out, "kept");
    const Tokens closed = {"\"a", "b", "c\"d", "e"};
    // Starting at index 0, the value takes tokens 0 to 2 and ends at the quote inside c"d, so the
    // d is lost and 3 is returned.
    EXPECT_EQ(mw::CommandParser::parseString(out, closed, 0), 3u);
    EXPECT_EQ(out, "a b c");
    EXPECT_EQ(mw::CommandParser::parseString(out, closed, 3), 1u);
    EXPECT_EQ(out, "e");
    // Index 4 equals the number of tokens, so there is nothing left to read.
    EXPECT_EQ(mw::CommandParser::parseString(out, closed, 4), 0u);
}
