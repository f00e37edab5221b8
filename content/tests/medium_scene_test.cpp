// The shipped medium scene, read back with the engine's checked reader, against the simple one: the same
// city, lit through the light tiles and the shadow cascade, with the culler's and the post-processing
// effects and larger material textures.

#include "content/lib/PostEffects.h"
#include "content/tests/support/SceneFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using contenttest::readScene;

class MediumScene : public ::testing::Test {
protected:
    void SetUp() override {
        medium = readScene(MW_CONTENT_MEDIUM_SCENE);
        simple = readScene(MW_CONTENT_SIMPLE_SCENE);
        ASSERT_NE(medium, nullptr);
        ASSERT_NE(simple, nullptr);
    }

    std::string effectName(const mw::QarScene& s, uint32_t descriptor) const {
        return s.name(s.materialDescriptors.at(descriptor).head.nameIndex);
    }
    const mw::QarMaterialDescriptor* effect(const std::string& name) const {
        return contenttest::findEffect(*medium, name);
    }
    const mw::QarTexture* texture(const mw::QarScene& s, const std::string& name) const {
        return contenttest::findTexture(s, name);
    }
    std::string renderTypeOf(uint32_t material) const { return contenttest::renderTypeOf(*medium, material); }

    std::unique_ptr<mw::QarScene> medium;
    std::unique_ptr<mw::QarScene> simple;
};

TEST_F(MediumScene, HoldsTheEffectsAndTexturesTheMediumPipelineLooksUp) {
    std::vector<std::string> names = {"shadowCaster", "zPrePass", "environmentDefault",
                                      "ClusteredLightCullingComputeUboBounds"};
    for (const std::string& n : mwContent::colorPostEffectNames()) {
        names.push_back(n);
    }
    for (const std::string& n : mwContent::imageSpacePostEffectNames()) {
        names.push_back(n);
    }
    for (const std::string& n : names) {
        EXPECT_NE(effect(n), nullptr) << n;
    }
    // The culler is a compute effect alone, without a vertex layout.
    const mw::QarMaterialDescriptor* culler = effect("ClusteredLightCullingComputeUboBounds");
    ASSERT_NE(culler, nullptr);
    ASSERT_EQ(culler->stages.size(), 1u);
    EXPECT_EQ(culler->stages[0].stage, 4u);

    // Colour grading reads a 16^3 volume; the vignette a 2D texture whose centre keeps the image and whose
    // corners darken it.
    const mw::QarTexture* gradient = texture(*medium, "colorGradient");
    ASSERT_NE(gradient, nullptr);
    EXPECT_EQ(gradient->header.type, 4u);
    EXPECT_EQ(gradient->header.width * gradient->header.height * gradient->header.depth, 4096u);
    ASSERT_EQ(gradient->levels.size(), 1u);
    ASSERT_EQ(gradient->levels[0].size(), 4096u * 4u);
    // Identity: the texel (r, g, b) = (15, 0, 0) is pure red.
    EXPECT_EQ(gradient->levels[0][15 * 4 + 0], 255);
    EXPECT_EQ(gradient->levels[0][15 * 4 + 1], 0);
    const mw::QarTexture* vignette = texture(*medium, "vignette");
    ASSERT_NE(vignette, nullptr);
    const uint32_t w = vignette->header.width;
    ASSERT_EQ(vignette->levels[0].size(), size_t(w) * vignette->header.height * 4);
    const auto red = [&](uint32_t x, uint32_t y) { return vignette->levels[0][(size_t(y) * w + x) * 4]; };
    EXPECT_EQ(red(w / 2, w / 2), 255);
    EXPECT_LT(red(0, 0), 128);
    EXPECT_EQ(texture(*simple, "colorGradient"), nullptr) << "the simple file stays as it was";
}

TEST_F(MediumScene, SurfacesAreLitThroughTheTilesAndTheShadowsOnlyAsOpaqueOrTransparent) {
    std::map<std::string, int> counts;
    for (uint32_t m = 0; m < medium->materials.size(); ++m) {
        const std::string type = renderTypeOf(m);
        ++counts[type];
        const std::string e = effectName(*medium, medium->materials[m].head.descriptorIndex);
        if (type == "OPAQUE") {
            EXPECT_EQ(e, "opaqueLitClustered") << m;
        } else if (type == "TRANSPARENT") {
            EXPECT_TRUE(e == "transparentLitClustered" || e == "foliageLitClustered") << e;
        }
    }
    EXPECT_GE(counts["OPAQUE"], 10);
    EXPECT_GE(counts["TRANSPARENT"], 3);
    // The medium pipeline has no FOLIAGE or TRANSLUCENT handler: nothing may depend on one.
    EXPECT_EQ(counts.count("FOLIAGE"), 0u);
    EXPECT_EQ(counts.count("TRANSLUCENT"), 0u);
    EXPECT_EQ(counts.size(), 3u) << "OPAQUE, TRANSPARENT and the sky material's own";

    // Lit with shadows: set 0 bindings 0 to 6, the light array a plain uniform buffer (kind 5), the
    // tiles a storage buffer (kind 6).
    for (const char* name : {"opaqueLitClustered", "transparentLitClustered", "foliageLitClustered"}) {
        const mw::QarMaterialDescriptor* d = effect(name);
        ASSERT_NE(d, nullptr) << name;
        std::map<uint32_t, uint32_t> set0;
        for (const auto& b : d->bindings) {
            if (b.block.setIndex == 0) {
                set0[b.block.binding] = b.block.kind;
            }
        }
        EXPECT_EQ(set0, (std::map<uint32_t, uint32_t>{{0, 4}, {1, 4}, {2, 5}, {3, 6}, {4, 5}, {5, 5}, {6, 1}}))
            << name;
    }
}

TEST_F(MediumScene, IsTheSameCityWithLargerTextures) {
    ASSERT_EQ(medium->nodes.size(), simple->nodes.size());
    for (size_t i = 0; i < medium->nodes.size(); ++i) {
        EXPECT_EQ(medium->name(medium->nodes[i].block.nameIndex), simple->name(simple->nodes[i].block.nameIndex));
    }
    EXPECT_EQ(medium->lights.size(), simple->lights.size());
    for (const char* name : {"brick_albedo", "asphalt_albedo", "concrete_normal"}) {
        const mw::QarTexture* m = texture(*medium, name);
        const mw::QarTexture* s = texture(*simple, name);
        ASSERT_NE(m, nullptr) << name;
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(m->header.width, 2 * s->header.width) << name;
        EXPECT_EQ(m->header.width, 256u) << name;
    }
}

} // namespace
