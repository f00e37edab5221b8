// The shipped high-end scene, read back with the engine's checked reader: the same city as the simple and
// medium files, lit through the 2048-light storage buffer, the light tiles and the shadow cascades, with
// alpha-tested foliage in the opaque pass, translucent glass over the scene chain, the storage-buffer
// culler, the chain's blurs, every post-processing effect and the debug interface's effect.

#include "content/lib/EffectContract.h"
#include "content/lib/PostEffects.h"
#include "gfx/shadertools/ShaderReflection.h"
#include "content/tests/support/SceneFiles.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using contenttest::findEffect;
using contenttest::findTexture;
using contenttest::readScene;
using contenttest::renderTypeOf;

// Set-0 binding number -> kind.
std::map<uint32_t, uint32_t> set0Kinds(const mw::QarMaterialDescriptor& d) {
    std::map<uint32_t, uint32_t> kinds;
    for (const auto& b : d.bindings) {
        if (b.block.setIndex == 0) {
            kinds[b.block.binding] = b.block.kind;
        }
    }
    return kinds;
}

class HighScene : public ::testing::Test {
protected:
    void SetUp() override {
        high = readScene(MW_CONTENT_HIGH_SCENE);
        medium = readScene(MW_CONTENT_MEDIUM_SCENE);
        simple = readScene(MW_CONTENT_SIMPLE_SCENE);
        ASSERT_NE(high, nullptr);
        ASSERT_NE(medium, nullptr);
        ASSERT_NE(simple, nullptr);
    }

    std::string effectOf(uint32_t material) const {
        return high->name(high->materialDescriptors.at(high->materials.at(material).head.descriptorIndex).head.nameIndex);
    }
    const mw::QarMaterialDescriptor& descriptorOf(uint32_t material) const {
        return high->materialDescriptors.at(high->materials.at(material).head.descriptorIndex);
    }
    const mw::QarNode* node(const std::string& name) const {
        for (const auto& n : high->nodes) {
            if (high->name(n.block.nameIndex) == name) {
                return &n;
            }
        }
        return nullptr;
    }

    std::unique_ptr<mw::QarScene> high, medium, simple;
};

TEST_F(HighScene, HoldsEveryEffectTheHighEndPipelineLooksUp) {
    std::vector<std::string> names = {
        "shadowCaster", "zPrePass", "shadowCasterFoliage", "zPrePassFoliage", "environmentDefault",
        "ClusteredLightCullingComputeStorageBounds",
        // the translucent routine's scene chain
        "textureToTexture", "gaussianBlurVertical15x15", "gaussianBlurHorizontal15x15",
        // the post effects only the high-end chain draws
        "ASSAOCalculateAOQualityHigh", "DOFGenerateCoCMap", "DOFCompositeNearField", "CMAAProcessAndApply",
        "chromaticAberration", "imguiUIShader"};
    for (const std::string& n : mwContent::colorPostEffectNames()) {
        names.push_back(n);
    }
    for (const std::string& n : mwContent::imageSpacePostEffectNames()) {
        names.push_back(n);
    }
    for (const std::string& n : names) {
        EXPECT_NE(findEffect(*high, n), nullptr) << n;
    }
    // Every effect name appears once: the routines take the first of a name.
    std::set<std::string> seen;
    for (const auto& d : high->materialDescriptors) {
        EXPECT_TRUE(seen.insert(high->name(d.head.nameIndex)).second) << high->name(d.head.nameIndex);
    }
    // The storage-buffer culler: compute alone; its cull data (binding 2) and tiles (3) storage buffers.
    const mw::QarMaterialDescriptor* culler = findEffect(*high, "ClusteredLightCullingComputeStorageBounds");
    ASSERT_NE(culler, nullptr);
    ASSERT_EQ(culler->stages.size(), 1u);
    EXPECT_EQ(culler->stages[0].stage, 4u);
    EXPECT_EQ(set0Kinds(*culler), (std::map<uint32_t, uint32_t>{{0, 4}, {1, 4}, {2, 6}, {3, 6}}));
    EXPECT_EQ(findEffect(*high, "ClusteredLightCullingComputeUboBounds"), nullptr)
        << "the uniform-buffer culler belongs to the medium file";
}

