// The shipped simple scene, read back with the engine's checked reader.

#include "content/lib/EffectContract.h"
#include "content/lib/SceneBuilder.h"
#include "content/tests/support/SceneFiles.h"
#include "src/loader/qar/QarReader.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the scene file once for the whole suite and shares it between the tests. An ASSERT that
// fails during set-up only leaves SetUpTestSuite, and scene_ stays null if the file can't be
// opened, so each test first checks the pointer.
class SimpleScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream file(MW_CONTENT_SIMPLE_SCENE, std::ios::binary);
        ASSERT_TRUE(file.good()) << MW_CONTENT_SIMPLE_SCENE;
        mw::QarReader reader(file);
        scene_ = new mw::QarScene();
        ASSERT_TRUE(reader.readScene(*scene_)) << reader.error();
    }
    static void TearDownTestSuite() {
        delete scene_;
        // Back to null, so that no dangling pointer is left once the suite is over.
        scene_ = nullptr;
    }

    // Hands out a const reference, so that one test can't change what the next one sees. It
    // doesn't check for null; the caller must have done so.
    static const mw::QarScene& scene() { return *scene_; }

    // A linear search that compares names through the scene's name table and gives the first
    // match, or kQarNoIndex if there is none. The result is an index into nodes and must be
    // compared with kQarNoIndex before it is used as one.
    static uint32_t nodeNamed(const std::string& name) {
        for (uint32_t i = 0; i < scene_->nodes.size(); ++i) {
            if (scene_->name(scene_->nodes[i].block.nameIndex) == name) {
                return i;
            }
        }
        return mw::kQarNoIndex;
    }
    // Works as nodeNamed does, but over the material descriptors, which hold the effects.
    static uint32_t effectNamed(const std::string& name) {
        for (uint32_t i = 0; i < scene_->materialDescriptors.size(); ++i) {
            if (scene_->name(scene_->materialDescriptors[i].head.nameIndex) == name) {
                return i;
            }
        }
        return mw::kQarNoIndex;
    }
    // The extras are searched by their materialIndex, not by position, so their order in the file
    // doesn't matter. A material without an extra gives a text that equals none of the render
    // types compared here.
    static std::string renderTypeOf(uint32_t material) {
        for (const auto& extra : scene_->materialExtras) {
            if (extra.materialIndex == material) {
                return scene_->name(extra.renderTypeNameIndex);
            }
        }
        return "";
    }

    static mw::QarScene* scene_;
};

mw::QarScene* SimpleScene::scene_ = nullptr;

// Each shipped scene file, simple, medium and high, against the bindings its routines write.
struct ShippedScene {
    // Used both as the suffix of the test name and as the printed form of the parameter.
    const char* name;
    const char* path;
};

// GoogleTest finds this function through the parameter's namespace. Without it the struct would be
// printed as raw bytes, that is as two pointer values that tell the reader nothing.
void PrintTo(const ShippedScene& scene, std::ostream* os) {
    *os << scene.name;
}

// Holds no state: each case reads its own file, apart from the scene shared by the SimpleScene
// tests.
class ShippedSceneEffects : public ::testing::TestWithParam<ShippedScene> {};

TEST_P(ShippedSceneEffects, EveryEffectMatchesTheBindingsItsRoutineWrites) {
    const std::unique_ptr<mw::QarScene> scene = contenttest::readScene(GetParam().path);
    ASSERT_NE(scene, nullptr);
    EXPECT_FALSE(scene->materialDescriptors.empty());
    std::vector<std::string> errors;
    EXPECT_TRUE(mwContent::checkSceneEffects(*scene, errors));
    // Each message becomes a failure of its own, so one run lists all the mismatches that the
    // check gathered for the scene.
    for (const std::string& e : errors) {
        ADD_FAILURE() << e;
    }
}

// The last argument turns the parameter into the test name's suffix, so the first case ends in
// "/simple". GoogleTest accepts only letters, digits and underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(ShippedScenes, ShippedSceneEffects,
                         ::testing::Values(ShippedScene{"simple", MW_CONTENT_SIMPLE_SCENE},
                                           ShippedScene{"medium", MW_CONTENT_MEDIUM_SCENE},
                                           ShippedScene{"high", MW_CONTENT_HIGH_SCENE}),
                         [](const ::testing::TestParamInfo<ShippedScene>& info) { return std::string(info.param.name); });

