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

#include <fstream>
#include <iterator>
#include <memory>

namespace {

using NorvaneEngine::Scene::Scenario;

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

} // namespace
