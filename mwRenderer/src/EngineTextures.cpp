/*
 * Creates and fills the built-in textures and turns effect descriptions into effect objects.
 * Textures go through two steps: createEngineTextures appends empty ones to a list, and
 * uploadEngineTexturesData later indexes that list by EngineTexture, taking texels either from
 * constants here or from files whose size must match exactly. Effects pass from the parser through
 * the shader cache to modules and reflections, which are joined by stage slot. Failures are logged
 * and gathered into a bool while the remaining textures or effects are still processed.
 */
#include "mwRenderer/src/EngineTextures.h"

#include <fstream>
#include <memory>

#include "foundation/Log.h"
#include "gfx/Formats.h"
#include "gfx/GPUResourceManager.h"
#include "mwRenderer/src/EffectCreation.h"
#include "mwRenderer/src/EffectsParser.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

namespace mwRenderer {

namespace {

mwCommon::Logger& logger() {
    return mwCommon::Logger::getInstance();
}

// Sky faces in layer order (+X, -X, +Y, -Y, +Z, -Z) as RGBA8 texels read little-endian: mid grey sides,
// a light grey top and a dark grey bottom, all opaque.
constexpr uint32_t c_skyFaces[6] = {0xff808080u, 0xff808080u, 0xffc4c4c4u,
                                    0xff404040u, 0xff808080u, 0xff808080u};
constexpr uint32_t c_vignetteTexel = 0xffffffffu;

// Writes the lowest byte first by shifting, so the result doesn't depend on the byte order of the
// machine. 0xffc4c4c4 gives c4, c4, c4, ff, which puts the alpha last as RGBA8 expects.
void toBytes(uint32_t value, uint8_t (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Widening the first factor makes the whole product 64 bits wide. Mip and layer counts don't
// enter, so the result covers one layer of one mip: the 16 x 16 x 16 gradient at 4 bytes per texel
// needs 16384 bytes.
uint64_t texelBytes(TextureInfos::TextureInfo const& info) {
    return uint64_t(info.width) * info.height * info.depth * mwGfx::getBytesPerPixel(info.format);
}

// The whole file, which must hold exactly the texture's texels.
bool readTextureData(std::string const& path, TextureInfos::TextureInfo const& info,
                     std::vector<uint8_t>& bytes) {
    // Opening at the end lets tellg report the file size straight away.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not open engine texture data %s for %s",
                     path.c_str(), info.name.c_str());
        return false;
    }
    std::streamoff const size = file.tellg();
    uint64_t const expected = texelBytes(info);
    // A failed tellg returns -1, which the unsigned cast would turn into a huge number, so the
    // sign is tested first.
    if (size < 0 || uint64_t(size) != expected) {
        logger().Log(mwCommon::Logger::Error, 2048, "Engine texture data %s has %lld bytes, %s needs %llu",
                     path.c_str(), static_cast<long long>(size), info.name.c_str(),
                     static_cast<unsigned long long>(expected));
        return false;
    }
    bytes.resize(expected);
    // The stream still stands at the end from the size query and has to be rewound before reading.
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(expected));
    if (!file) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not read engine texture data %s", path.c_str());
        return false;
    }
    return true;
}

// False, with a log line naming the texture, when the graphics layer refused the upload.
bool uploadTexels(Texture& texture, mwGfx::TexelData const* const* texels,
                  TextureInfos::TextureInfo const& info) {
    if (texture.upload(texels)) {
        return true;
    }
    logger().Log(mwCommon::Logger::Error, 2048, "Engine texture %s could not be uploaded", info.name.c_str());
    return false;
}

// The size check comes before the upload, so a rejected file leaves the texture untouched.
bool uploadFromFile(Texture& texture, std::string const& path, TextureInfos::TextureInfo const& info) {
    std::vector<uint8_t> bytes;
    if (!readTextureData(path, info, bytes)) {
        return false;
    }
    mwGfx::TexelData const texels(bytes.data(), bytes.size(), info.width, info.height, info.depth,
                                  info.format);
    // The upload takes an array of pointers. The sky passes six, one per face, while a texture
    // with one layer and one mip passes one.
    mwGfx::TexelData const* const list[1] = {&texels};
    return uploadTexels(texture, list, info);
}

