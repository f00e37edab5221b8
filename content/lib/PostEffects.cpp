#include "content/lib/PostEffects.h"

#include "content/lib/EffectContract.h"
#include "content/lib/EffectWriter.h"
#include "gfx/GfxTypes.h"

#include <map>

namespace mwContent {

namespace {

struct PostShader {
    const char* key;
    const char* file;
    uint32_t stage;
    const char* define;
};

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

// The scene's layout of a position (RGB32 float) and one texture coordinate (RG32 float), added when
// it has none.
uint32_t positionUvLayout(mw::QarScene& scene) {
    const std::vector<uint32_t> formats = {mwGfx::MW_FORMAT_RGB32_FLOAT, mwGfx::MW_FORMAT_RG32_FLOAT};
    for (size_t i = 0; i < scene.vertexLayouts.size(); ++i) {
        if (scene.vertexLayouts[i].formats == formats) {
            return static_cast<uint32_t>(i);
        }
    }
    mw::QarVertexLayout layout;
    layout.formats = formats;
    scene.vertexLayouts.push_back(layout);
    return static_cast<uint32_t>(scene.vertexLayouts.size() - 1);
}

} // namespace

const std::vector<std::string>& colorPostEffectNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const PostEffect& e : kColorPostEffects) {
            list.emplace_back(e.name);
        }
        return list;
    }();
    return names;
}

bool appendColorPostEffects(mw::QarScene& scene, const std::string& shaderDirectory, std::string& error) {
    const uint32_t layout = positionUvLayout(scene);
    std::map<std::string, uint32_t> shaders;
    for (const PostShader& s : kColorPostShaders) {
        uint32_t index = 0;
        if (!appendShader(scene, s.key, shaderDirectory + "/" + s.file, s.stage, s.define, index, error)) {
            return false;
        }
        shaders[s.key] = index;
    }
    const size_t first = scene.materialDescriptors.size();
    for (const PostEffect& e : kColorPostEffects) {
        uint32_t index = 0;
        if (!appendEffect(scene, e.name, shaders.at(e.vertex), shaders.at(e.fragment), layout, index, error)) {
            return false;
        }
    }
    return checkEffectsFrom(scene, first, error);
}

} // namespace mwContent