// Set 0 of the lit effects as the high-end routines write it (lit with shadows): the light array a
// storage buffer of 2048 lights x 48 bytes; the translucent routine's chain (11) and level count (12).
TEST_F(HighScene, LitEffectsTakeTheHighEndSetZero) {
    const std::map<uint32_t, uint32_t> lit = {{0, 4}, {1, 4}, {2, 6}, {3, 6}, {4, 5}, {5, 5}, {6, 1}};
    std::map<uint32_t, uint32_t> translucent = lit;
    translucent[11] = 1;
    translucent[12] = 4;
    const struct {
        const char* effect;
        std::map<uint32_t, uint32_t> set0;
        size_t fragmentOutputs; // the opaque pass has three targets
    } cases[] = {
        {"opaqueLitClusteredStorage", lit, 3},
        {"foliageLitClusteredStorage", lit, 3},
        {"transparentLitClusteredStorage", lit, 1},
        {"translucentLitClusteredStorage", translucent, 1},
    };
    for (const auto& c : cases) {
        const mw::QarMaterialDescriptor* d = findEffect(*high, c.effect);
        ASSERT_NE(d, nullptr) << c.effect;
        EXPECT_EQ(set0Kinds(*d), c.set0) << c.effect;
        std::vector<const mw::QarShader*> modules;
        const mw::QarShader* fragment = nullptr;
        for (const auto& stage : d->stages) {
            modules.push_back(&high->shaders.at(stage.shaderIndex));
            if (stage.stage == 2) {
                fragment = modules.back();
            }
        }
        std::vector<std::string> errors;
        for (const auto& r : mwContent::reflectEffectBindings(c.effect, modules, errors)) {
            if (r.set == 0 && r.binding == 2) {
                EXPECT_EQ(r.size, 98304u) << c.effect;
            }
        }
        EXPECT_TRUE(errors.empty()) << c.effect;
        ASSERT_NE(fragment, nullptr) << c.effect;
        const mwGfx::mwShaderTools::MwShaderReflection reflection(fragment->code.data(), fragment->code.size());
        EXPECT_EQ(reflection.data.stageOutputs.size(), c.fragmentOutputs) << c.effect;
    }
}

TEST_F(HighScene, TheCityHasOpaqueFoliageTransparentAndTranslucentSets) {
    const std::map<std::string, std::string> effectForType = {
        {"OPAQUE", "opaqueLitClusteredStorage"},
        {"FOLIAGE", "foliageLitClusteredStorage"},
        {"TRANSPARENT", "transparentLitClusteredStorage"},
        {"TRANSLUCENT", "translucentLitClusteredStorage"},
        {"SKY", "environmentDefault"},
    };
    std::map<uint32_t, std::string> typeOfMaterial;
    for (uint32_t m = 0; m < high->materials.size(); ++m) {
        const std::string type = renderTypeOf(*high, m);
        typeOfMaterial[m] = type;
        ASSERT_EQ(effectForType.count(type), 1u) << "material " << m << " of render type \"" << type << "\"";
        EXPECT_EQ(effectOf(m), effectForType.at(type)) << m;
        if (type == "FOLIAGE") {
            // Set 2 binding 0 is the alpha mask the depth passes' foliage materials take (semantic 7).
            bool mask = false;
            for (const auto& b : descriptorOf(m).bindings) {
                mask = mask || (b.block.setIndex == 2 && b.block.binding == 0 && b.block.semantic == 7);
            }
            EXPECT_TRUE(mask) << m;
        }
    }
    // Drawn objects per render type; one visual material per object.
    std::map<std::string, int> objects;
    for (const auto& n : high->nodes) {
        if (n.materialIndices.empty()) {
            continue;
        }
        EXPECT_EQ(n.materialIndices.size(), 1u) << high->name(n.block.nameIndex);
        ++objects[typeOfMaterial.at(n.materialIndices[0])];
    }
    EXPECT_GE(objects["OPAQUE"], 100);
    EXPECT_EQ(objects["FOLIAGE"], 19) << "every tree crown, alpha-tested";
    EXPECT_GE(objects["TRANSLUCENT"], 10) << "windows and car cabins";
    EXPECT_GE(objects["TRANSPARENT"], 1) << "the bus stop canopy";
    const mw::QarNode* crown = node("Tree_00_Crown");
    ASSERT_NE(crown, nullptr);
    EXPECT_EQ(typeOfMaterial.at(crown->materialIndices.at(0)), "FOLIAGE");
    const mw::QarNode* cabin = node("Car_01_Cabin");
    ASSERT_NE(cabin, nullptr);
    EXPECT_EQ(typeOfMaterial.at(cabin->materialIndices.at(0)), "TRANSLUCENT");
}

