/*
 * Checks the report that a run's Result produces, as a JSON value from getResult and as text from
 * getResultString, together with the text helpers behind it. The report tests mostly fill a
 * settings registry, hand it to a Result along with fixed run values, then set frames, and in some
 * cases an upload answer, before they read the report back. Expected output is compared exactly,
 * so spacing and key order count as well as values. The test date is the one field that varies
 * between runs, so it is masked, copied across or compared with itself.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

#include "app/Result.h"
#include "app/ResultText.h"
#include "app/Settings.h"
#include "app/SettingsAccess.h"

using mwCommon::Json;

namespace {

// Binary mode keeps the bytes as stored, since the result is compared character by character. A
// file that cannot be opened gives an empty string, so the comparison fails instead of throwing.
std::string readFixture(const std::string& name) {
    std::ifstream file(std::string(MW_TEST_SOURCE_DIR) + "/data/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The settings of a small custom run.
void fillSettings(mw::CVars& registry) {
    // Registration comes first, so the stores below replace values of variables that are already
    // registered. Settings not stored here keep their registered defaults, such as fullscreen,
    // which the reports show as "false".
    registerBenchmarkSettings(registry);
    settings::store<mw::CVarString>(registry, "TestType", "Custom");
    settings::store<mw::CVarString>(registry, "TextureCompression", "bc7");
    settings::store<mw::CVarString>(registry, "RenderPipeline", "simple");
    settings::store<mw::CVarIVec2>(registry, "RenderResolution", glm::ivec2(160, 90));
    settings::store<mw::CVarIVec2>(registry, "WindowResolution", glm::ivec2(320, 180));
    settings::store<mw::CVarBool>(registry, "VerticalSync", true);
}

// The values the timed run gives every report.
void fillRun(Result& result, mw::CVars* registry) {
    result.setScenario("");
    result.setVersion("1.2");
    result.setPatch(0);
    result.setName("Norvane GPU");
    result.setSub("");
    result.set(registry);
    result.setPipelineFlags(1);
    result.setWorkgroupSize(glm::uvec3(64, 1, 1));
    result.setInitialFrame(0);
    result.setReportPath("out/results/simple_2026-12-21-15_05_35.json");
    result.setUsedDeviceName("llvmpipe (LLVM 15.0.6, 256 bits)");
    result.hardware = mwCommon::parseJson(R"j({"cpu": {"cores": "8", "logicalCores": "16",
        "modules": [{"name": "Test CPU @ 3.00GHz"}]}, "gpu": {"modules": [{"name": "llvmpipe (LLVM 15.0.6, 256 bits)",
        "special": "No"}]}, "memory": {"total": 17179869184.0}, "misc": {"computerBrandName": "Unknown Computer"},
        "os": "Debian GNU/Linux 12 (bookworm)"})j")
                          .get<mwCommon::JsonObject>();
}

// The report text with the test date, which changes from run to run, replaced by "DATE".
std::string withoutDate(const std::string& text, std::string* date = nullptr) {
    // The key includes the one space after the colon, so it must match the report's spacing
    // exactly. If it is not found, the text comes back unchanged and *date is left as it was; an
    // empty date then fails isEscapedCTime on its length.
    const std::string key = "\"testDate\": \"";
    const size_t begin = text.find(key);
    if (begin == std::string::npos) {
        return text;
    }
    const size_t valueBegin = begin + key.size();
    const size_t valueEnd = text.find('"', valueBegin);
    if (date != nullptr) {
        *date = text.substr(valueBegin, valueEnd - valueBegin);
    }
    return text.substr(0, valueBegin) + "DATE" + text.substr(valueEnd);
}

// ctime text ("Mon Dec 21 15:05:35 2026") followed by the escaped newline "\\n".
bool isEscapedCTime(const std::string& date) {
    // 26 is the 24 characters of the ctime text plus a backslash and the letter n, two characters
    // because the newline is still escaped in the JSON text.
    if (date.size() != 26 || date.compare(24, 2, "\\n") != 0) {
        return false;
    }
    for (size_t i = 0; i < 24; ++i) {
        const char c = date[i];
        // Positions in "Mon Dec 21 15:05:35 2026": spaces at 3, 7, 10 and 19, colons at 13 and 16,
        // letters at 0 to 2 and 4 to 6, digits elsewhere. Position 8 may also be a space, because
        // ctime pads a one-digit day, as in "Dec  1".
        const bool ok = (i == 3 || i == 7 || i == 10 || i == 19) ? c == ' '
                        : (i == 13 || i == 16)                   ? c == ':'
                        : (i < 3 || (i > 3 && i < 7)) ? std::isalpha(static_cast<unsigned char>(c)) != 0
                        : i == 8 ? c == ' ' || std::isdigit(static_cast<unsigned char>(c))
                                 : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(Report, TextOfASmallRun) {
    mw::CVars registry;
    fillSettings(registry);
    Result result;
    fillRun(result, &registry);
    result.setFrames(2, {16666667, 16666666});

    std::string date;
    // The fixture holds "DATE" where the date stands, so the rest of the text can be compared
    // whole while the real date is checked separately.
    const std::string text = withoutDate(result.getResultString(), &date);
    EXPECT_EQ(text, readFixture("report_two_frames.json"));
    // ctime text, with its newline written as an escape.
    EXPECT_TRUE(isEscapedCTime(date)) << date;
}

TEST(Report, BeforeAndAfterTheUploadAndWithoutFrames) {
    mw::CVars registry;
    fillSettings(registry);
    Result result;
    fillRun(result, &registry);
    result.hardware.clear();
    result.setFrames(0, {});
    // The keys appear in alphabetical order at each level, so a new field must be inserted at its
    // sorted place in this literal. With no frames "result" is an empty object; it gains its id
    // and url once frames are set, as checked below.
    EXPECT_EQ(
        mwCommon::dumpJson(result.getResult()),
        "{\"configuration\": {\"computeWorkGroupSize\": \"64, 1 , 1\", \"contentQuality\": \"simple\", "
        "\"filePath\": \"\", \"fullscreen\": \"false\", \"initialFrame\": 0, \"renderResolution\": "
        "\"160x90\", "
        "\"reportPath\": \"out/results/simple_2026-12-21-15_05_35.json\", \"testType\": \"Custom\", "
        "\"textureCompression\": \"bc7\", \"verticalSync\": \"true\", \"windowResolution\": \"320x180\"}, "
        "\"frames\": {\"count\": 0, \"frameTimes\": [], \"framesInFullScene\": 0}, \"hardware\": {}, "
        "\"result\": {}, \"software\": {\"api\": \"Metal\", \"name\": \"Norvane GPU\", \"patch\": 0, "
        "\"sub\": \"\", \"version\": \"1.2\"}, \"usedDeviceName\": \"llvmpipe (LLVM 15.0.6, 256 bits)\"}");

    // Frames: id 0 and an empty url until the upload answered; then the answer.
    result.setFrames(5997, {10, 20});
    Json report = result.getResult();
    EXPECT_EQ(report["result"]["id"], 0);
    EXPECT_EQ(report["result"]["url"], "");
    EXPECT_EQ(report["frames"]["framesInFullScene"], 5997);
    result.setID(12345);
    result.setURL("https://results.example/r/12345");
    report = result.getResult();
    // Compared as text because JSON numbers compare by value: 12345.0 would equal 12345, but would
    // not be written as "12345".
    EXPECT_EQ(mwCommon::dumpJson(report["result"]["id"]), "12345");
    EXPECT_EQ(report["result"]["url"], "https://results.example/r/12345");
    result.setID(-1);
    EXPECT_EQ(result.getResult()["result"]["id"], -1);
}

TEST(Report, EveryTextOfOneResultStatesTheSameDate) {
    // The uploaded text and the saved one are built from one result at different times; a second
    // boundary between them must not give the two copies different dates.
    mw::CVars registry;
    fillSettings(registry);
    Result result;
    fillRun(result, &registry);
    result.setFrames(5997, {10, 20});
    const std::string before = result.getResultString();
    // ctime text has a resolution of one second, so a wait of more than one second ensures that a
    // date taken anew for the second report would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    result.setID(12345);
    const Json after = result.getResult();
    // Parsing turns the escaped newline back into a real one, which makes the date comparable with
    // the value in the unserialised report.
    const Json date = mwCommon::parseJson(before)["result"]["testDate"];
    // This has to stop the test on failure, because get<std::string> below throws for a value that
    // is not a string.
    ASSERT_TRUE(date.is_string());
    EXPECT_FALSE(date.get<std::string>().empty());
    EXPECT_EQ(after["result"]["testDate"], date);
}

TEST(Report, OddValuesStayValidJson) {
    mw::CVars registry;
    fillSettings(registry);
    // The quote, backslash and newline need escaping, while the brackets and comma are structure
    // when they stand outside a string.
    settings::store<mw::CVarString>(registry, "TextureCompression", "b\"c\\7\n{[,");
    Result result;
    fillRun(result, &registry);
    result.hardware["os"] = "Linux 'quoted' \"and\" \\ tab\t";
    result.setURL("https://x/?a=\"1\",b='2'");
    // A zero frame time has infinite FPS, written as null.
    result.setFrames(1, {0, 10});

    const std::string text = result.getResultString();
    EXPECT_NE(text.find("\"maxFPS\": null"), std::string::npos);
    const Json back = mwCommon::parseJson(text);
    ASSERT_FALSE(back.is_discarded()) << text;
    Json expected = result.getResult();
    // The two fields set here are left out of the comparison on purpose: the date is covered by
    // another test, and maxFPS is infinite in the value but null in the text.
    expected["result"]["testDate"] = back["result"]["testDate"];
    expected["result"]["maxFPS"] = nullptr;
    EXPECT_EQ(back, expected);
}

TEST(Report, MissingSettingsAndLargeCounts) {
    // Without a registry the configuration is reported with defaults.
    Result result;
    // Cut down to 32 bits, this count would become -3 and the initial frame below -1; both are
    // expected to stop at INT_MAX instead.
    result.setFrames(std::numeric_limits<unsigned long>::max() - 2, {});
    result.setInitialFrame(std::numeric_limits<unsigned long>::max());
    const Json report = result.getResult();
    const Json& configuration = report["configuration"];
    EXPECT_EQ(configuration["contentQuality"], "");
    EXPECT_EQ(configuration["fullscreen"], "false");
    EXPECT_EQ(configuration["renderResolution"], "0x0");
    EXPECT_EQ(configuration["computeWorkGroupSize"], "0, 0 , 0");
    // Counts do not wrap into negative numbers.
    EXPECT_EQ(configuration["initialFrame"], INT_MAX);
    EXPECT_EQ(report["frames"]["framesInFullScene"], INT_MAX);
    EXPECT_EQ(report["usedDeviceName"], "");

    // Three frames are taken off the timeline count, 6000 giving 5997, and the result stops at 0:
    // an unsigned 2 - 3 would otherwise wrap to a huge number.
    const struct {
        uint64_t timeline, expected;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {6000, 5997}};
    for (const auto& c : cases) {
        EXPECT_EQ(countFramesInFullScene(c.timeline), c.expected) << c.timeline;
    }
}

TEST(Report, SettingFormatters) {
    EXPECT_EQ(toString(mw::CVarIVec2(glm::ivec2(1920, 1080))), "1920x1080");
    EXPECT_EQ(toString(mw::CVarIVec2(glm::ivec2(-1, 0))), "-1x0");
    EXPECT_EQ(toString(mw::CVarString("medium")), "medium");
    EXPECT_EQ(toString(mw::CVarBool(true)), "true");
    EXPECT_EQ(toString(mw::CVarBool(false)), "false");
}

TEST(MakeReadable, IndentsCompactText) {
    // The rows fix the exact whitespace. After an opening bracket each level adds a tab and a
    // space; after a comma come bare tabs and a single space, so at depth two the first element
    // follows "\n\t \t " and the next "\n\t\t ". A closing bracket gets the tabs of the level
    // outside it, and surplus closing ones stay at depth zero.
    const struct {
        const char* what;
        std::string compact;
        std::string readable;
    } cases[] = {
        {"empty", "", ""},
        {"scalar", "12", "12"},
        {"object with an array", "{\"count\": 2, \"frameTimes\": [1, 2]}",
         "{\n\t \"count\": 2,\n\t \"frameTimes\": [\n\t \t 1,\n\t\t 2\n\t]\n}"},
        {"support file",
         R"j({"devices": [{"compressions": ["bc7"], "index": 0, "name": "llvmpipe (LLVM 15.0.6, 256 bits)"}]})j",
         "{\n\t \"devices\": [\n\t \t {\n\t \t \t \"compressions\": [\n\t \t \t \t \"bc7\"\n\t\t\t],\n"
         "\t\t\t \"index\": 0,\n\t\t\t \"name\": \"llvmpipe (LLVM 15.0.6, 256 bits)\"\n\t\t}\n\t]\n}"},
        {"empty containers", "{\"a\": [], \"b\": {}}",
         "{\n\t \"a\": [\n\t \t \n\t],\n\t \"b\": {\n\t \t \n\t}\n}"},
        {"brackets and commas inside strings", "[\"a,b\", \"{x}\", \"[y]\"]",
         "[\n\t \"a,b\",\n\t \"{x}\",\n\t \"[y]\"\n]"},
        {"escaped quote keeps the string open", R"(["say \"hi, [you]\"", 1])",
         "[\n\t \"say \\\"hi, [you]\\\"\",\n\t 1\n]"},
        {"escaped backslash before the closing quote", R"(["a\\", "b"])", "[\n\t \"a\\\\\",\n\t \"b\"\n]"},
        {"single quotes", "['x,y', \"it's\"]", "[\n\t 'x,y',\n\t \"it's\"\n]"},
        {"more closing than opening", "}}", "\n}\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(misc::makeReadable(c.compact), c.readable) << c.what;
    }
}

TEST(MakeReadable, OutputParsesToTheSameValue) {
    // A braced list whose elements are all pairs starting with a string becomes an object,
    // otherwise an array, so "list" holds an array and "o" an object. The empty object is spelled
    // Json::object() because empty braces would give null.
    const Json value = {
        {"s", "x\"y\\z\n,{[\t"}, {"list", {1, 2.5, "a\\\"b"}}, {"o", {{"k", Json::object()}}}};
    EXPECT_EQ(misc::toString(value), misc::makeReadable(mwCommon::dumpJson(value)));
    const Json back = mwCommon::parseJson(misc::toString(value));
    ASSERT_FALSE(back.is_discarded());
    // Equality holds only if whitespace is added outside strings alone, which the brackets, comma
    // and escaped quotes in the values put to the test.
    EXPECT_EQ(back, value);
}
