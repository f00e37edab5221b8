// The build-time check of effects against the bindings their routines write: a table of faulty
// effects, each of which must be refused with a message naming the effect and the binding.

#include "content/lib/EffectContract.h"
#include "content/lib/ShaderCompiler.h"

#include <gtest/gtest.h>

#include <string>

using namespace mwContent;

namespace {

// This is the source that the zPrePass cases start from. In std140 the technique block's two
// arrays take 3 x 64 + 6 x 16 = 288 bytes, so `last` starts at byte 288 and pushes the block past
// that size; removing it gives the 288 in the first case's message. main() uses only `perView`,
// yet the cases count on all three blocks being reflected in set and binding order.
const char* kDepthVertex = R"(#version 450
layout(std140, set = 0, binding = 0) uniform Technique { mat4 m[3]; vec4 v[6]; float last; } technique;
layout(std140, set = 1, binding = 0) uniform PerObject { mat4 model; mat4 normalMatrix; } object;
layout(std140, set = 1, binding = 1) uniform PerView { mat4 mvp; } perView;
layout(location = 0) in vec3 inPosition;
void main() { gl_Position = perView.mvp * vec4(inPosition, 1.0); }
)";

// Edits a copy and changes the first match only, so a pattern must be specific enough to hit the
// intended place first.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // A fault whose pattern no longer matches would leave the source valid, so a miss is reported
    // here. It is an EXPECT because gtest's ASSERT macros need a function returning void.
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws when the position is npos.
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A scene holding one vertex-only effect named `name` over `source`, its binding blocks made from
// the reflection with the contract's kinds (as the content tool makes them).
mw::QarScene sceneWith(const std::string& name, const std::string& source, uint32_t layoutInputs = 1) {
    mw::QarScene scene;
    mw::QarShader shader;
    // Stage bit 1 is the vertex stage; the compile call and the effect's stage entry below must
    // use the same value.
    shader.header.stage = 1;
    EXPECT_TRUE(compileGlslSource(source, 1, {}, MW_TEST_SOURCE_DIR, shader.code));
    // The shader is stored by copy, so its code has to be compiled first.
    scene.shaders.push_back(shader);
    mw::QarVertexLayout layout;
    // Format 52 is RGB32F, matching the vec3 `inPosition`.
    layout.formats.assign(layoutInputs, 52);
    scene.vertexLayouts.push_back(layout);
    mw::QarMaterialDescriptor effect;
    scene.names.push_back(name);
    effect.head.nameIndex = 0;
    effect.head.vertexLayoutIndex = 0;
    // Stage 1 taken from shader index 0, the only one in the scene.
    effect.stages.push_back({1, 0});
    std::vector<std::string> errors;
    // Null for a name without a contract, such as "zPrepass"; every binding then gets kind 5, so
    // the scene can still be built and handed to the check.
    const EffectContract* contract = findEffectContract(name);
    for (const ReflectedBinding& r : reflectEffectBindings(name, {&scene.shaders[0]}, errors)) {
        mw::QarMaterialBinding b;
        b.block.setIndex = r.set;
        b.block.binding = r.binding;
        b.block.stageMask = r.stageMask;
        b.block.kind = contract ? contractKind(*contract, r) : 5;
        b.block.count = 1;
        effect.bindings.push_back(b);
    }
    scene.materialDescriptors.push_back(effect);
    return scene;
}

// The baseline for the zPrePass cases below: since the unedited scene passes, their refusals come
// from the single change each one makes.
TEST(EffectCheck, AcceptsADepthEffectThatMatchesItsRoutine) {
    const mw::QarScene scene = sceneWith("zPrePass", kDepthVertex);
    std::vector<std::string> errors;
    EXPECT_TRUE(checkSceneEffects(scene, errors));
    // The streamed front() is evaluated only when the expectation fails, thus never on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(EffectCheck, RefusesMismatchesNamingTheEffectAndBinding) {
    struct Case {
        const char* what;
        std::string effect;
        std::string source;
        // Changes the finished scene so that the file disagrees with its shader; null when the
        // fault is already in the source or the name.
        void (*edit)(mw::QarScene&);
        std::string expected; // part of the first message
    } cases[] = {
        {"technique block too small", "zPrePass", replaced(kDepthVertex, " float last;", ""), nullptr,
         "effect \"zPrePass\": set 0 binding 0 (common technique data): the shader declares 288 bytes"},
        {"per-view block missing", "shadowCaster",
         replaced(replaced(kDepthVertex,
                           "layout(std140, set = 1, binding = 1) uniform PerView { mat4 mvp; } perView;", ""),
                  "perView.mvp *", ""),
         nullptr,
         "effect \"shadowCaster\": set 1 binding 1 (per-view memory): the shadow map routine writes it"},
        {"binding the routine does not write", "zPrePass",
         replaced(kDepthVertex, "void main()",
                  "layout(std140, set = 0, binding = 3) uniform Extra { vec4 x; } extra;\nvoid main()"),
         nullptr, "effect \"zPrePass\": set 0 binding 3: the shader declares a uniform block"},
        {"texture where a block is written", "environmentDefault",
         "#version 450\nlayout(set = 0, binding = 0) uniform sampler2D notAMatrix;\n"
         "layout(set = 0, binding = 1) uniform samplerCube sky;\nlayout(location = 0) in vec3 p;\n"
         "void main() { gl_Position = texture(notAMatrix, p.xy) + texture(sky, p); }\n",
         nullptr,
         "effect \"environmentDefault\": set 0 binding 0 (sky matrix): the shader declares a 2D texture"},
        {"file kind differs from the routine's", "zPrePass", kDepthVertex,
         [](mw::QarScene& s) { s.materialDescriptors[0].bindings[0].block.kind = 5; },
         "effect \"zPrePass\": set 0 binding 0: the file's kind 5 is not the kind 4"},
        {"file stage mask differs from the shaders'", "zPrePass", kDepthVertex,
         [](mw::QarScene& s) { s.materialDescriptors[0].bindings[2].block.stageMask = 2; },
         "effect \"zPrePass\": set 1 binding 1: the file's stage mask 0x2 is not the shaders' 0x1"},
        {"file lacks a shader binding", "zPrePass", kDepthVertex,
         [](mw::QarScene& s) { s.materialDescriptors[0].bindings.pop_back(); },
         "effect \"zPrePass\": set 1 binding 1: a shader declares it but the file's effect does not"},
        {"vertex layout of the wrong size", "zPrePass", kDepthVertex,
         [](mw::QarScene& s) { s.vertexLayouts[0].formats.push_back(51); },
         "effect \"zPrePass\": vertex layout with 2 inputs, the z-prepass routine draws with 1"},
        {"unknown effect", "zPrepass", kDepthVertex, nullptr,
         "effect \"zPrepass\": no routine of the scene draws an effect of this name"},
    };
    for (const Case& c : cases) {
        mw::QarScene scene = sceneWith(c.effect, c.source);
        // Runs after the bindings were made from the reflection, so an edit reaches the file's
        // records and leaves the shader code alone.
        if (c.edit) {
            c.edit(scene);
        }
        std::vector<std::string> errors;
        EXPECT_FALSE(checkSceneEffects(scene, errors)) << c.what;
        // Stops the whole test, including later cases, when a refusal comes without a message.
        ASSERT_FALSE(errors.empty()) << c.what;
        bool found = false;
        for (const std::string& e : errors) {
            // A match in any message counts, whatever its position in the list.
            found |= e.find(c.expected) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.what << ": got \"" << errors.front() << "\"";
    }
}

} // namespace