TEST_F(HighScene, IsTheSameCityWithTexturesOfAtLeast512) {
    // The same nodes, but for the autofocus target: a node of its own here, the sculpture in the others.
    const auto names = [](const mw::QarScene& s) {
        std::multiset<std::string> n;
        for (const auto& node : s.nodes) {
            n.insert(s.name(node.block.nameIndex));
        }
        return n;
    };
    std::multiset<std::string> highNames = names(*high), simpleNames = names(*simple);
    ASSERT_EQ(highNames.erase("Sculpture"), 1u);
    EXPECT_EQ(highNames, simpleNames);
    EXPECT_EQ(high->lights.size(), simple->lights.size());
    EXPECT_EQ(high->cameras.size(), simple->cameras.size());
    // Every material texture: 512 x 512 here, twice the medium file's side.
    int materialTextures = 0;
    for (const auto& t : high->textures) {
        const std::string name = high->name(t.header.nameIndex);
        const bool material = name.find("_albedo") != std::string::npos ||
                              name.find("_normal") != std::string::npos ||
                              name.find("_roughness") != std::string::npos || name.find("_mask") != std::string::npos;
        if (!material) {
            continue;
        }
        ++materialTextures;
        EXPECT_EQ(t.header.width, 512u) << name;
        EXPECT_EQ(t.header.height, 512u) << name;
        const mw::QarTexture* m = findTexture(*medium, name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(t.header.width, 2 * m->header.width) << name;
    }
    EXPECT_EQ(materialTextures, 14 * 3 + 2) << "fourteen surfaces with three maps, the leaves with two";
    EXPECT_NE(findTexture(*high, "colorGradient"), nullptr);
    EXPECT_NE(findTexture(*high, "vignette"), nullptr);
}

// The depth-of-field autofocus follows "MainCamera_v2_Focus": here the point ahead that the active camera
// looks at, on its axis, at every key of the flight (camera A up to the cut, camera B after it).
TEST_F(HighScene, TheAutofocusTargetStaysAheadOfTheActiveCamera) {
    uint32_t focusNode = mw::kQarNoIndex;
    for (uint32_t i = 0; i < high->nodes.size(); ++i) {
        if (high->name(high->nodes[i].block.nameIndex) == "MainCamera_v2_Focus") {
            EXPECT_EQ(focusNode, mw::kQarNoIndex) << "one node of the name";
            focusNode = i;
        }
    }
    ASSERT_NE(focusNode, mw::kQarNoIndex);
    EXPECT_TRUE(high->nodes[focusNode].materialIndices.empty()) << "a point, not drawn";
    const uint32_t root = high->treeNodeCount - 1;
    const auto& children = high->nodes.at(root).childIndices;
    EXPECT_NE(std::find(children.begin(), children.end(), focusNode), children.end()) << "below the root";

    ASSERT_TRUE(high->animations.has_value());
    const mw::QarAnimations& animations = *high->animations;
    const mw::QarAnimationChannel* focus = nullptr;
    std::vector<const mw::QarAnimationChannel*> cameras;
    uint32_t focusChannel = 0;
    for (uint32_t c = 0; c < animations.channels.size(); ++c) {
        const auto& channel = animations.channels[c];
        if (channel.head.nodeIndex == focusNode) {
            focus = &channel;
            focusChannel = c;
        } else {
            cameras.push_back(&channel);
        }
    }
    ASSERT_NE(focus, nullptr);
    ASSERT_EQ(cameras.size(), 2u);
    // Restarted with the cameras' channels when frame 0 is left.
    const auto& events = animations.frames.at(0).events;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.channelIndex == focusChannel; }), 2);

    const float cut = 1920.0f / 60.0f;
    int checked = 0;
    for (const mw::QarAnimationChannel* camera : cameras) {
        const bool first = camera->head.nodeIndex == high->cameras.at(0).nodeIndex;
        for (size_t k = 0; k < camera->translationKeys.size(); ++k) {
            const float t = camera->translationKeys[k].time;
            if ((t < cut) != first) {
                continue; // the camera is not active then
            }
            const auto key = std::find_if(focus->translationKeys.begin(), focus->translationKeys.end(),
                                          [&](const mw::Keyframe3& f) { return f.time == t; });
            ASSERT_NE(key, focus->translationKeys.end()) << "a focus key at " << t;
            const glm::vec3 c(camera->translationKeys[k].value[0], camera->translationKeys[k].value[1],
                              camera->translationKeys[k].value[2]);
            const auto& q = camera->rotationKeys.at(k).value;
            const glm::vec3 forward = glm::quat(q[3], q[0], q[1], q[2]) * glm::vec3(0, 0, -1);
            const glm::vec3 toFocus = glm::vec3(key->value[0], key->value[1], key->value[2]) - c;
            const float d = glm::length(toFocus);
            EXPECT_GT(d, 3.0f) << t;
            EXPECT_LT(d, 45.0f) << t;
            // On the camera's axis (within about 2.5 degrees).
            EXPECT_GT(glm::dot(forward, toFocus / d), 0.999f) << t;
            ++checked;
        }
    }
    EXPECT_GE(checked, 100);
}

