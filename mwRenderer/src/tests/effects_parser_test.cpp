/*
 * Drives EffectsParser with small JSON files and checks the effects, stage lists, flags and
 * include folders it collects. Each test writes its files into its own temporary folder, parses
 * one of them by full path, and then looks the results up under the file name relative to the
 * folder of the file that was parsed. A parser keeps its results and its record of read files from
 * one parse to the next, so tests that reuse a file name for new text need a new parser. Failures
 * are checked through the return value and through captured log messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/Log.h"
#include "testing/LogCapture.h"
#include "mwRenderer/src/EffectsParser.h"

using mwRenderer::EffectsParser;

namespace {

// What the parser stores when "set" or "binding" is missing. A value of -1 ends up the same, since
// it wraps to 2^64 - 1, so the two cannot be told apart afterwards.
constexpr uint64_t c_allOnes = ~uint64_t(0);

// A fresh folder per test; `dir` ends in '/'.
class EffectsParserTest : public ::testing::Test {
protected:
    // The process id and the test name together keep test programs that run at the same time out
    // of each other's folders. A folder left by an earlier run is removed first, so no old file
    // can be picked up as an include.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::filesystem::temp_directory_path() /
               ("mw_effects_" + std::to_string(getpid()) + "_" + info->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // The slash is needed because the tests join paths by plain concatenation and compare them
        // as text with the paths and include folders that the parser reports.
        dir = root.string() + "/";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Parent folders are made on demand, so names such as "sub/inner.json" work. The stream is a
    // temporary that closes at the end of its statement, so the text is complete before a parse
    // opens the file. An existing file is replaced, which some tests use to change a file between
    // two parses.
    void write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A file without an entry gives a shared empty list, so comparing names reports a plain
    // mismatch instead of reading past the end of the map. Otherwise the reference points into the
    // parser's own results and must not outlive the parser.
    const std::vector<EffectsParser::Effect>& effectsOf(const EffectsParser& parser,
                                                        const std::string& file) {
        static const std::vector<EffectsParser::Effect> none;
        auto it = parser.getEffects().find(file);
        return it == parser.getEffects().end() ? none : it->second;
    }

    std::filesystem::path root;
    std::string dir;
};

// Keeps the order of the list, so comparisons made with it check the order of effects as well as
// their names.
std::vector<std::string> namesOf(const std::vector<EffectsParser::Effect>& effects) {
    std::vector<std::string> names;
    for (const auto& effect : effects) {
        names.push_back(effect.name);
    }
    return names;
}

// Copies the buffers into ordered containers so that a comparison does not depend on the order in
// which the parser holds them. Equal bindings within one set collapse into one.
std::map<uint64_t, std::set<uint64_t>> sorted(const EffectsParser::Effect& effect) {
    std::map<uint64_t, std::set<uint64_t>> result;
    for (const auto& [set, bindings] : effect.dynamicBuffers) {
        result[set].insert(bindings.begin(), bindings.end());
    }
    return result;
}

} // namespace

// Besides the normal members, the text holds things the parser has to pass over: an unknown member
// "extra" and two top-level values that are neither an object nor a list. None of them makes the
// parse fail or adds an effect.
TEST_F(EffectsParserTest, ReadsEffectsStagesAndBindings) {
    write("lit.json", R"({
        "Water": {
            "vertexShader": {"file": "shaders/water.vert", "defines": ["WAVES=4", "FOAM"]},
            "fragmentShader": {"file": "shaders/water.frag", "defines": ["RECEIVES_SHADOWS"], "extra": 1},
            "renderType": "TRANSPARENT",
            "dynamicBuffers": [{"set": 1, "binding": 2}, {"set": 1, "binding": 3}, {"binding": 4},
                               {"set": 0}]
        },
        "Blur": {"computeShader": {"file": "post/blur.comp"}},
        "notAnEffect": 42,
        "alsoNot": "text"
    })");
    EffectsParser parser;
    ASSERT_TRUE(parser.parse(dir + "lit.json"));

    ASSERT_EQ(parser.getEffects().size(), 1u);
    const auto& effects = effectsOf(parser, "lit.json");
    // Effects and their stages come in ascending key order.
    ASSERT_EQ(namesOf(effects), (std::vector<std::string>{"Blur", "Water"}));

    const EffectsParser::Effect& blur = effects[0];
    ASSERT_EQ(blur.shaders.size(), 1u);
    EXPECT_EQ(blur.shaders[0].stage, mwGfx::MW_SHADER_STAGE_COMPUTE);
    EXPECT_EQ(blur.shaders[0].file, "post/blur.comp");
    EXPECT_EQ(blur.shaders[0].path, dir + "post/blur.comp");
    EXPECT_TRUE(blur.shaders[0].defines.empty());
    EXPECT_EQ(blur.renderType, "");
    EXPECT_TRUE(blur.dynamicBuffers.empty());
    EXPECT_EQ(blur.flags, 0u);

    const EffectsParser::Effect& water = effects[1];
    ASSERT_EQ(water.shaders.size(), 2u);
    EXPECT_EQ(water.shaders[0].stage, mwGfx::MW_SHADER_STAGE_FRAGMENT);
    EXPECT_EQ(water.shaders[0].file, "shaders/water.frag");
    EXPECT_EQ(water.shaders[0].path, dir + "shaders/water.frag");
    EXPECT_EQ(water.shaders[0].defines, std::vector<std::string>{"RECEIVES_SHADOWS"});
    EXPECT_EQ(water.shaders[1].stage, mwGfx::MW_SHADER_STAGE_VERTEX);
    EXPECT_EQ(water.shaders[1].defines, (std::vector<std::string>{"WAVES=4", "FOAM"}));
    EXPECT_EQ(water.renderType, "TRANSPARENT");
    // The two entries for set 1 merge into bindings 2 and 3. The entry with only "binding": 4 is
    // filed under the all-ones set, and the one with only "set": 0 gets the all-ones binding.
    const std::map<uint64_t, std::set<uint64_t>> expectedBuffers = {
        {1, {2, 3}}, {c_allOnes, {4}}, {0, {c_allOnes}}};
    EXPECT_EQ(sorted(water), expectedBuffers);
    // RECEIVES_SHADOWS alone gives both bits, 1 + 2 = 3. The vertex stage's defines add nothing.
    EXPECT_EQ(water.flags, 3u);

    // The folder of the parsed file is included along with the folder of each shader file. The two
    // water shaders share "shaders/", which therefore appears once.
    EXPECT_EQ(parser.getIncludeDirs(), (std::set<std::string>{dir, dir + "post/", dir + "shaders/"}));
}

// The stage objects are empty, so the member key alone has to decide the stage.
TEST_F(EffectsParserTest, StageKeysMapToStageValues) {
    write("stages.json", R"({"e": {
        "vertexShader": {}, "tessellationControl": {}, "tessellationEvaluation": {},
        "geometryShader": {}, "fragmentShader": {}, "computeShader": {}, "meshShader": {}}})");
    EffectsParser parser;
    ASSERT_TRUE(parser.parse(dir + "stages.json"));
    const auto& effects = effectsOf(parser, "stages.json");
    ASSERT_EQ(effects.size(), 1u);
    std::vector<uint32_t> stages;
    for (const auto& shader : effects[0].shaders) {
        // A stage without "file" is read from the base folder itself.
        EXPECT_EQ(shader.file, "");
        EXPECT_EQ(shader.path, dir);
        stages.push_back(shader.stage);
    }
    // Key order: computeShader, fragmentShader, geometryShader, meshShader (no stage, kept),
    // tessellationControl, tessellationEvaluation, vertexShader.
    EXPECT_EQ(stages, (std::vector<uint32_t>{32, 16, 8, 128, 2, 4, 1}));
}

TEST_F(EffectsParserTest, LightingDefinesSetEffectFlags) {
    struct Case {
        const char* stages;
        uint32_t flags;
    };
    // The flags of all stages are combined with a bitwise or: in the fourth case the vertex stage
    // gives 1 and the fragment stage 3, and 1 | 3 is 3. A define counts only when the whole text
    // matches, so in the fifth case a "=1" suffix or lower case leaves the flags at 0.
    const Case cases[] = {
        {R"("fragmentShader": {"defines": ["RECEIVES_SHADOWS"]})", 3},
        {R"("fragmentShader": {"defines": ["RECEIVES_DIRECT_LIGHTING_DIRECTIONAL_ONLY"]})", 1},
        {R"("vertexShader": {"defines": ["RECEIVES_DIRECT_LIGHTING"]})", 1},
        {R"("vertexShader": {"defines": ["RECEIVES_DIRECT_LIGHTING"]},
            "fragmentShader": {"defines": ["A", "RECEIVES_SHADOWS"]})",
         3},
        {R"("fragmentShader": {"defines": ["RECEIVES_SHADOWS=1", "receives_shadows", "NO_LIGHTING"]})", 0},
        {R"("fragmentShader": {"file": "a.frag"})", 0},
    };
    for (const Case& c : cases) {
        write("flags.json", std::string(R"({"e": {)") + c.stages + "}}");
        // Every round rewrites the same file name, and a parser reads a file only once, so a
        // shared parser would keep returning the first case's result.
        EffectsParser parser;
        ASSERT_TRUE(parser.parse(dir + "flags.json")) << c.stages;
        const auto& effects = effectsOf(parser, "flags.json");
        ASSERT_EQ(effects.size(), 1u);
        EXPECT_EQ(effects[0].flags, c.flags) << c.stages;
    }
}

// Members of an unexpected JSON type read as empty text, 0 or an empty list; nothing fails.
TEST_F(EffectsParserTest, WrongTypedMembersTakeDefaults) {
    write("odd.json", R"({
        "e": {
            "renderType": 5,
            "vertexShader": 3,
            "fragmentShader": {"file": 7, "defines": "RECEIVES_SHADOWS"},
            "computeShader": {"file": ["x"], "defines": [5, "RECEIVES_DIRECT_LIGHTING", null, {}]},
            "dynamicBuffers": [{"set": "1", "binding": 2.9}, {"set": null, "binding": -1}, 7,
                               {"set": 1e300, "binding": true}, {"set": -2, "binding": 3}]
        },
        "f": {"dynamicBuffers": {"set": 1}, "renderType": ["OPAQUE"]},
        "g": {}
    })");
    EffectsParser parser;
    LogCapture log;
    ASSERT_TRUE(parser.parse(dir + "odd.json"));
    // Wrong types are tolerated silently; a message here would mean that one of them was treated
    // as an error.
    EXPECT_TRUE(log.messages().empty());

    const auto& effects = effectsOf(parser, "odd.json");
    ASSERT_EQ(namesOf(effects), (std::vector<std::string>{"e", "f", "g"}));
    const EffectsParser::Effect& e = effects[0];
    EXPECT_EQ(e.renderType, "");
    // "vertexShader": 3 still counts as a stage. The key creates the entry, and the unusable value
    // only leaves its members at their defaults.
    ASSERT_EQ(e.shaders.size(), 3u);
    EXPECT_EQ(e.shaders[0].stage, mwGfx::MW_SHADER_STAGE_COMPUTE);
    EXPECT_EQ(e.shaders[0].file, "");
    // Each list entry keeps its place: 5, null and {} become empty text rather than being dropped.
    EXPECT_EQ(e.shaders[0].defines, (std::vector<std::string>{"", "RECEIVES_DIRECT_LIGHTING", "", ""}));
    EXPECT_EQ(e.shaders[1].stage, mwGfx::MW_SHADER_STAGE_FRAGMENT);
    EXPECT_EQ(e.shaders[1].file, "");
    EXPECT_TRUE(e.shaders[1].defines.empty());
    EXPECT_EQ(e.shaders[2].stage, mwGfx::MW_SHADER_STAGE_VERTEX);
    EXPECT_EQ(e.shaders[2].path, dir);
    // The 1 comes from the compute stage. The fragment stage's RECEIVES_SHADOWS is bare text
    // instead of a list, so it yields no define and cannot raise the flags to 3.
    EXPECT_EQ(e.flags, 1u);
    // "1" → 0, 2.9 → 2; null counts as missing; a non-object entry has neither member; an out-of-range
    // number and a boolean read as 0; -2 wraps like -1 does.
    const std::map<uint64_t, std::set<uint64_t>> expectedBuffers = {
        {0, {2, 0}}, {c_allOnes, {c_allOnes}}, {c_allOnes - 1, {3}}};
    // Five list entries leave four pairs. The null/-1 entry and the bare 7 both become all ones
    // for set and binding, so they merge.
    EXPECT_EQ(sorted(e), expectedBuffers);

    // An object where a list is expected is not read as a single entry, so its "set": 1 is lost.
    EXPECT_TRUE(effects[1].dynamicBuffers.empty());
    EXPECT_EQ(effects[1].renderType, "");
    EXPECT_TRUE(effects[2].shaders.empty());
}

TEST_F(EffectsParserTest, UnreadableOrNonObjectFilesFailWithAnError) {
    struct Case {
        const char* name;
        const char* text; // nullptr: the file does not exist
    };
    // These strings must outlive the case table, which keeps only pointers to their characters.
    // The nesting of 100000 levels checks that deep input ends in an ordinary error instead of
    // using up the call stack, both when the brackets are balanced and when they are never closed.
    const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepUnclosed = R"({"e": )" + std::string(100000, '{');
    // The cases are of three kinds: a file that cannot be opened, text that is not acceptable JSON
    // (1e400 is too large for a double), and valid JSON whose top level is not an object. A list
    // at the top level is not taken as a list of includes; only a list inside the top object is.
    const Case cases[] = {
        {"missing.json", nullptr},
        {"empty.json", ""},
        {"truncated.json", R"({"e": {"vertexShader": {"file": "a.vert"})"},
        {"garbage.json", "effects: yes"},
        {"trailing.json", R"({"e": {}} x)"},
        {"badutf8.json", "{\"e\xff\": {}}"},
        {"overflow.json", R"({"e": {"dynamicBuffers": [{"set": 1e400}]}})"},
        {"array.json", R"(["other.json"])"},
        {"number.json", "42"},
        {"null.json", "null"},
        {"deep.json", deepArray.c_str()},
        {"deepunclosed.json", deepUnclosed.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != nullptr) {
            write(c.name, c.text);
        }
        EffectsParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.parse(dir + c.name));
        // Exactly one message is expected per failed file. The check has to stop the test when it
        // fails, because the lines below read the first message.
        ASSERT_EQ(log.messages().size(), 1u);
        const std::string prefix = std::string("[ERROR] Could not parse effects json ") + c.name + ", ";
        EXPECT_EQ(log.messages()[0].compare(0, prefix.size(), prefix), 0) << log.messages()[0];
        EXPECT_GT(log.messages()[0].size(), prefix.size()) << "the parser's reason follows";
        EXPECT_TRUE(parser.getEffects().empty());
        // The file's folder is recorded even when parsing fails, so a filled include set does not
        // show that anything was read.
        EXPECT_EQ(parser.getIncludeDirs(), std::set<std::string>{dir});
    }
}

TEST_F(EffectsParserTest, IncludesAreReadFirstAndRelativeToTheTopFolder) {
    write("top.json",
          R"({"z": {"vertexShader": {"file": "z.vert"}}, "a": ["sub/inner.json", "missing.json"]})");
    // Include names always resolve against the top file's folder, also from inside sub/.
    write("sub/inner.json",
          R"({"list": ["common.json"], "inner": {"fragmentShader": {"file": "sub/i.frag"}}})");
    // Two files share this name in different folders. If the include in sub/inner.json were
    // resolved against sub/, the effect "wrong" would show up instead of "common".
    write("common.json", R"({"common": {}})");
    write("sub/common.json", R"({"wrong": {}})");

    EffectsParser parser;
    LogCapture log;
    EXPECT_TRUE(parser.parse(dir + "top.json")) << "a failed include does not fail the file";
    // The one message is for missing.json, which has not been written yet.
    EXPECT_EQ(log.messages().size(), 1u);

    EXPECT_EQ(namesOf(effectsOf(parser, "top.json")), std::vector<std::string>{"z"});
    EXPECT_EQ(namesOf(effectsOf(parser, "sub/inner.json")), std::vector<std::string>{"inner"});
    EXPECT_EQ(namesOf(effectsOf(parser, "common.json")), std::vector<std::string>{"common"});
    EXPECT_EQ(parser.getEffects().count("missing.json"), 0u);
    EXPECT_EQ(parser.getEffects().size(), 3u);
    // Shader paths follow the same rule as includes: "sub/i.frag" is joined to the top folder, not
    // to sub/, which would give sub/sub/i.frag.
    EXPECT_EQ(effectsOf(parser, "sub/inner.json")[0].shaders[0].path, dir + "sub/i.frag");
    EXPECT_EQ(parser.getIncludeDirs(), (std::set<std::string>{dir, dir + "sub/"}));

    // A failed include is tried again by a later parse.
    write("missing.json", R"({"late": {}})");
    write("second.json", R"({"i": ["missing.json", "common.json"]})");
    // Uses the same parser on purpose, since both checks below depend on what it remembers:
    // common.json as read, missing.json as not read.
    EXPECT_TRUE(parser.parse(dir + "second.json"));
    EXPECT_EQ(namesOf(effectsOf(parser, "missing.json")), std::vector<std::string>{"late"});
    // common.json was read already and adds nothing the second time.
    EXPECT_EQ(namesOf(effectsOf(parser, "common.json")), std::vector<std::string>{"common"});
}

TEST_F(EffectsParserTest, EachFileIsReadOncePerParser) {
    // An include cycle ends because a file counts as read before its members are processed.
    write("a.json", R"({"include": ["b.json", "a.json"], "A": {}})");
    // Parsing a.json marks it as read and goes on to b.json, whose include of a.json is then
    // skipped. The include of a.json by itself is skipped in the same way, and each file still
    // contributes its own effect once.
    write("b.json", R"({"include": ["a.json"], "B": {}})");
    EffectsParser parser;
    ASSERT_TRUE(parser.parse(dir + "a.json"));
    EXPECT_EQ(namesOf(effectsOf(parser, "a.json")), std::vector<std::string>{"A"});
    EXPECT_EQ(namesOf(effectsOf(parser, "b.json")), std::vector<std::string>{"B"});

    write("a.json", R"({"A": {}, "C": {}})");
    // Asking for a file that was already read succeeds without opening it again, so "C" does not
    // appear although the file now holds it.
    EXPECT_TRUE(parser.parse(dir + "a.json"));
    EXPECT_EQ(namesOf(effectsOf(parser, "a.json")), std::vector<std::string>{"A"});

    // A second parser reads the changed file.
    EffectsParser fresh;
    ASSERT_TRUE(fresh.parse(dir + "a.json"));
    EXPECT_EQ(namesOf(effectsOf(fresh, "a.json")), (std::vector<std::string>{"A", "C"}));
}

TEST_F(EffectsParserTest, ResultsOfSeveralFilesAccumulateWithTheirOwnFolders) {
    write("one/fx.json", R"({"One": {"vertexShader": {"file": "v.vert"}}})");
    write("two/other.json", R"({"Two": {"vertexShader": {"file": "v.vert"}}})");
    write("two/fx.json", R"({"Three": {}})");
    EffectsParser parser;
    ASSERT_TRUE(parser.parse(dir + "one/fx.json"));
    ASSERT_TRUE(parser.parse(dir + "two/other.json"));
    // Both files name "v.vert", and each is resolved against the folder of its own parse. The
    // results are filed under "fx.json" and "other.json", without the folder.
    EXPECT_EQ(effectsOf(parser, "fx.json")[0].shaders[0].path, dir + "one/v.vert");
    EXPECT_EQ(effectsOf(parser, "other.json")[0].shaders[0].path, dir + "two/v.vert");
    // Same file name in another folder: its effects join the same list.
    ASSERT_TRUE(parser.parse(dir + "two/fx.json"));
    // The file is read although "fx.json" already has an entry, so the name used for results is
    // not what decides whether a file was read before.
    EXPECT_EQ(namesOf(effectsOf(parser, "fx.json")), (std::vector<std::string>{"One", "Three"}));
    // The parent folder is absent because no parsed file and no shader lies directly in it.
    EXPECT_EQ(parser.getIncludeDirs(), (std::set<std::string>{dir + "one/", dir + "two/"}));
}
