// The package form of the shipped scene, written by the content tool, loaded through the resource
// loader's thread: it gives the same scenario as the scene file (nodes, meshes, materials, textures,
// cameras, lights and the timeline played through the flight). Also the "pkg" road of the scene source
// over the tool's manifest.

#include "content/lib/SceneBuilder.h"
#include "src/scenario/tests/SceneTestSupport.h"

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/Texture.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/ResourceScenarioLoader.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/loader/package/Streamers.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/RenderObject.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace NorvaneEngine::Loader;
using namespace NorvaneEngine::Scene;

using Loader = ResourceLoader<StreamerContext>;

// Elements go out column by column, because glm's first index is the column; a translation
// therefore shows as the 13th to 15th numbers. The stream keeps its default six significant
// digits, so 1234.5678 becomes "1234.57" and smaller differences don't count as differences.
std::string matrixText(const glm::mat4& m) {
    std::ostringstream out;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            out << m[c][r] << ' ';
        }
    }
    return out.str();
}

// Walks the tree depth first and writes a node before its children, so depth and sibling order are
// compared along with the contents. A root with one child and one grandchild gives lines with
// depths 0, 1 and 2 in that order.
void describeTree(const Object& object, int depth, std::vector<std::string>& lines) {
    lines.push_back("node " + std::to_string(depth) + " " + object.getName() + " type " +
                    std::to_string(object.Type()) + " visible " + std::to_string(object.isVisible()) +
                    " local " + matrixText(object.getLocalMatrix()));
    for (const Object* child : object.getChildren()) {
        describeTree(*child, depth + 1, lines);
    }
}

// Gives "-" both for a null effect and for an effect without a module at this stage, so a depth
// effect with no fragment module can still be written as a line.
std::string moduleName(const mwRenderer::Effect* effect, mwGfx::MwShaderStageFlags stage) {
    const mwRenderer::ShaderModule* module = effect != nullptr ? effect->getShader(stage) : nullptr;
    return module != nullptr ? module->getName() : "-";
}

