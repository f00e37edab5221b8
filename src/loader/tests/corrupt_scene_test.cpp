// The shipped scene file with one fault each (nearly all of them ones that its reader accepts), loaded
// through the scene loader on the recording graphics stand-in: every fault refuses the file with its
// reason, and nothing of it is left behind (the sanitizer build runs this too). The unchanged file loads
// and plays.

#include "src/loader/tests/support/CorruptScenes.h"
#include "src/scenario/tests/SceneTestSupport.h"

#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

using NorvaneEngine::Scene::Scenario;

std::vector<uint8_t> readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> shippedScene() {
    std::ifstream file(MW_SHIPPED_SCENE, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::unique_ptr<Scenario> load(const std::vector<uint8_t>& bytes, mwRenderer::Renderer& renderer) {
    mw::QarMemoryStream stream(bytes.data(), bytes.size());
    return std::unique_ptr<Scenario>(NorvaneEngine::Loader::loadScene(stream, &renderer));
}

TEST(CorruptScene, TheShippedSceneLoadsAndPlays) {
    const std::vector<uint8_t> bytes = shippedScene();
    ASSERT_FALSE(bytes.empty()) << MW_SHIPPED_SCENE;
    scenetest::RendererRig rig;
    std::unique_ptr<Scenario> scenario = load(bytes, rig.renderer);
    ASSERT_TRUE(scenario);
    ASSERT_TRUE(scenario->init());
    for (int frame = 0; frame < 5; ++frame) {
        scenario->update(frame / 60.0f, 1.0f / 60.0f);
    }
    EXPECT_EQ(scenario->animator->currentFrame(), 5u);
    EXPECT_EQ(rig.pipeline.viewCounts.size(), 5u);
}

TEST(CorruptScene, EachFaultRefusesTheFileWithItsReason) {
    const std::vector<uint8_t> good = shippedScene();
    ASSERT_FALSE(good.empty()) << MW_SHIPPED_SCENE;
    mw::QarRecords records;
    ASSERT_TRUE(mw::corrupt::readRecords(good, records));
    for (const mw::corrupt::Case& c : mw::corrupt::cases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        ASSERT_TRUE(c.apply(bytes, records)) << "the shipped scene has nothing this case changes";
        mw::QarRecords changed;
        ASSERT_EQ(mw::corrupt::readRecords(bytes, changed), !c.readerRefuses)
            << (c.readerRefuses ? "the reader accepts this case" : "the reader itself refuses this case");
        LogCapture log;
        scenetest::RendererRig rig;
        std::unique_ptr<Scenario> scenario = load(bytes, rig.renderer);
        EXPECT_FALSE(scenario);
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        EXPECT_TRUE(log.contains("SceneLoader::load: the scene file")) << log.text();
    }
}

// The bundle takes its dynamic offsets from the file's layout and the routine packs them by what it writes:
// every change of a uniform buffer binding between dynamic (4) and plain (5), in every set of every effect
// of the shipped files, is refused with the effect and the binding named.
TEST(CorruptScene, EveryUniformBufferKindChangeIsRefused) {
    for (const char* path : {MW_SHIPPED_SCENE, MW_SHIPPED_MEDIUM_SCENE, MW_SHIPPED_HIGH_SCENE}) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> good = readFile(path);
        mw::QarRecords records;
        ASSERT_TRUE(mw::corrupt::readRecords(good, records));
        size_t changes = 0;
        for (const mw::QarMaterialDescriptor& d : records.materialDescriptors) {
            const std::string& effect = records.name(d.head.nameIndex);
            for (const mw::QarMaterialBinding& binding : d.bindings) {
                const mw::MaterialBindingBlock& block = binding.block;
                if (block.kind != 4 && block.kind != 5) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "effect " << effect << ", binding " << block.binding << " of set "
                                                << block.setIndex << ", kind " << block.kind);
                std::vector<uint8_t> bytes = good;
                const uint64_t at = mw::corrupt::findBinding(bytes, records, d, block);
                ASSERT_NE(at, 0u);
                const uint32_t other = block.kind == 4 ? 5 : 4;
                std::memcpy(bytes.data() + at + offsetof(mw::MaterialBindingBlock, kind), &other, 4);
                ++changes;
                LogCapture log;
                scenetest::RendererRig rig;
                EXPECT_FALSE(load(bytes, rig.renderer));
                const std::string named = "effect \"" + effect + "\"";
                const std::string where =
                    "binding " + std::to_string(block.binding) + " of set " + std::to_string(block.setIndex);
                EXPECT_TRUE(log.contains(named.c_str(), "[ERROR] ") && log.contains(where.c_str(), "[ERROR] "))
                    << log.text();
            }
        }
        EXPECT_GT(changes, 10u);
    }
}

} // namespace