TEST_F(SimpleScene, HoldsTheEffectsAndMaterialsTheCodeLooksUp) {
    ASSERT_NE(scene_, nullptr);
    for (const char* name : {"shadowCaster", "zPrePass", "shadowCasterFoliage", "zPrePassFoliage",
                             "environmentDefault", "opaqueLitDefault", "opaqueLitExplicitSRGB"}) {
        EXPECT_NE(effectNamed(name), mw::kQarNoIndex) << name;
    }
    // "sky_material": a binding of kind 3 naming a cubemap.
    bool sky = false;
    // Follows the chain of indices: material to descriptor, material to uniform data, and uniform
    // data to one of the descriptor's bindings. The at() calls throw on an index out of range,
    // which GoogleTest reports as a failure.
    for (const auto& m : scene().materials) {
        if (scene().name(m.head.nameIndex) != "sky_material") {
            continue;
        }
        const auto& effect = scene().materialDescriptors.at(m.head.descriptorIndex);
        EXPECT_EQ(scene().name(effect.head.nameIndex), "environmentDefault");
        for (uint32_t u : m.uniformDataIndices) {
            const auto& data = scene().uniformData.at(u);
            if (effect.bindings.at(data.head.bindingIndex).block.kind == 3) {
                // For this kind of binding the first word is an index into cubemaps, so the size
                // has to be checked before the word is read. The six layers are the cube's faces.
                ASSERT_GE(data.words.size(), 2u);
                EXPECT_LT(data.words[0], scene().cubemaps.size());
                EXPECT_EQ(scene().cubemaps.at(data.words[0]).header.layerCount, 6u);
                sky = true;
            }
        }
    }
    // Without the flag the test would pass when the material or its cubemap binding is absent,
    // because the checks in the loop would not run at all.
    EXPECT_TRUE(sky);
    EXPECT_NE(nodeNamed("MainCamera_v2_Focus"), mw::kQarNoIndex);
}

TEST_F(SimpleScene, MaterialsUseTheRenderTypesOfTheSimplePipeline) {
    ASSERT_NE(scene_, nullptr);
    ASSERT_EQ(scene().materialExtras.size(), scene().materials.size());
    // Counts the materials for each render type name; operator[] starts a new name at zero.
    std::map<std::string, int> counts;
    for (uint32_t m = 0; m < scene().materials.size(); ++m) {
        const std::string type = renderTypeOf(m);
        ++counts[type];
        const std::string effect = scene().name(
            scene().materialDescriptors.at(scene().materials[m].head.descriptorIndex).head.nameIndex);
        if (type == "OPAQUE") {
            // The simple opaque routine binds its technique set for this effect only.
            EXPECT_EQ(effect, "opaqueLitDefault") << m;
        }
    }
    EXPECT_GE(counts["OPAQUE"], 10);
    EXPECT_GE(counts["TRANSPARENT"], 3); // glass, the frosted panel, blended foliage
    EXPECT_EQ(counts["FOLIAGE"], 1);
    // The lookups above would insert an absent type with a count of 0, but their own checks would
    // then fail. With those passed, a size of 4 means the three named types and exactly one other.
    EXPECT_EQ(counts.size(), 4u) << "OPAQUE, TRANSPARENT, FOLIAGE and the sky material's own";

    // Foliage objects: a FOLIAGE material whose effect's set-2 binding 0 is the alpha texture, and
    // no OPAQUE material (which would give them the plain depth passes).
    int foliageObjects = 0;
    for (const auto& node : scene().nodes) {
        bool foliage = false, opaque = false;
        for (uint32_t m : node.materialIndices) {
            foliage |= renderTypeOf(m) == "FOLIAGE";
            opaque |= renderTypeOf(m) == "OPAQUE";
        }
        if (!foliage) {
            continue;
        }
        ++foliageObjects;
        EXPECT_FALSE(opaque);
        // Looks at the first material only, so a foliage node has to list its FOLIAGE material
        // first.
        const auto& effect = scene().materialDescriptors.at(
            scene().materials.at(node.materialIndices[0]).head.descriptorIndex);
        bool alpha = false;
        for (const auto& b : effect.bindings) {
            alpha |= b.block.setIndex == 2 && b.block.binding == 0 && b.block.semantic == 7;
        }
        EXPECT_TRUE(alpha);
    }
    EXPECT_GE(foliageObjects, 10);
}