// Everything the two forms must agree on, as text lines (object addresses and handles left out).
std::vector<std::string> describe(Scenario& scenario, scenetest::RendererRig& rig) {
    std::vector<std::string> lines;
    const mw::AssetLoader* assets = scenario.getAssetLoader();
    // A lone line instead of a crash: expectSame then shows this text against the first line of
    // the other list.
    if (assets == nullptr) {
        return {"no asset loader"};
    }
    const mw::QarRecords& records = assets->getRecords();
    // The cast fixes the lookup to the nodes of the QarSceneCommon base.
    lines.push_back("records " +
                    std::to_string(static_cast<const mw::QarSceneCommon&>(records).nodes.size()));
    // Compares the sizes of the mesh data only; the vertex contents are not part of the text.
    for (const mw::QarMeshRecord& mesh : records.meshes) {
        lines.push_back("mesh record " + std::to_string(mesh.header.indexCount) + " " +
                        std::to_string(mesh.vertexCount) + " " + std::to_string(mesh.stride));
    }
    // Looping over the addresses of the two lists avoids copying them. An empty slot still gives a
    // line, so the lines after it keep their positions in both descriptions.
    for (const auto* list : {&assets->getTextures(), &assets->getCubemaps()}) {
        for (const auto& t : *list) {
            lines.push_back(t ? "texture " + std::to_string(t->getWidth()) + "x" +
                                    std::to_string(t->getHeight()) + "x" + std::to_string(t->getDepth()) +
                                    " format " + std::to_string(t->getFormat()) + " mips " +
                                    std::to_string(t->getMipCount()) + " layers " +
                                    std::to_string(t->getLayerCount())
                              : "texture missing");
        }
    }
    for (const auto& m : assets->getShaderModuleList()) {
        lines.push_back(m ? "module " + m->getName() : "module missing");
    }
    describeTree(scenario.root, 0, lines);
    for (const RenderObject* object : scenario.getRenderObjects()) {
        const mwRenderer::RenderPrimitive* primitive = object->getPrimitive();
        // The mesh handle serves only for the lookup and is not printed, since two loads may hand
        // out different ones. A mesh that isn't found counts as 0 indices.
        const auto mesh = rig.manager.getMesh(object->getMesh());
        std::string line = "render " + object->getName() + " indices " +
                           std::to_string(mesh ? mesh->getIndexCount() : 0) + " materials";
        // Goes over the primitive's materials, not the object's own list, so the shadow and
        // prepass materials appended behind the object's own are compared too. The null test is
        // part of the loop condition, so an object without a primitive ends its line after
        // "materials".
        for (uint64_t i = 0; primitive != nullptr && i < primitive->getMaterialCount(); ++i) {
            const mwRenderer::Material* material = primitive->getMaterial(i);
            // Render type ids are written as numbers, so both managers must give the same id to
            // the same render type.
            line += " " + std::to_string(material->getRenderTypeId()) + ":" +
                    moduleName(material->getEffect(), mwGfx::MW_SHADER_STAGE_VERTEX) + "/" +
                    moduleName(material->getEffect(), mwGfx::MW_SHADER_STAGE_FRAGMENT);
        }
        lines.push_back(line);
    }
    for (const LightObject* light : scenario.getLights()) {
        lines.push_back("light " + light->getName() + " " + std::to_string(light->getLightType()) + " " +
                        std::to_string(light->getCastsShadow()));
    }
    // The timeline: the active camera, its place and lens at frames around the cut and the zoom.
    if (!scenario.init()) {
        // Keeps the lines gathered so far, so a failure in just one form shows up as a difference
        // at this entry.
        lines.push_back("init failed");
        return lines;
    }
    mwGfx::Animator* animator = scenario.animator;
    lines.push_back("frames " + std::to_string(animator->maxFrameCount()));
    for (uint32_t frame : {10u, mwContent::kCameraCutFrame - 10, mwContent::kCameraCutFrame + 10,
                           mwContent::kZoomEndFrame - 100, mwContent::kZoomEndFrame + 10}) {
        // The jump selects the frame and the update with a zero time step applies it to the scene,
        // so the camera must be read after both.
        animator->jumpToFrame(frame);
        scenario.update(0.0f, 0.0f);
        // active_cam is static, shared by all scenarios, which is why it is read again for each
        // frame and cleared before each load in these tests.
        const Camera* active = Camera::active_cam;
        lines.push_back("frame " + std::to_string(frame) + " camera " + (active ? active->getName() : "-") +
                        " fov " + std::to_string(active ? active->getFoV() : 0.0f) + " at " +
                        (active ? matrixText(active->getModelMatrix()) : ""));
    }
    return lines;
}

// The ASSERT macros return from this helper only; the calling test runs on. Differing sizes don't
// end the comparison, because the first differing line tells more than the two counts.
void expectSame(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    // Keeps two short failure texts from passing as equal, such as the same one-line error from
    // both forms.
    ASSERT_GT(expected.size(), 300u);
    EXPECT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
        // Stops at the first difference, since one extra line would shift all the later ones and
        // make them fail as well.
        ASSERT_EQ(expected[i], actual[i]) << "line " << i;
    }
}

// The scenario is declared after the rig and so destroyed before it, while the renderer it was
// loaded with still exists. Only text leaves the function, so nothing returned refers to either.
std::vector<std::string> describeQarScene() {
    scenetest::RendererRig rig;
    Camera::active_cam = nullptr;
    std::unique_ptr<Scenario> scenario(loadScene(MW_CONTENT_SIMPLE_SCENE, &rig.renderer));
    if (!scenario) {
        return {"the scene file did not load"};
    }
    return describe(*scenario, rig);
}

