/*
 * Fills a scene with two groups of post-processing effects, colour and image-space, from constant
 * tables. Each append function finds or adds its vertex layouts, hands the rows of its shader
 * table to appendShader and keeps the returned indices by key, then creates the effects by looking
 * up their vertex and fragment keys. The shaders therefore have to come before the effects, and
 * the position of the group's first descriptor has to be taken between the two loops, because
 * checkEffectsFrom starts there at the end. The name functions read the same effect tables, so the
 * lists follow the tables without a second copy to maintain.
 */
#include "content/lib/PostEffects.h"

#include "content/lib/EffectContract.h"
#include "content/lib/EffectWriter.h"
#include "gfx/GfxTypes.h"

#include <map>

namespace mwContent {

namespace {

// One shader to compile. Several rows may share a source file and differ in their defines, so the
// key, not the file, identifies the result: tonemap.frag is listed twice, once plain and once with
// AVERAGE_LUMINANCE.
struct PostShader {
    const char* key;
    // Relative to the shader directory passed to the append functions, which join the two with a
    // slash.
    const char* file;
    // 1 in the rows of vertex shaders, 2 in those of fragment shaders.
    uint32_t stage;
    // Preprocessor lines for this variant, empty for none. One string can hold several, separated
    // by a newline, as the high-quality ambient occlusion row does.
    const char* define;
};

// One effect as a pair of shader keys. Both keys must occur in the shader table of the same group,
// because each append function looks them up in a map filled from that table alone.
struct PostEffect {
    const char* name;
    const char* vertex;
    const char* fragment;
};

// Colour routines.
const PostShader kColorPostShaders[] = {
    {"post_fullscreen_uv.vert", "fullscreen_uv.vert", 1, ""},
    {"tonemap.frag", "tonemap.frag", 2, ""},
    {"tonemap_average_luminance.frag", "tonemap.frag", 2, "#define AVERAGE_LUMINANCE 1"},
    {"log_luminance.frag", "luminance_downsample.frag", 2, "#define LOG_LUMINANCE 1"},
    {"luminance_downsample.frag", "luminance_downsample.frag", 2, ""},
    {"luminance_cutoff.frag", "luminance_cutoff.frag", 2, ""},
    {"downsample_2x2_block.frag", "downsample_2x2_block.frag", 2, ""},
    {"gaussian_blur_vertical.frag", "gaussian_blur_15x15.frag", 2, "#define BLUR_VERTICAL 1"},
    {"gaussian_blur_horizontal.frag", "gaussian_blur_15x15.frag", 2, "#define BLUR_HORIZONTAL 1"},
    {"texture_multiplier.frag", "texture_multiplier.frag", 2, ""},
    {"color_grading.frag", "color_grading.frag", 2, ""},
    {"color_grading_srgb.frag", "color_grading.frag", 2, "#define EXPLICIT_SRGB 1"},
    {"vignette.frag", "vignette.frag", 2, ""},
    {"chromatic_aberration.frag", "chromatic_aberration.frag", 2, ""},
    {"texture_to_texture.frag", "texture_to_texture.frag", 2, ""},
};

// The row order is the order of colorPostEffectNames() and of the appendEffect calls. All rows use
// the vertex shader with a texture coordinate, which is why appendColorPostEffects needs a single
// layout.
const PostEffect kColorPostEffects[] = {
    {"tonemap", "post_fullscreen_uv.vert", "tonemap.frag"},
    {"tonemapWithAverageLuminance", "post_fullscreen_uv.vert", "tonemap_average_luminance.frag"},
    {"calculateLogAvgLuminance2x2", "post_fullscreen_uv.vert", "log_luminance.frag"},
    {"downsampleLuminance2x2", "post_fullscreen_uv.vert", "luminance_downsample.frag"},
    {"luminanceCutoff", "post_fullscreen_uv.vert", "luminance_cutoff.frag"},
    {"downsample2x2Block", "post_fullscreen_uv.vert", "downsample_2x2_block.frag"},
    {"gaussianBlurVertical", "post_fullscreen_uv.vert", "gaussian_blur_vertical.frag"},
    {"gaussianBlurHorizontal", "post_fullscreen_uv.vert", "gaussian_blur_horizontal.frag"},
    {"textureToTextureWithMultiplier", "post_fullscreen_uv.vert", "texture_multiplier.frag"},
    {"colorGrading", "post_fullscreen_uv.vert", "color_grading.frag"},
    {"colorGradingWithSRGBConversion", "post_fullscreen_uv.vert", "color_grading_srgb.frag"},
    {"vignette", "post_fullscreen_uv.vert", "vignette.frag"},
    {"chromaticAberration", "post_fullscreen_uv.vert", "chromatic_aberration.frag"},
    {"textureToTexture", "post_fullscreen_uv.vert", "texture_to_texture.frag"},
};

// Image-space routines: ambient occlusion, light rays, depth of field, anti-aliasing.
const PostShader kImageSpacePostShaders[] = {
    {"is_fullscreen_uv.vert", "fullscreen_uv.vert", 1, ""},
    {"is_fullscreen_pos.vert", "fullscreen_pos.vert", 1, ""},
    {"is_assao_deinterleave_four.frag", "assao_deinterleave.frag", 2, "#define FOUR_PARTS 1"},
    {"is_assao_deinterleave_two.frag", "assao_deinterleave.frag", 2, ""},
    {"is_assao_generate_mip.frag", "assao_generate_mip.frag", 2, ""},
    {"is_assao_calculate_low.frag", "assao_calculate.frag", 2, "#define SAMPLE_COUNT 6"},
    {"is_assao_calculate_medium.frag", "assao_calculate.frag", 2, "#define SAMPLE_COUNT 9"},
    {"is_assao_calculate_high.frag", "assao_calculate.frag", 2, "#define SAMPLE_COUNT 12\n#define DEPTH_MIPS 1"},
    {"is_assao_blur_wide.frag", "assao_blur.frag", 2, "#define WIDE 1"},
    {"is_assao_blur.frag", "assao_blur.frag", 2, ""},
    {"is_assao_blur_ignorant.frag", "assao_blur.frag", 2, "#define EDGE_IGNORANT 1"},
    {"is_assao_apply_aware.frag", "assao_apply.frag", 2, "#define EDGE_AWARE 1"},
    {"is_assao_apply_ignorant.frag", "assao_apply.frag", 2, ""},
    {"is_assao_apply_half.frag", "assao_apply.frag", 2, "#define PART_COUNT 2"},
    {"is_light_ray_color_mask.frag", "light_ray_color_mask.frag", 2, ""},
    {"is_light_rays.frag", "light_rays.frag", 2, ""},
    {"is_dof_coc_map.frag", "dof_coc_map.frag", 2, ""},
    {"is_dof_downsample_coc.frag", "dof_downsample_coc.frag", 2, ""},
    {"is_dof_downsample_color.frag", "dof_downsample_color.frag", 2, ""},
    {"is_dof_near_far_layers.frag", "dof_near_far_layers.frag", 2, ""},
    {"is_dof_flood_fill.frag", "dof_flood_fill.frag", 2, ""},
    {"is_dof_composite_far.frag", "dof_composite_far.frag", 2, ""},
    {"is_dof_composite_near.frag", "dof_composite_near.frag", 2, ""},
    {"is_cmaa_edges0.frag", "cmaa_edges0.frag", 2, ""},
    {"is_cmaa_edges1.frag", "cmaa_edges1.frag", 2, ""},
    {"is_cmaa_edges1_r8.frag", "cmaa_edges1.frag", 2, "#define EDGES_R8 1"},
    {"is_cmaa_combine.frag", "cmaa_combine.frag", 2, ""},
    {"is_cmaa_combine_r8.frag", "cmaa_combine.frag", 2, "#define EDGES_R8 1"},
    {"is_cmaa_process.frag", "cmaa_process.frag", 2, ""},
};

// The vertex key also decides the vertex layout: rows with is_fullscreen_pos.vert get positions
// only, the others a texture coordinate as well. Changing the key of a row therefore changes the
// vertex data its effect expects.
const PostEffect kImageSpacePostEffects[] = {
    {"ASSAODeinterleaveFour", "is_fullscreen_pos.vert", "is_assao_deinterleave_four.frag"},
    {"ASSAODeinterleaveTwo", "is_fullscreen_pos.vert", "is_assao_deinterleave_two.frag"},
    {"ASSAOGenerateMip", "is_fullscreen_pos.vert", "is_assao_generate_mip.frag"},
    {"ASSAOCalculateAOQualityLow", "is_fullscreen_pos.vert", "is_assao_calculate_low.frag"},
    {"ASSAOCalculateAOQualityMedium", "is_fullscreen_pos.vert", "is_assao_calculate_medium.frag"},
    {"ASSAOCalculateAOQualityHigh", "is_fullscreen_pos.vert", "is_assao_calculate_high.frag"},
    {"ASSAOBlurEdgeAwareWide", "is_fullscreen_uv.vert", "is_assao_blur_wide.frag"},
    {"ASSAOBlurEdgeAware", "is_fullscreen_uv.vert", "is_assao_blur.frag"},
    {"ASSAOBlurEdgeIgnorant", "is_fullscreen_uv.vert", "is_assao_blur_ignorant.frag"},
    {"ASSAOApplyEdgeAware", "is_fullscreen_uv.vert", "is_assao_apply_aware.frag"},
    {"ASSAOApplyEdgeIgnorant", "is_fullscreen_uv.vert", "is_assao_apply_ignorant.frag"},
    {"ASSAOApplyEdgeIgnorantHalf", "is_fullscreen_uv.vert", "is_assao_apply_half.frag"},
    {"generateLightRayColorMask", "is_fullscreen_uv.vert", "is_light_ray_color_mask.frag"},
    {"generateLightRays", "is_fullscreen_uv.vert", "is_light_rays.frag"},
    {"DOFGenerateCoCMap", "is_fullscreen_uv.vert", "is_dof_coc_map.frag"},
    {"DOFDownsampleCoCMap", "is_fullscreen_uv.vert", "is_dof_downsample_coc.frag"},
    {"DOFDownsampleColor", "is_fullscreen_uv.vert", "is_dof_downsample_color.frag"},
    {"DOFProcessNearFarLayers", "is_fullscreen_uv.vert", "is_dof_near_far_layers.frag"},
    {"DOFFloodFillBlur", "is_fullscreen_uv.vert", "is_dof_flood_fill.frag"},
    {"DOFCompositeFarField", "is_fullscreen_uv.vert", "is_dof_composite_far.frag"},
    {"DOFCompositeNearField", "is_fullscreen_uv.vert", "is_dof_composite_near.frag"},
    {"CMAAEdges0", "is_fullscreen_pos.vert", "is_cmaa_edges0.frag"},
    {"CMAAEdges1", "is_fullscreen_pos.vert", "is_cmaa_edges1.frag"},
    {"CMAAEdges1R8", "is_fullscreen_pos.vert", "is_cmaa_edges1_r8.frag"},
    {"CMAACombineEdges", "is_fullscreen_pos.vert", "is_cmaa_combine.frag"},
    {"CMAACombineEdgesR8", "is_fullscreen_pos.vert", "is_cmaa_combine_r8.frag"},
    {"CMAAProcessAndApply", "is_fullscreen_pos.vert", "is_cmaa_process.frag"},
};

// The scene's layout of the formats, added when it has none.
uint32_t vertexLayout(mw::QarScene& scene, const std::vector<uint32_t>& formats) {
    // Only the formats are compared, in order and number, so a layout of position alone does not
    // match one of position and texture coordinate. The first match wins.
    for (size_t i = 0; i < scene.vertexLayouts.size(); ++i) {
        if (scene.vertexLayouts[i].formats == formats) {
            return static_cast<uint32_t>(i);
        }
    }
    mw::QarVertexLayout layout;
    layout.formats = formats;
    scene.vertexLayouts.push_back(layout);
    // An index is returned rather than a reference, since a later push_back may move the layouts
    // in memory.
    return static_cast<uint32_t>(scene.vertexLayouts.size() - 1);
}

// The scene's layout of a position (RGB32 float) and one texture coordinate (RG32 float).
uint32_t positionUvLayout(mw::QarScene& scene) {
    // The order is part of the layout: position first, then the texture coordinate. Swapping them
    // would give a different layout, not a match for an existing one.
    return vertexLayout(scene, {mwGfx::MW_FORMAT_RGB32_FLOAT, mwGfx::MW_FORMAT_RG32_FLOAT});
}

} // namespace

const std::vector<std::string>& colorPostEffectNames() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference. The language makes this initialisation happen once even with several threads.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const PostEffect& e : kColorPostEffects) {
            list.emplace_back(e.name);
        }
        return list;
    }();
    return names;
}