// The debug interface's effects, its windows' and its debug drawing's, and the on-screen debug text's, with
// the vertex formats their users draw with (RG32F 51, R32 sint 46, RGB32F 52; the text's position and
// colour are RGB32F each). The medium and high-end pipelines draw them; the simple file carries none.
TEST_F(HighScene, TheInterfaceEffectsAreInTheHighAndMediumFilesOnly) {
    const struct {
        const char* file;
        const mw::QarScene* scene;
        bool carries;
    } files[] = {{"high", high.get(), true}, {"medium", medium.get(), true}, {"simple", simple.get(), false}};
    const struct {
        const char* name;
        std::vector<uint32_t> formats;
    } effects[] = {
        {"imguiUIShader", {51, 51, 46}}, {"simplePrimitiveUnlit", {52}}, {"debugUIShader", {52, 52}}};
    for (const auto& e : effects) {
        for (const auto& c : files) {
            const std::string where = std::string(c.file) + ", " + e.name;
            const mw::QarMaterialDescriptor* effect = findEffect(*c.scene, e.name);
            ASSERT_EQ(effect != nullptr, c.carries) << where;
            if (!effect) {
                continue;
            }
            ASSERT_LT(effect->head.vertexLayoutIndex, c.scene->vertexLayouts.size()) << where;
            EXPECT_EQ(c.scene->vertexLayouts[effect->head.vertexLayoutIndex].formats, e.formats) << where;
            std::vector<std::string> errors;
            EXPECT_TRUE(mwContent::checkEffect(*c.scene, c.scene->shaders,
                                               static_cast<size_t>(effect - c.scene->materialDescriptors.data()),
                                               errors))
                << where << ": " << (errors.empty() ? "" : errors.front());
        }
    }
}

// A fresh run of the tool writes the build's file again, byte for byte.
TEST(HighSceneTool, AFreshRunWritesTheBuildsFile) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "high_determinism";
    std::filesystem::remove_all(dir);
    const std::string out = (dir / "high_bc7.qar").string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", MW_CONTENT_SHADER_DIR, "--out", out.c_str(),
              "--pipeline", "highend", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    const std::vector<char> fresh = readAll(out);
    ASSERT_GT(fresh.size(), 264u);
    EXPECT_TRUE(fresh == readAll(MW_CONTENT_HIGH_SCENE));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "only the scene file";
}

} // namespace