TEST(ScenePackage, LoadsThroughTheLoaderThreadAsTheSceneFile) {
    const std::vector<std::string> expected = describeQarScene();

    scenetest::RendererRig rig;
    // The scenario that describeQarScene played is gone by now, and active_cam may still point at
    // one of its cameras.
    Camera::active_cam = nullptr;
    LogCapture log;
    StreamerContext context{nullptr, &rig.manager, {}, &rig.renderer};
    Loader::Streamers types;
    // The temporary loader is used just to fill types and ends with this statement.
    ResourceScenarioLoader(*mwGfx::MarrowGlobalObject::singleton, &rig.renderer, &rig.manager)
        .loadPkgResourceTypes(types);
    ASSERT_EQ(types.size(), 9u); // 3, 4, 5 to 10, 25
    {
        // The loader gets a pointer to the context, so it lives in an inner block and is destroyed
        // before the context, the log and the rig.
        Loader loader(kPackageSceneFlags, &context, types, std::make_unique<NullResourceLoaderThread>());
        ASSERT_TRUE(loader.mount(MW_CONTENT_SIMPLE_PACKAGE)) << log.text();
        const std::vector<int32_t> scenes = loader.getResourcesWithType(25);
        ASSERT_EQ(scenes.size(), 1u);
        EXPECT_EQ(loader.getResourceName("simple_bc7"), scenes[0]);

        // load hands out a ticket, and the wait on it has to come before isLoaded and getResource
        // are asked for the result.
        const int32_t ticket = loader.load(scenes[0]);
        ASSERT_GE(ticket, 0);
        loader.wait(ticket);
        ASSERT_TRUE(loader.isLoaded(scenes[0])) << log.text();
        // The cast is unchecked and rests on the id having come from the list of type 25. The
        // loader keeps the scenario, so the test doesn't delete it.
        auto* scenario = static_cast<Scenario*>(loader.getResource(scenes[0]));
        ASSERT_NE(scenario, nullptr);
        EXPECT_FALSE(log.contains("[ERROR] ")) << log.text();

        // Every texture, cubemap and module is a loaded dependency held once by the scene.
        const mw::AssetLoader* assets = scenario->getAssetLoader();
        ASSERT_NE(assets, nullptr);
        // A copy, so that the ids can still be checked after the release, when assets must no
        // longer be used.
        const std::vector<uint32_t> ids = assets->getResourceIds();
        EXPECT_EQ(ids.size(), assets->getTextures().size() + assets->getCubemaps().size() +
                                  assets->getShaderModuleList().size());
        EXPECT_GE(ids.size(), 45u);
        for (uint32_t id : ids) {
            EXPECT_EQ(loader.referenceCount(static_cast<int32_t>(id)), 1u) << id;
        }

        // Has to run before the release, because it plays the scenario through the raw pointer.
        expectSame(expected, describe(*scenario, rig));

        // Releasing the scene releases its dependencies too.
        const int32_t released = loader.release(scenes[0]);
        // Releasing works by ticket as loading does, and the checks below hold only once it has
        // been waited for.
        ASSERT_GE(released, 0);
        loader.wait(released);
        EXPECT_FALSE(loader.isLoaded(scenes[0]));
        for (uint32_t id : ids) {
            EXPECT_FALSE(loader.isLoaded(static_cast<int32_t>(id))) << id;
        }
    }
}

TEST(ScenePackage, APkgRunLoadsTheSceneTheManifestLists) {
    const std::vector<std::string> expected = describeQarScene();

    scenetest::RendererRig rig;
    Camera::active_cam = nullptr;
    mw::CVars settings;
    settings.set("Type", new mw::CVarString("pkg"));
    settings.set("AssetPath", new mw::CVarString(MW_CONTENT_ASSET_DIR));
    settings.set("FilePath", new mw::CVarString(""));
    LogCapture log;
    // The capture starts before the source is made, so that the message about the starting thread
    // falls inside it.
    testing::internal::CaptureStdout();
    auto source = std::make_unique<ResourceScenarioLoader>(settings, &rig.renderer, &rig.manager);
    Scenario* scenario = source->loadScenario(false);
    ASSERT_NE(scenario, nullptr) << log.text();
    EXPECT_FALSE(log.contains("[FATAL ERROR] ")) << log.text();
    expectSame(expected, describe(*scenario, rig));
    // Destroying the source is what ends the thread, so this comes before the captured text is
    // read for the stop message. The scenario pointer is not used after this point.
    source.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("start resource loading thread\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stop resource loading thread\r\n"), std::string::npos) << out;
    // Compares positions in the text: both were found above, so the smaller one came first.
    EXPECT_LT(out.find("start resource loading thread"), out.find("stop resource loading thread"));
}

} // namespace