// Stops at the first step that fails and returns false with what the callee put in error. Nothing
// here takes back the layout or the shaders added before that, so after a failure the scene can
// hold part of the group.
bool appendColorPostEffects(mw::QarScene& scene, const std::string& shaderDirectory, std::string& error) {
    const uint32_t layout = positionUvLayout(scene);
    std::map<std::string, uint32_t> shaders;
    for (const PostShader& s : kColorPostShaders) {
        uint32_t index = 0;
        if (!appendShader(scene, s.key, shaderDirectory + "/" + s.file, s.stage, s.define, index, error)) {
            return false;
        }
        // The effects refer to shaders by this index. The scene may already contain other shaders,
        // so the position in the table cannot stand in for it.
        shaders[s.key] = index;
    }
    // Taken before the first effect is added, so that the final check covers this group and not
    // the descriptors that were already in the scene.
    const size_t first = scene.materialDescriptors.size();
    for (const PostEffect& e : kColorPostEffects) {
        uint32_t index = 0;
        // at() throws std::out_of_range for a key that the shader table lacks. A misspelt key in
        // the effect table thus shows up as an exception, not as a false result.
        if (!appendEffect(scene, e.name, shaders.at(e.vertex), shaders.at(e.fragment), layout, index,
                          error)) {
            return false;
        }
    }
    return checkEffectsFrom(scene, first, error);
}