// ShaderPipelineDefinition slot of a stage value; -1 for anything but a single shader stage.
int slotForStage(uint32_t stage) {
    // These numbers must agree with the slots indices that createEffects reads, 0 for vertex up to
    // 5 for compute. A value combining several stage bits equals none of the cases and gives -1.
    switch (stage) {
    case mwGfx::MW_SHADER_STAGE_VERTEX:
        return 0;
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL:
        return 1;
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION:
        return 2;
    case mwGfx::MW_SHADER_STAGE_GEOMETRY:
        return 3;
    case mwGfx::MW_SHADER_STAGE_FRAGMENT:
        return 4;
    case mwGfx::MW_SHADER_STAGE_COMPUTE:
        return 5;
    default:
        return -1;
    }
}

// One shader of an effect, held between loading and module creation. createEffects keeps pointers
// to the reflection, so the vector of stages must not be resized after loadStages.
struct LoadedStage {
    int slot = -1;
    std::vector<uint8_t> code;
    ShaderReflection reflection;
};

// Every stage's code and reflection from the cache; false, with a log line, when one cannot be had.
bool loadStages(ShaderCache const& cache, EffectsParser::Effect const& effect,
                std::vector<LoadedStage>& stages) {
    // Sized once up front, so stages[k] belongs to effect.shaders[k].
    stages.resize(effect.shaders.size());
    for (size_t k = 0; k < effect.shaders.size(); ++k) {
        EffectsParser::Shader const& shader = effect.shaders[k];
        LoadedStage& stage = stages[k];
        stage.slot = slotForStage(shader.stage);
        // The chain stops at the first problem, so the cache isn't asked about a shader whose
        // stage is unknown, and one reason is logged per effect.
        char const* problem = nullptr;
        if (stage.slot < 0) {
            problem = "has no known shader stage";
        } else if (!cache.getShaderCode(effect, shader, stage.code)) {
            problem = "has no compiled code in the shader cache";
        } else if (!cache.getShaderReflection(effect, shader, stage.reflection)) {
            problem = "has no reflection in the shader cache";
        }
        if (problem != nullptr) {
            logger().Log(mwCommon::Logger::Error, 2048, "Effect %s is not created: shader %s %s",
                         effect.name.c_str(), shader.file.c_str(), problem);
            return false;
        }
    }
    return true;
}

} // namespace

void createEngineTextures(ResourcePool* pool, std::vector<SharedPtr<Texture>>& engineTextures) {
    uint32_t const usage = mwGfx::MW_IMAGE_USAGE_UPLOAD | mwGfx::MW_IMAGE_USAGE_SAMPLED;
    // This order must match EngineTexture because the upload finds textures by position. Since
    // entries are appended, the positions hold only if the list was empty before the call.
    for (TextureInfos::TextureInfo const* info : {&TextureInfos::c_defaultSky, &TextureInfos::c_colorGradient,
                                                  &TextureInfos::c_vignette, &TextureInfos::c_brdfLut}) {
        engineTextures.push_back(pool->createTexture(info->imageType, info->width, info->height, info->depth,
                                                     info->format, info->mipCount, info->layerCount,
                                                     info->name, usage));
    }
}

