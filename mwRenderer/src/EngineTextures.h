#pragma once

// Renderer-wide resources that do not come from a scene: four built-in textures (a default sky cube, a
// colour-grading volume, a vignette texture and a BRDF lookup table) and effects built from effect
// description files through the shader cache. The Renderer keeps the lists these functions fill and holds
// a reference to every texture, shader module and effect in them until it is destroyed.

#include <cstdint>
#include <string>
#include <vector>

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/ShaderCache.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/Texture.h"

namespace mwRenderer {

class RenderResourceManager;
class ResourcePool;

struct TextureInfos {
    struct TextureInfo {
        mwGfx::MwImageType imageType;
        uint32_t width;
        uint32_t height;
        uint32_t depth;
        mwGfx::MwFormat format;
        uint32_t mipCount;
        uint32_t layerCount;
        std::string name; // the name the texture is registered under
    };

    static inline TextureInfo const c_defaultSky{mwGfx::MW_IMAGE_TYPE_CUBE,    1, 1, 1,
                                                 mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 6, "mw_sky"};
    static inline TextureInfo const c_colorGradient{mwGfx::MW_IMAGE_TYPE_3D,      16, 16, 16,
                                                    mwGfx::MW_FORMAT_RGBA8_UNORM, 1,  1,  "mw_colorGradient"};
    static inline TextureInfo const c_vignette{mwGfx::MW_IMAGE_TYPE_2D,      1, 1, 1,
                                               mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 1, "mw_vignette"};
    static inline TextureInfo const c_brdfLut{mwGfx::MW_IMAGE_TYPE_2D,     128, 128, 1,
                                              mwGfx::MW_FORMAT_RG16_FLOAT, 1,   1,   "mw_brdfLut"};

    static inline std::string const c_colorGradientFilename = "colorGradient.data";
    static inline std::string const c_brdfLutFilename = "brdfLut.data";
};

// Positions of the built-in textures in the engine texture list.
enum EngineTexture : uint32_t {
    ENGINE_TEXTURE_SKY = 0,
    ENGINE_TEXTURE_COLOR_GRADIENT = 1,
    ENGINE_TEXTURE_VIGNETTE = 2,
    ENGINE_TEXTURE_BRDF_LUT = 3,
    ENGINE_TEXTURE_COUNT = 4,
};

// Where the engine's data files are read from: the root fixed when the program is built (the working
// directory when none is given), followed by "assets/".
#ifdef MW_ENGINE_ASSET_ROOT
inline constexpr char c_engineAssetDirectory[] = MW_ENGINE_ASSET_ROOT "assets/";
#else
inline constexpr char c_engineAssetDirectory[] = "assets/";
#endif

// Creates the four built-in textures in the pool, in the order of EngineTexture, named and sampled, with
// uploads allowed, and appends a reference to each to engineTextures. The caller allocates the pool.
void createEngineTextures(ResourcePool* pool, std::vector<SharedPtr<Texture>>& engineTextures);

// Fills the built-in textures of engineTextures (as createEngineTextures made them, in an allocated
// pool) and registers the sky as the manager's TEXTURE_SEMANTIC_SKY. The colour-grading and BRDF tables
// are read from assetDirectory; a file that cannot be read or does not hold exactly the texture's bytes
// is logged and its texture is left without contents. False when anything was left unfilled.
bool uploadEngineTexturesData(RenderResourceManager& manager,
                              std::vector<SharedPtr<Texture>> const& engineTextures,
                              std::string const& assetDirectory = c_engineAssetDirectory);

// Parses the effect description files, compiles what the shader cache in cacheDirectory lacks, and
// creates every described effect with a shader module per stage, all named after the effect. References
// to the modules and effects are appended to shaderModules and effects. An effect with a stage whose
// compiled code or reflection cannot be loaded, or whose stage is not a shader stage, is logged and not
// created (and gets no modules). False when a file, a stage or an effect failed.
bool createEffects(RenderResourceManager& manager, std::vector<std::string> const& files,
                   std::vector<SharedPtr<ShaderModule>>& shaderModules,
                   std::vector<SharedPtr<Effect>>& effects,
                   std::string const& cacheDirectory = c_defaultShaderCacheDirectory);

} // namespace mwRenderer
