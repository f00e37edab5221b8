#include <gtest/gtest.h>

#include "foundation/CVars.h"
#include "foundation/CommandParser.h"
#include "testing/LogCapture.h"

namespace {

// Records its own destruction, to see what the registry deletes.
struct Probe : mw::ICVar {
    explicit Probe(int* deaths) : mw::ICVar(mw::CVarType::Int), deaths_(deaths) {}
    ~Probe() override { ++*deaths_; }
    int* deaths_;
};

} // namespace

TEST(CVars, NamesAreCaseInsensitiveAndTyped) {
    mw::CVars registry;
    auto* vsync = registry.set("VerticalSync", new mw::CVarBool(true));
    registry.set("GpuIndex", new mw::CVarInt(3));

    for (const char* spelling : {"VerticalSync", "verticalsync", "VERTICALSYNC", "vErTiCaLsYnC"}) {
        EXPECT_EQ(registry.get<mw::CVarBool>(spelling), vsync) << spelling;
        EXPECT_EQ(registry.getVar(spelling), vsync) << spelling;
    }
    // A variable of another type is found untyped but not typed.
    EXPECT_NE(registry.getVar("gpuindex"), nullptr);
    EXPECT_EQ(registry.get<mw::CVarUInt>("gpuindex"), nullptr);
    EXPECT_EQ(registry.get<mw::CVarInt>("gpuindex")->value, 3);
    // Unknown names: null, and no entry is created.
    EXPECT_EQ(registry.getVar("Missing"), nullptr);
    EXPECT_EQ(registry.get<mw::CVarBool>("Missing"), nullptr);
    EXPECT_EQ(registry.size(), 2u);
    // Only ASCII letters are lower-cased.
    std::string text = "AbC-Z_9\xC3\x84";
    mw::toLowerCase(text);
    EXPECT_EQ(text, "abc-z_9\xC3\x84");
}

TEST(CVars, ReplacingDeletesTheOldVariableAndClearDeletesAll) {
    int deaths = 0;
    mw::CVars registry;
    registry.setVar("ResultUpload", new Probe(&deaths));
    auto* second = new Probe(&deaths);
    registry.setVar("RESULTUPLOAD", second);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.getVar("resultupload"), second);
    // Storing the stored variable again keeps it alive.
    registry.setVar("ResultUpload", second);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(registry.getVar("ResultUpload"), second);

    registry.setVar("Other", new Probe(&deaths));
    registry.clear();
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(CVars, MoveTransfersOwnership) {
    int deaths = 0;
    mw::CVars source;
    source.setVar("a", new Probe(&deaths));
    source.setVar("b", new Probe(&deaths));

    mw::CVars target;
    target.setVar("old", new Probe(&deaths));
    target = std::move(source);
    EXPECT_EQ(deaths, 1); // the target's own variable
    EXPECT_EQ(target.size(), 2u);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(target.getVar("old"), nullptr);

    mw::CVars constructed(std::move(target));
    EXPECT_EQ(constructed.size(), 2u);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(deaths, 1);
}

TEST(CVars, NewVariablesAreUnlockedWithTheirDefault) {
    mw::CVarIVec2 resolution(glm::ivec2(1920, 1080));
    EXPECT_FALSE(resolution.locked);
    EXPECT_EQ(resolution.type, mw::CVarType::IVec2);
    EXPECT_EQ(resolution.value, glm::ivec2(1920, 1080));
}

// Tags 0 and 7 name no value kind: a variable carrying one is neither found by a typed lookup nor
// read by the parser, which goes on with the next variable.
template <uint64_t Tag> void expectUnusedTagIsLeftAlone() {
    SCOPED_TRACE(Tag);
    using Untyped = mw::CVar<int, static_cast<mw::CVarType>(Tag)>;
    mw::CVars registry;
    registry.set("Legacy", new Untyped(4));
    registry.set("Count", new mw::CVarInt(7));
    const char* argv[] = {"norvane", "-Legacy", "5", "-Count", "9"};
    EXPECT_TRUE(mw::configParser(5, argv, registry));
    ASSERT_NE(registry.getVar("Legacy"), nullptr);
    EXPECT_EQ(static_cast<Untyped*>(registry.getVar("Legacy"))->value, 4);
    EXPECT_EQ(registry.get<mw::CVarInt>("Legacy"), nullptr);
    ASSERT_NE(registry.get<mw::CVarInt>("Count"), nullptr);
    EXPECT_EQ(registry.get<mw::CVarInt>("Count")->value, 9);
}

TEST(CVars, VariablesOfTheUnusedTagsZeroAndSevenAreLeftAlone) {
    LogCapture quiet; // the parser reports the stray value as an unknown variable
    expectUnusedTagIsLeftAlone<0>();
    expectUnusedTagIsLeftAlone<7>();
}

TEST(CVars, ProcessWideRegistryExistsBeforeMain) {
    ASSERT_NE(mwGfx::MarrowGlobalObject::singleton, nullptr);
}
