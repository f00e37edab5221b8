// The debug interface's effect "imguiUIShader" against what the UI routine and the UI manager write:
// our shaders pass the binding check, and a fragment shader that samples the wrong binding is refused.

#include "content/lib/EffectContract.h"
#include "content/lib/ShaderCompiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace mwContent;

namespace {

const std::string kShaderDir = std::string(MW_TEST_SOURCE_DIR) + "/../shaders";

// A file that cannot be opened fails the test but does not stop it; the caller then gets an empty
// string.
std::string readShader(const char* file) {
    std::ifstream in(kShaderDir + "/" + file);
    EXPECT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scene with the one effect over a vertex and a fragment module, the 20-byte interface vertex
// (two RG32F attributes and the packed colour word) and binding blocks from the reflection.
mw::QarScene uiScene(const std::string& vertex, const std::string& fragment) {
    mw::QarScene scene;
    const std::string name = "imguiUIShader";
    // The pairs hold pointers, so the sources are not copied. Pushing vertex before fragment fixes
    // their places in scene.shaders, which the effect's stages refer to below.
    for (auto [source, stage] : {std::pair{&vertex, 1u}, std::pair{&fragment, 2u}}) {
        mw::QarShader shader;
        shader.header.stage = stage;
        EXPECT_TRUE(compileGlslSource(*source, stage, {}, kShaderDir, shader.code));
        scene.shaders.push_back(shader);
    }
    mw::QarVertexLayout layout;
    // List order is the input number: the colour word is input 2, the one named by the second
    // refusal case.
    layout.formats = {51, 51, 46};
    scene.vertexLayouts.push_back(layout);
    scene.names.push_back(name);
    mw::QarMaterialDescriptor effect;
    effect.head.nameIndex = 0;
    effect.head.vertexLayoutIndex = 0;
    // Stage number first, then the module's index in scene.shaders.
    effect.stages.push_back({1, 0});
    effect.stages.push_back({2, 1});
    std::vector<std::string> errors;
    const EffectContract* contract = findEffectContract(name);
    EXPECT_NE(contract, nullptr);
    // Takes addresses of vector elements, so both shaders must already be pushed; a later
    // push_back could move them.
    for (const ReflectedBinding& r : reflectEffectBindings(name, {&scene.shaders[0], &scene.shaders[1]}, errors)) {
        mw::QarMaterialBinding b;
        b.block.setIndex = r.set;
        b.block.binding = r.binding;
        b.block.stageMask = r.stageMask;
        // The null check above does not end the function, so a missing contract needs a fallback
        // kind here rather than a dereference.
        b.block.kind = contract ? contractKind(*contract, r) : 5;
        b.block.count = 1;
        effect.bindings.push_back(b);
    }
    // The streamed message is evaluated only on failure, when the list has an element, so front()
    // is valid.
    EXPECT_TRUE(errors.empty()) << errors.front();
    scene.materialDescriptors.push_back(effect);
    return scene;
}

TEST(UiEffectCheck, OurInterfaceShadersMatchTheRoutineAndTheManager) {
    const mw::QarScene scene = uiScene(readShader("imgui_ui.vert"), readShader("imgui_ui.frag"));
    std::vector<std::string> errors;
    EXPECT_TRUE(checkSceneEffects(scene, errors));
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Each case changes one shader and keeps the other. The binding blocks are reflected from the
// changed source, so they agree with it and the mismatch is with the contract; the vertex layout
// stays fixed, so the altered colour input disagrees with it.
TEST(UiEffectCheck, RefusesATextureAtAnotherBindingAndAWrongVertexInput) {
    struct Case {
        const char* what;
        std::string vertex;
        std::string fragment;
        const char* message;
    };
    const std::string vertex = readShader("imgui_ui.vert");
    const std::string fragment = readShader("imgui_ui.frag");
    // Changes the first match only. Text that is not found fails the test, since the case would
    // otherwise run on an unaltered shader.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const Case cases[] = {
        {"texture at set 2 binding 1", vertex,
         replaced(fragment, "set = 2, binding = 0", "set = 2, binding = 1"), "set 2 binding 0"},
        {"colour as four floats", replaced(vertex, "in int color0;", "in vec4 color0;"), fragment,
         "vertex input 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mw::QarScene scene = uiScene(c.vertex, c.fragment);
        std::vector<std::string> errors;
        EXPECT_FALSE(checkSceneEffects(scene, errors));
        // A refusal alone is not enough: at least one error must contain the expected text, so a
        // shader refused for an unrelated reason does not pass. Further errors are allowed.
        bool named = false;
        for (const std::string& e : errors) {
            named = named || e.find(c.message) != std::string::npos;
        }
        // The list may be empty here, so front() needs the guard.
        EXPECT_TRUE(named) << (errors.empty() ? std::string("no error") : errors.front());
    }
}

} // namespace