TEST_F(SimpleScene, IsASmallCityWithDozensOfLights) {
    ASSERT_NE(scene_, nullptr);
    size_t drawn = 0;
    // A node counts as drawn when it has at least one material; the others, such as plain group
    // nodes, count only towards the upper limit of 600.
    for (const auto& n : scene().nodes) {
        drawn += n.materialIndices.empty() ? 0 : 1;
    }
    EXPECT_GE(drawn, 200u);
    EXPECT_LE(scene().nodes.size(), 600u);
    int directional = 0, point = 0, spot = 0;
    // The nested conditional yields the chosen counter itself, so the increment acts on it. A type
    // that is neither directional nor point is counted as a spot light.
    for (const auto& l : scene().lights) {
        (l.type == mw::LightBlock::kDirectional ? directional
         : l.type == mw::LightBlock::kPoint     ? point
                                                : spot)++;
        EXPECT_GT(l.radius, 0.0f);
    }
    EXPECT_EQ(directional, 1);
    EXPECT_GE(point + spot, 24);
    EXPECT_GE(spot, 6);
    // Textures: BC7 colour and normal maps, BC4 single-channel maps, at most 256 texels a side.
    std::set<uint32_t> formats;
    for (const auto& t : scene().textures) {
        formats.insert(t.header.format);
        EXPECT_LE(t.header.width, 256u);
    }
    // The sets must be equal, so a format that is no longer used fails the test just as a new one
    // does.
    EXPECT_EQ(formats, (std::set<uint32_t>{88, 90, 91}));
    // Mesh spheres enclose the vertices.
    for (size_t i = 0; i < scene().meshes.size(); ++i) {
        const auto& m = scene().meshes[i];
        const auto& s = m.header.boundingSphere;
        ASSERT_GT(s[3], 0.0f);
        // A vertex takes 12 words, and its position is the first three. They are copied as bits
        // into floats. With 24 words the loop reads at v = 0 and v = 12 and then stops.
        for (size_t v = 0; v + 12 <= m.vertexWords.size(); v += 12) {
            float p[3];
            std::memcpy(p, &m.vertexWords[v], sizeof p);
            const float d = std::sqrt((p[0] - s[0]) * (p[0] - s[0]) + (p[1] - s[1]) * (p[1] - s[1]) +
                                      (p[2] - s[2]) * (p[2] - s[2]));
            // There is no tolerance, so a radius rounded even slightly below the farthest vertex
            // fails.
            EXPECT_LE(d, s[3]) << "mesh " << i;
        }
    }
}

