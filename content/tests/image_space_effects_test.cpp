// The image-space post-processing effects the content tool writes (ambient occlusion, light rays,
// depth of field, anti-aliasing): every effect those routines look up is there, over the position-only
// layout for the passes that work on whole pixels and the position-and-texture-coordinate one for the
// rest, and passes the binding check (2D array and storage images included). A shader that disagrees
// with its routine: post_effects_test.cpp.

#include "content/lib/EffectContract.h"
#include "content/lib/PostEffects.h"
#include "gfx/GfxTypes.h"
#include "tools/qarwriter/QarWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// The effect names the four routines look up, each with its triangle: true for position only.
const std::vector<std::pair<std::string, bool>> kLookedUp = {
    {"ASSAODeinterleaveFour", true},
    {"ASSAODeinterleaveTwo", true},
    {"ASSAOGenerateMip", true},
    {"ASSAOCalculateAOQualityLow", true},
    {"ASSAOCalculateAOQualityMedium", true},
    {"ASSAOCalculateAOQualityHigh", true},
    {"ASSAOBlurEdgeAwareWide", false},
    {"ASSAOBlurEdgeAware", false},
    {"ASSAOBlurEdgeIgnorant", false},
    {"ASSAOApplyEdgeAware", false},
    {"ASSAOApplyEdgeIgnorant", false},
    {"ASSAOApplyEdgeIgnorantHalf", false},
    {"generateLightRayColorMask", false},
    {"generateLightRays", false},
    {"DOFGenerateCoCMap", false},
    {"DOFDownsampleCoCMap", false},
    {"DOFDownsampleColor", false},
    {"DOFProcessNearFarLayers", false},
    {"DOFFloodFillBlur", false},
    {"DOFCompositeFarField", false},
    {"DOFCompositeNearField", false},
    {"CMAAEdges0", true},
    {"CMAAEdges1", true},
    {"CMAAEdges1R8", true},
    {"CMAACombineEdges", true},
    {"CMAACombineEdgesR8", true},
    {"CMAAProcessAndApply", true},
};

TEST(ImageSpaceEffects, EveryLookedUpEffectIsWrittenOverItsLayoutAndPassesTheCheck) {
    mw::QarScene scene;
    std::string error;
    // Written after the colour routines' effects, as one scene holds them all.
    ASSERT_TRUE(mwContent::appendColorPostEffects(scene, MW_CONTENT_SHADER_DIR, error)) << error;
    std::size_t const first = scene.materialDescriptors.size();
    ASSERT_TRUE(mwContent::appendImageSpacePostEffects(scene, MW_CONTENT_SHADER_DIR, error)) << error;
    ASSERT_EQ(scene.materialDescriptors.size() - first, kLookedUp.size());
    EXPECT_EQ(mwContent::imageSpacePostEffectNames().size(), kLookedUp.size());
    for (std::size_t i = first; i < scene.materialDescriptors.size(); ++i) {
        mw::QarMaterialDescriptor const& effect = scene.materialDescriptors[i];
        std::string const name = scene.name(effect.head.nameIndex);
        auto const it =
            std::find_if(kLookedUp.begin(), kLookedUp.end(), [&](auto const& e) { return e.first == name; });
        ASSERT_NE(it, kLookedUp.end()) << name;
        std::size_t const inputs = scene.vertexLayouts[effect.head.vertexLayoutIndex].formats.size();
        EXPECT_EQ(inputs, it->second ? 1u : 2u) << name;
    }
    std::vector<std::string> errors;
    EXPECT_TRUE(mwContent::checkSceneEffects(scene, errors)) << (errors.empty() ? "" : errors.front());

    // The apply input is a 2D array of the file's kind 1; the anti-aliasing outputs are storage images.
    auto find = [&](char const* name) {
        return std::find_if(
            scene.materialDescriptors.begin(), scene.materialDescriptors.end(),
            [&](const mw::QarMaterialDescriptor& d) { return scene.name(d.head.nameIndex) == name; });
    };
    auto apply = find("ASSAOApplyEdgeAware");
    ASSERT_NE(apply, scene.materialDescriptors.end());
    ASSERT_EQ(apply->bindings.size(), 2u);
    EXPECT_EQ(apply->bindings[1].block.kind, 1u);
    auto process = find("CMAAProcessAndApply");
    ASSERT_NE(process, scene.materialDescriptors.end());
    ASSERT_EQ(process->bindings.size(), 5u);
    std::uint32_t storageKinds = 0;
    for (auto const& b : process->bindings) {
        storageKinds += b.block.kind == 7 ? 1 : 0;
    }
    EXPECT_EQ(storageKinds, 1u);

    mw::completeQarScene(scene);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(mw::writeQar(scene, bytes, &error)) << error;
}

} // namespace