bool uploadEngineTexturesData(RenderResourceManager& manager,
                              std::vector<SharedPtr<Texture>> const& engineTextures,
                              std::string const& assetDirectory) {
    // Guards the four indexed accesses below; a longer list is accepted.
    if (engineTextures.size() < ENGINE_TEXTURE_COUNT) {
        logger().Log(mwCommon::Logger::Error, 2048, "Engine textures have not been created");
        return false;
    }

    // The unique_ptrs own the face descriptions and keep each at a fixed address while the vector
    // grows, so the raw pointers in faceList stay valid.
    std::vector<std::unique_ptr<mwGfx::TexelData>> faces;
    std::vector<mwGfx::TexelData const*> faceList;
    for (uint32_t value : c_skyFaces) {
        uint8_t bytes[4];
        toBytes(value, bytes);
        faces.push_back(
            std::make_unique<mwGfx::TexelData>(bytes, sizeof(bytes), 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM));
        faceList.push_back(faces.back().get());
    }
    Texture& sky = *engineTextures[ENGINE_TEXTURE_SKY];
    bool ok = uploadTexels(sky, faceList.data(), TextureInfos::c_defaultSky);
    manager.setTextureForSemantic(TEXTURE_SEMANTIC_SKY, TextureHandle(sky.getId()));

    // The upload stands left of && so that it runs even after an earlier failure; with ok first,
    // one bad texture would skip the rest.
    ok = uploadFromFile(*engineTextures[ENGINE_TEXTURE_COLOR_GRADIENT],
                        assetDirectory + TextureInfos::c_colorGradientFilename,
                        TextureInfos::c_colorGradient) &&
         ok;

    uint8_t white[4];
    toBytes(c_vignetteTexel, white);
    mwGfx::TexelData const vignette(white, sizeof(white), 1, 1, mwGfx::MW_FORMAT_RGBA8_UNORM);
    mwGfx::TexelData const* const vignetteList[1] = {&vignette};
    ok = uploadTexels(*engineTextures[ENGINE_TEXTURE_VIGNETTE], vignetteList, TextureInfos::c_vignette) && ok;

    ok = uploadFromFile(*engineTextures[ENGINE_TEXTURE_BRDF_LUT],
                        assetDirectory + TextureInfos::c_brdfLutFilename, TextureInfos::c_brdfLut) &&
         ok;
    return ok;
}

bool createEffects(RenderResourceManager& manager, std::vector<std::string> const& files,
                   std::vector<SharedPtr<ShaderModule>>& shaderModules,
                   std::vector<SharedPtr<Effect>>& effects, std::string const& cacheDirectory) {
    bool ok = true;
    EffectsParser parser;
    for (std::string const& file : files) {
        // Parsing comes before && ok so that every file is parsed, even after one has failed.
        ok = parser.parse(file) && ok;
    }

    ShaderCache cache(cacheDirectory);
    // Must run before loadStages, which reads its code and reflection from the cache. A failure
    // here doesn't stop the loop: effects whose stages can be loaded are still created.
    ok = cache.compileUncachedShaders(parser) && ok;

    for (auto const& [fileName, fileEffects] : parser.getEffects()) {
        for (EffectsParser::Effect const& description : fileEffects) {
            std::vector<LoadedStage> stages;
            // All stages are loaded before the first module is made, so a failing effect adds
            // nothing to shaderModules.
            if (!loadStages(cache, description, stages)) {
                ok = false;
                continue;
            }
            ShaderPipelineDefinition definition;
            // Starts as all null, so a stage the effect doesn't use reaches
            // createEffectFromShaders as a null reflection.
            ShaderReflection const* slots[ShaderPipelineDefinition::kStageCount] = {};
            for (LoadedStage const& stage : stages) {
                SharedPtr<ShaderModule> module =
                    manager.createShaderModule(description.name, stage.code.data(), stage.code.size());
                shaderModules.push_back(module);
                definition.stages[stage.slot].module = module;
                // Points into stages, which lives until the end of this iteration and so outlasts
                // the effect creation below. If two shaders shared a stage, the later one would
                // take the slot.
                slots[stage.slot] = &stage.reflection;
            }
            ShaderReflections reflections;
            reflections.vertex = slots[0];
            reflections.tessellationControl = slots[1];
            reflections.tessellationEvaluation = slots[2];
            reflections.geometry = slots[3];
            reflections.fragment = slots[4];
            reflections.compute = slots[5];
            effects.push_back(createEffectFromShaders(manager, definition, reflections,
                                                      description.dynamicBuffers, description.name,
                                                      static_cast<Effect::EffectFlags>(description.flags)));
        }
    }
    return ok;
}

} // namespace mwRenderer