TEST_F(SimpleScene, FliesTwoCamerasWithACutAndAZoom) {
    ASSERT_NE(scene_, nullptr);
    // The optional must hold a value before it is dereferenced on the next line, hence an ASSERT.
    ASSERT_TRUE(scene().animations.has_value());
    const auto& anim = *scene().animations;
    const int frames = anim.head.frameCount;
    EXPECT_GE(frames, 3000);
    EXPECT_EQ(anim.frames.size(), static_cast<size_t>(frames));
    EXPECT_EQ(scene().timeline.size(), static_cast<size_t>(frames));

    ASSERT_EQ(scene().cameras.size(), 2u);
    const auto& a = scene().cameras[0];
    const auto& b = scene().cameras[1];
    EXPECT_EQ(a.active, 1);
    EXPECT_EQ(b.active, 0);
    EXPECT_LT(a.nodeIndex, b.nodeIndex) << "camera records in node order";

    // One channel per camera, restarted in frame 0 (stop, then start).
    ASSERT_EQ(anim.channels.size(), 2u);
    // The timeline runs at 60 frames a second: 3000 frames last 50 seconds, and the last key must
    // then lie at 49.5 seconds or later.
    const float duration = frames / 60.0f;
    for (size_t c = 0; c < 2; ++c) {
        const auto& ch = anim.channels[c];
        EXPECT_EQ(ch.head.nodeIndex, scene().cameras[c].nodeIndex);
        ASSERT_GE(ch.translationKeys.size(), 2u);
        // Translation and rotation keys come in pairs; CamerasLookWhereTheFlightGoes reads both
        // lists with one index.
        EXPECT_EQ(ch.translationKeys.size(), ch.rotationKeys.size());
        EXPECT_EQ(ch.translationKeys.front().time, 0.0f);
        EXPECT_GE(ch.translationKeys.back().time, duration - 0.5f);
        for (size_t k = 1; k < ch.rotationKeys.size(); ++k) {
            // Strictly rising times, since two keys at the same time would leave an interval of
            // length zero to interpolate over.
            EXPECT_GT(ch.rotationKeys[k].time, ch.rotationKeys[k - 1].time);
            const auto& p = ch.rotationKeys[k - 1].value;
            const auto& q = ch.rotationKeys[k].value;
            // q and -q are the same rotation, but interpolating between keys with a negative dot
            // product takes the long way round. For example, (0, 0, 0, 1) and (0, 0, 0, -1) give
            // -1 although they show the same pose.
            EXPECT_GE(p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3], 0.0f) << "key " << k;
        }
        // The node's own pose is the first key (frame 0 shows it).
        const auto& node = scene().nodes[ch.head.nodeIndex].block;
        for (int i = 0; i < 3; ++i) {
            // Compared exactly, not within a tolerance, and for the position only.
            EXPECT_EQ(node.position[i], ch.translationKeys.front().value[i]);
        }
    }
    // The first number of each pair is the channel, and the second is 1 for the stop and 0 for the
    // start. The comparison includes the order, so a channel's stop must come before its start.
    const std::vector<mw::AnimationFrameEvent> restart = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
    EXPECT_EQ(anim.frames[0].events, restart);
    for (int f = 1; f < frames; ++f) {
        // An event in a later frame would disturb the channels in mid-flight. ASSERT ends the test
        // at the first one instead of reporting thousands of frames.
        ASSERT_TRUE(anim.frames[f].events.empty()) << f;
    }

    // Camera changes: A in frame 0, B at the cut; B's field of view changes in every frame of its zoom.
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    int zoomFrames = 0;
    for (uint32_t f = 0; f < scene().timeline.size(); ++f) {
        for (const auto& e : scene().timeline[f].events) {
            if (e.type == mw::TimelineEventBlock::CameraChange) {
                changes.emplace_back(f, e.nodeIndex);
            } else if (e.type == mw::TimelineEventBlock::FovChange) {
                EXPECT_EQ(e.nodeIndex, b.nodeIndex);
                // Events that hold the field of view at one value are allowed in any frame and are
                // not counted as zoom.
                if (e.startValue[0] != e.endValue[0]) {
                    ++zoomFrames;
                    // The event's time span must contain the middle of its frame. For frame 100
                    // that is 100.5 / 60 = 1.675 seconds, so an event running from 100 / 60 to 101
                    // / 60 passes.
                    EXPECT_LE(e.startTime * 60.0f, f + 0.5f);
                    EXPECT_GE(e.endTime * 60.0f, f + 0.5f);
                }
            } else {
                ADD_FAILURE() << "unexpected event type " << e.type << " in frame " << f;
            }
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0u, a.nodeIndex},
                                                                 {mwContent::kCameraCutFrame, b.nodeIndex}};
    // Compares the whole list, so an additional camera change anywhere on the timeline fails as
    // well.
    EXPECT_EQ(changes, expected);
    // The end frame itself is not part of the zoom: a zoom from frame 10 to frame 15 would count
    // five frames, 10 to 14.
    EXPECT_EQ(zoomFrames, static_cast<int>(mwContent::kZoomEndFrame - mwContent::kZoomFirstFrame));
}