const std::vector<std::string>& imageSpacePostEffectNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const PostEffect& e : kImageSpacePostEffects) {
            list.emplace_back(e.name);
        }
        return list;
    }();
    return names;
}

// Works like appendColorPostEffects, but with two layouts to choose from. When the colour group is
// already in the scene, its position and texture coordinate layout is found again and reused. The
// shaders are not shared: this group compiles fullscreen_uv.vert under its own key.
bool appendImageSpacePostEffects(mw::QarScene& scene, const std::string& shaderDirectory, std::string& error) {
    const uint32_t withUv = positionUvLayout(scene);
    const uint32_t positionOnly = vertexLayout(scene, {mwGfx::MW_FORMAT_RGB32_FLOAT});
    // Local to the call, so an effect of this group cannot refer to a shader of the colour group
    // by its key.
    std::map<std::string, uint32_t> shaders;
    for (const PostShader& s : kImageSpacePostShaders) {
        uint32_t index = 0;
        if (!appendShader(scene, s.key, shaderDirectory + "/" + s.file, s.stage, s.define, index, error)) {
            return false;
        }
        shaders[s.key] = index;
    }
    const size_t first = scene.materialDescriptors.size();
    for (const PostEffect& e : kImageSpacePostEffects) {
        // The std::string makes this a comparison of characters; comparing the two const char
        // pointers would depend on whether equal literals share storage. Another vertex shader
        // that takes positions only has to be added here, or its effects get the layout with
        // texture coordinates.
        const uint32_t layout = std::string(e.vertex) == "is_fullscreen_pos.vert" ? positionOnly : withUv;
        uint32_t index = 0;
        if (!appendEffect(scene, e.name, shaders.at(e.vertex), shaders.at(e.fragment), layout, index, error)) {
            return false;
        }
    }
    // Needs all effects of the group in place, as it goes through the scene from first on.
    return checkEffectsFrom(scene, first, error);
}

} // namespace mwContent
