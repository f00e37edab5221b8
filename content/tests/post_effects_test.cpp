// The post-processing effects the content tool writes: every effect the colour routines look up is
// there, over the position-and-texture-coordinate layout, and passes the binding check; a shader whose
// bindings differ from what its routine writes, colour or image-space, is refused with the effect and
// binding named.

#include "content/lib/EffectContract.h"
#include "content/lib/PostEffects.h"
#include "gfx/GfxTypes.h"
#include "tools/qarwriter/QarWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The effect names the routines look up (the pass tables of the five routines and the shared copy).
const std::vector<std::string> kLookedUp = {"tonemap",
                                            "tonemapWithAverageLuminance",
                                            "calculateLogAvgLuminance2x2",
                                            "downsampleLuminance2x2",
                                            "luminanceCutoff",
                                            "downsample2x2Block",
                                            "gaussianBlurVertical",
                                            "gaussianBlurHorizontal",
                                            "textureToTextureWithMultiplier",
                                            "colorGrading",
                                            "colorGradingWithSRGBConversion",
                                            "vignette",
                                            "chromaticAberration",
                                            "textureToTexture"};

// The scene starts with two layouts and no effects, so every descriptor found after the append was
// written by that call and can be compared whole with the expected table.
TEST(PostEffects, EveryLookedUpEffectIsWrittenAndPassesTheCheck) {
    mw::QarScene scene;
    // A scene that already has the layout keeps using it.
    mw::QarVertexLayout positions;
    // Position alone sits at index 0 as a near match: picking the first layout, or matching only
    // the first format, would give index 0 and fail the index check below.
    positions.formats = {mwGfx::MW_FORMAT_RGB32_FLOAT};
    mw::QarVertexLayout positionUv;
    positionUv.formats = {mwGfx::MW_FORMAT_RGB32_FLOAT, mwGfx::MW_FORMAT_RG32_FLOAT};
    scene.vertexLayouts = {positions, positionUv};
    std::string error;
    ASSERT_TRUE(mwContent::appendColorPostEffects(scene, MW_CONTENT_SHADER_DIR, error)) << error;
    // Still two: the append found the matching layout and added no duplicate.
    EXPECT_EQ(scene.vertexLayouts.size(), 2u);

    std::vector<std::string> written;
    for (const mw::QarMaterialDescriptor& effect : scene.materialDescriptors) {
        written.push_back(scene.name(effect.head.nameIndex));
        EXPECT_EQ(effect.head.vertexLayoutIndex, 1u) << written.back();
        EXPECT_EQ(effect.stages.size(), 2u) << written.back();
    }
    // Both lists are sorted because the order of writing is not part of the contract. Comparing
    // vectors rather than sets also catches an effect written twice.
    std::vector<std::string> expected = kLookedUp;
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(mwContent::colorPostEffectNames().size(), kLookedUp.size());

    std::vector<std::string> errors;
    // front() on an empty vector is undefined, hence the empty() test before the message is built.
    EXPECT_TRUE(mwContent::checkSceneEffects(scene, errors)) << (errors.empty() ? "" : errors.front());
    // The colour gradient is bound as a 3D texture of the file's kind 1.
    const auto grading = std::find_if(
        scene.materialDescriptors.begin(), scene.materialDescriptors.end(),
        [&](const mw::QarMaterialDescriptor& d) { return scene.name(d.head.nameIndex) == "colorGrading"; });
    // The asserts stop the test here, since the lines below dereference the iterator and index
    // bindings[1].
    ASSERT_NE(grading, scene.materialDescriptors.end());
    ASSERT_EQ(grading->bindings.size(), 2u);
    EXPECT_EQ(grading->bindings[1].block.binding, 1u);
    EXPECT_EQ(grading->bindings[1].block.kind, 1u);

    // Completes the scene before it is serialised; the write then shows that the appended effects
    // also fit the file format, not just the binding check.
    mw::completeQarScene(scene);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(mw::writeQar(scene, bytes, &error)) << error;
}

// The colour routines' effects and the image-space ones in one table.
TEST(PostEffects, AShaderThatDisagreesWithItsRoutineIsRefused) {
    using Append = bool (*)(mw::QarScene&, const std::string&, std::string&);
    // Both functions share one signature, so a table row can choose which effect group is built
    // from the edited shaders.
    const Append color = mwContent::appendColorPostEffects;
    const Append imageSpace = mwContent::appendImageSpacePostEffects;
    struct Case {
        Append append;
        const char* file;
        const char* from;
        const char* to;
        const char* message; // part of the error
    };
    // Each row makes one edit: a block grows, a texture changes its dimension, or a binding moves.
    // In the vignette row the added float makes two 4-byte floats, hence the 8 bytes in the
    // message. The luminance row keeps a sampler named sceneColor, at binding 3, so the shader
    // body still resolves while a 3D sampler takes binding 0.
    const Case cases[] = {
        {color, "vignette.frag", "    float intensity;\n", "    float intensity;\n    float extra;\n",
         "effect \"vignette\": set 0 binding 1 (intensity): the shader declares 8 bytes"},
        {color, "luminance_cutoff.frag", "layout(set = 0, binding = 0) uniform sampler2D sceneColor;",
         "layout(set = 0, binding = 0) uniform sampler3D sceneColorVolume;\n"
         "layout(set = 0, binding = 3) uniform sampler2D sceneColor;",
         "effect \"luminanceCutoff\": set 0 binding 0 (pass input): the shader declares a 3D texture"},
        {color, "chromatic_aberration.frag", "layout(std140, set = 0, binding = 1)",
         "layout(std140, set = 0, binding = 2)",
         "effect \"chromaticAberration\": set 0 binding 1 (aberration parameters)"},
        {imageSpace, "light_rays.frag", "    float exposure;\n", "    float exposure;\n    float extra;\n",
         "effect \"generateLightRays\": set 0 binding 1 (ray parameters): the shader declares 32 bytes"},
        {imageSpace, "assao_apply.frag", "layout(set = 0, binding = 1) uniform sampler2DArray",
         "layout(set = 0, binding = 2) uniform sampler2DArray",
         "effect \"ASSAOApplyEdgeAware\": set 0 binding 1 (occlusion parts)"},
        {imageSpace, "cmaa_process.frag", "layout(set = 0, binding = 3, rgba8) uniform writeonly image2D result;",
         "layout(set = 0, binding = 5, rgba8) uniform writeonly image2D result;",
         "effect \"CMAAProcessAndApply\": set 0 binding 3 (result)"},
    };
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("mw_post_effects_" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Clears the previous case's edited shader; copy_file without an overwrite option also
        // fails when the target exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The append function takes a directory and builds its whole group from it, so the
        // unedited shaders must be there too.
        for (const fs::directory_entry& e : fs::directory_iterator(MW_CONTENT_SHADER_DIR)) {
            fs::copy_file(e.path(), dir / e.path().filename());
        }
        std::stringstream text;
        text << std::ifstream(dir / c.file).rdbuf();
        std::string source = text.str();
        const size_t at = source.find(c.from);
        // If the shader's text no longer holds the fragment, the case stops here; replace() at
        // npos would throw.
        ASSERT_NE(at, std::string::npos);
        source.replace(at, std::string(c.from).size(), c.to);
        // The temporary stream is flushed and closed at the end of this statement, so the append
        // below reads the complete edited file.
        std::ofstream(dir / c.file) << source;

        mw::QarScene scene;
        std::string error;
        EXPECT_FALSE(c.append(scene, dir.string(), error));
        // Searches for a part of the error, leaving the rest of its wording free to change.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

} // namespace