// The cameras look down their local -z: the orbit camera keeps the focus object in the centre, and
// the flight starts looking along the main street (+x).
TEST_F(SimpleScene, CamerasLookWhereTheFlightGoes) {
    ASSERT_NE(scene_, nullptr);
    ASSERT_TRUE(scene().animations.has_value());
    const uint32_t focusNode = nodeNamed("MainCamera_v2_Focus");
    ASSERT_NE(focusNode, mw::kQarNoIndex);
    const auto& fp = scene().nodes[focusNode].block.position;
    const glm::vec3 focus(fp[0], fp[1], fp[2]);
    auto forward = [](const mw::AnimationBlock::AnimationKeyframe4& key) {
        // The keys store x, y, z, w, while glm's constructor takes w first. The key (0, -0.7071,
        // 0, 0.7071), a turn of -90 degrees about y, takes -z to +x, the direction in which the
        // flight starts.
        const glm::quat q(key.value[3], key.value[0], key.value[1], key.value[2]);
        return glm::normalize(q) * glm::vec3(0, 0, -1);
    };
    const auto& flight = scene().animations->channels[0];
    // An x of more than 0.9 in a unit vector means less than about 26 degrees away from the +x
    // axis.
    EXPECT_GT(forward(flight.rotationKeys.front()).x, 0.9f);
    const auto& orbit = scene().animations->channels[1];
    for (size_t k = 0; k < orbit.rotationKeys.size(); ++k) {
        const auto& t = orbit.translationKeys[k].value;
        const glm::vec3 toFocus = glm::normalize(focus - glm::vec3(t[0], t[1], t[2]));
        // Both vectors have length one, so the dot product is the cosine of the angle between
        // them: 0.98 allows about 11 degrees off the centre.
        EXPECT_GT(glm::dot(forward(orbit.rotationKeys[k]), toFocus), 0.98f) << "key " << k;
    }
}

TEST_F(SimpleScene, NodesFormOneTreeUnderTheLastNode) {
    ASSERT_NE(scene_, nullptr);
    const size_t n = scene().nodes.size();
    EXPECT_EQ(scene().treeNodeCount, n);
    std::vector<int> parents(n, 0);
    // Only the last node's list is counted, so each other node must stand in it exactly once. With
    // four nodes it has to hold 0, 1 and 2, in any order.
    for (uint32_t c : scene().nodes.back().childIndices) {
        ++parents.at(c);
    }
    // Stops one short of n, since the last node is the root and has no parent.
    for (size_t i = 0; i + 1 < n; ++i) {
        EXPECT_EQ(parents[i], 1) << "node " << i;
    }
    std::set<std::string> names;
    for (const auto& node : scene().nodes) {
        // insert reports false for a name already present. Unique names matter because nodeNamed
        // stops at the first match and would hide a second node of that name.
        EXPECT_TRUE(names.insert(scene().name(node.block.nameIndex)).second)
            << scene().name(node.block.nameIndex);
    }
}

#ifdef MW_SPIRV_VAL
// Every module passes the SPIR-V validator for the Vulkan 1.0 environment.
TEST_F(SimpleScene, ShaderModulesPassTheSpirvValidator) {
    ASSERT_NE(scene_, nullptr);
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "spirv";
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < scene().shaders.size(); ++i) {
        const auto& module = scene().shaders[i];
        const std::string path = (dir / ("module" + std::to_string(i) + ".spv")).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the validator opens it. The code is held in 32-bit words, hence the
        // size times 4.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(module.code.data()),
                   static_cast<std::streamsize>(module.code.size() * 4));
        const pid_t pid = fork();
        if (pid == 0) {
            // On success execl doesn't return, so the line after it runs only if the validator
            // could not be started.
            execl(MW_SPIRV_VAL, MW_SPIRV_VAL, "--target-env", "vulkan1.0", path.c_str(),
                  static_cast<char*>(nullptr));
            // _exit skips the exit handlers and the buffered output that the child inherited from
            // the test process. The status 127 is not zero, so the parent counts it as a failure.
            _exit(127);
        }
        int status = 0;
        // Waits for each child before the next module is written, so the validators run one after
        // another and none is left as a zombie.
        waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a
        // validator ended by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << scene().name(module.header.nameIndex) << " (module " << i << ")";
    }
}
#endif

} // namespace
