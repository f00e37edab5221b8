#include "content/lib/EffectContract.h"

#include "gfx/DescriptorSets.h"
#include "gfx/shadertools/ShaderReflection.h"

#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>

namespace mwContent {

namespace {

constexpr uint32_t kKindTexture = 1;
constexpr uint32_t kKindCubemap = 3;
constexpr uint32_t kKindDynamicUbo = 4;
constexpr uint32_t kKindUbo = 5;
constexpr uint32_t kKindSsbo = 6;
constexpr uint32_t kKindStorageImage = 7;

constexpr uint32_t kFoliageAlphaSemantic = 7;

// Common technique data, 292 bytes, in set 0 binding 0 of every scene technique.
const ContractBinding kTechniqueData{
    0, 0, ResourceClass::UniformBlock, 292, kKindDynamicUbo, 0, "common technique data"};
const ContractBinding kPerObject{
    1, 0, ResourceClass::UniformBlock, 128, kKindDynamicUbo, 0, "per-object memory"};
const ContractBinding kPerView{1, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "per-view memory"};

std::vector<EffectContract> makeContracts() {
    const ContractBinding simpleLight{
        0, 1, ResourceClass::UniformBlock, 32, kKindDynamicUbo, 0, "directional light"};
    const ContractBinding lightParameters{
        0, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "light parameters"};
    // The directional-lights-only handler's light array: 256 lights of 48 bytes, a plain UBO.
    const ContractBinding lightArray{0, 2, ResourceClass::UniformBlock, 256 * 48, kKindUbo, 0, "light array"};
    const ContractBinding foliageMask{
        2, 0, ResourceClass::Texture2D, 0, kKindTexture, kFoliageAlphaSemantic, "foliage alpha texture"};
    const ContractBinding skyMatrix{0, 0, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "sky matrix"};
    const ContractBinding skyCube{0, 1, ResourceClass::TextureCube, 0, kKindCubemap, 0, "sky cubemap"};
    // The debug interface: the depth-range matrix next to the technique data, and the draw command's
    // texture with the interface's sampler in the material's set 2.
    const ContractBinding uiNdcMatrix{0, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "NDC matrix"};
    const ContractBinding uiTexture{2, 0, ResourceClass::Texture2D, 0, kKindTexture, 0, "interface texture"};
    // The debug drawing: each shape's material holds its colour in a plain 16-byte block.
    const ContractBinding shapeColour{2, 0, ResourceClass::UniformBlock, 16, kKindUbo, 0, "shape colour"};

    const char* opaque = "simple opaque routine";
    const char* transparent = "transparent routine (lit, lighting flags 2)";
    return {
        {"opaqueLitDefault", opaque, {kTechniqueData, simpleLight, kPerObject, kPerView}, true, 4},
        {"opaqueLitExplicitSRGB", opaque, {kTechniqueData, simpleLight, kPerObject, kPerView}, true, 4},
        {"transparentLit",
         transparent,
         {kTechniqueData, lightParameters, lightArray, kPerObject, kPerView},
         true,
         4},
        {"foliageAlphaTested",
         transparent,
         {kTechniqueData, lightParameters, lightArray, kPerObject, kPerView, foliageMask},
         true,
         4},
        {"zPrePass", "z-prepass routine", {kTechniqueData, kPerObject, kPerView}, false, 1},
        {"zPrePassFoliage",
         "z-prepass routine",
         {kTechniqueData, kPerObject, kPerView, foliageMask},
         false,
         2},
        {"shadowCaster", "shadow map routine", {kTechniqueData, kPerObject, kPerView}, false, 1},
        {"shadowCasterFoliage",
         "shadow map routine",
         {kTechniqueData, kPerObject, kPerView, foliageMask},
         false,
         2},
        {"environmentDefault", "sky routine", {skyMatrix, skyCube}, false, 1},
        {"imguiUIShader",
         "UI routine",
         {kTechniqueData, uiNdcMatrix, kPerObject, kPerView, uiTexture},
         false,
         3},
        {"simplePrimitiveUnlit",
         "debug-draw routine",
         {kTechniqueData, kPerObject, kPerView, shapeColour},
         false,
         1},
        // The on-screen debug text: an unlit effect of the transparent sets (set 0 holds the technique data
        // alone) over the text mesh's position and colour; its material has no set of its own.
        {"debugUIShader",
         "transparent routine (unlit debug text)",
         {kTechniqueData, kPerObject, kPerView},
         false,
         2},
    };
}

// The medium pipeline's lit scene passes (lighting flags 5: tiled light lists and shadows) and its
// light culler, the uniform-buffer variant of 256 lights.
void appendClusteredLightingContracts(std::vector<EffectContract>& contracts) {
    const ContractBinding lightParameters{
        0, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "light parameters"};
    const ContractBinding lightArray{0, 2, ResourceClass::UniformBlock, 256 * 48, kKindUbo, 0, "light array"};
    const ContractBinding lightTiles{0, 3, ResourceClass::StorageBlock, 0, kKindSsbo, 0, "light tiles"};
    const ContractBinding shadowIndices{0, 4, ResourceClass::UniformBlock, 512, kKindUbo, 0, "shadow indices"};
    const ContractBinding receivers{
        0, 5, ResourceClass::UniformBlock, 16 + 64 * 112, kKindUbo, 0, "shadow receivers"};
    const ContractBinding shadowMaps{0, 6, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "shadow maps"};
    const std::vector<ContractBinding> lit = {kTechniqueData, lightParameters, lightArray, lightTiles,
                                              shadowIndices,  receivers,       shadowMaps, kPerObject,
                                              kPerView};
    contracts.push_back({"opaqueLitClustered", "opaque routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"transparentLitClustered", "transparent routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"foliageLitClustered", "transparent routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"ClusteredLightCullingComputeUboBounds",
                         "clustered light culler (uniform-buffer variant)",
                         {kTechniqueData, lightParameters,
                          ContractBinding{0, 2, ResourceClass::UniformBlock, 256 * 16, kKindUbo, 0, "cull data"},
                          lightTiles},
                         false,
                         0});
}

// The high-end pipeline's lit scene passes (lighting flags 5) and its light culler, the storage-buffer
// variant of 2048 lights. Its opaque pass (output configuration 1) draws the OPAQUE and the alpha-tested
// FOLIAGE sets into colour, normals and indirect light; the translucent routine adds the blurred scene
// chain and its level count to set 0.
void appendHighEndLightingContracts(std::vector<EffectContract>& contracts) {
    const ContractBinding lightParameters{
        0, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "light parameters"};
    const ContractBinding lightArray{
        0, 2, ResourceClass::StorageBlock, 2048 * 48, kKindSsbo, 0, "light array (storage buffer)"};
    const ContractBinding lightTiles{0, 3, ResourceClass::StorageBlock, 0, kKindSsbo, 0, "light tiles"};
    const ContractBinding shadowIndices{0, 4, ResourceClass::UniformBlock, 512, kKindUbo, 0, "shadow indices"};
    const ContractBinding receivers{
        0, 5, ResourceClass::UniformBlock, 16 + 64 * 112, kKindUbo, 0, "shadow receivers"};
    const ContractBinding shadowMaps{0, 6, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "shadow maps"};
    const ContractBinding foliageMask{
        2, 0, ResourceClass::Texture2D, 0, kKindTexture, kFoliageAlphaSemantic, "foliage alpha texture"};
    const ContractBinding sceneChain{0, 11, ResourceClass::Texture2D, 0, kKindTexture, 0, "scene colour chain"};
    const ContractBinding chainLevels{
        0, 12, ResourceClass::UniformBlock, 4, kKindDynamicUbo, 0, "scene chain level count"};
    const std::vector<ContractBinding> lit = {kTechniqueData, lightParameters, lightArray, lightTiles,
                                              shadowIndices,  receivers,       shadowMaps, kPerObject,
                                              kPerView};
    std::vector<ContractBinding> foliage = lit;
    foliage.push_back(foliageMask);
    std::vector<ContractBinding> translucent = lit;
    translucent.push_back(sceneChain);
    translucent.push_back(chainLevels);
    const char* opaque = "high-end opaque routine (lighting flags 5, output configuration 1)";
    contracts.push_back({"opaqueLitClusteredStorage", opaque, lit, true, 4});
    contracts.push_back({"foliageLitClusteredStorage", opaque, foliage, true, 4});
    contracts.push_back(
        {"transparentLitClusteredStorage", "high-end transparent routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"translucentLitClusteredStorage", "translucent routine (lighting flags 5)", translucent,
                         true, 4});
    contracts.push_back(
        {"ClusteredLightCullingComputeStorageBounds",
         "clustered light culler (storage-buffer variant)",
         {kTechniqueData, lightParameters,
          // A run-time array: the culler sizes it (2048 records of 16 bytes) and clamps the count to it.
          ContractBinding{0, 2, ResourceClass::StorageBlock, 0, kKindSsbo, 0, "cull data (storage buffer)"},
          lightTiles},
         false,
         0});
    // The translucent chain's blurs: the input level and the 16-byte size of the source level.
    for (const char* blur : {"gaussianBlurVertical15x15", "gaussianBlurHorizontal15x15"}) {
        contracts.push_back({blur,
                             "translucent routine's scene chain",
                             {ContractBinding{0, 0, ResourceClass::Texture2D, 0, kKindTexture, 0, "chain level"},
                              ContractBinding{0, 1, ResourceClass::UniformBlock, 16, kKindDynamicUbo, 0,
                                              "source level size"}},
                             false,
                             2});
    }
}

// Post-processing, colour routines: tonemap, bloom, colour grading, vignette, chromatic aberration.
// Set 0 only: binding 0 the pass's input (or texture), binding 1 its parameter block.
void appendColorPostContracts(std::vector<EffectContract>& contracts) {
    auto image = [](uint32_t binding, ResourceClass c, const char* what) {
        return ContractBinding{0, binding, c, 0, kKindTexture, 0, what};
    };
    auto block = [](uint32_t binding, uint32_t size, const char* what) {
        return ContractBinding{0, binding, ResourceClass::UniformBlock, size, kKindDynamicUbo, 0, what};
    };
    const ContractBinding input = image(0, ResourceClass::Texture2D, "pass input");
    const char* tonemap = "tonemap routine";
    const char* bloom = "bloom routine";
    const std::vector<EffectContract> post = {
        {"tonemap", tonemap, {input, block(1, 48, "tonemap parameters")}, false, 2},
        {"tonemapWithAverageLuminance",
         tonemap,
         {input, block(1, 48, "tonemap parameters"), image(2, ResourceClass::Texture2D, "average luminance")},
         false,
         2},
        {"calculateLogAvgLuminance2x2", tonemap, {input, block(1, 16, "render size")}, false, 2},
        {"downsampleLuminance2x2", tonemap, {input, block(1, 20, "previous size and last flag")}, false, 2},
        {"luminanceCutoff", bloom, {input, block(1, 8, "luminance gate")}, false, 2},
        {"downsample2x2Block", bloom, {input, block(1, 16, "bloom size")}, false, 2},
        {"gaussianBlurVertical", bloom, {input, block(1, 16, "bloom size")}, false, 2},
        {"gaussianBlurHorizontal", bloom, {input, block(1, 16, "bloom size")}, false, 2},
        {"textureToTextureWithMultiplier", bloom, {input, block(1, 4, "blend ratio")}, false, 2},
        {"colorGrading",
         "colour grading routine",
         {input, image(1, ResourceClass::Texture3D, "colour gradient")},
         false,
         2},
        {"colorGradingWithSRGBConversion",
         "colour grading routine",
         {input, image(1, ResourceClass::Texture3D, "colour gradient")},
         false,
         2},
        {"vignette",
         "vignette routine",
         {image(0, ResourceClass::Texture2D, "vignette texture"), block(1, 4, "intensity")},
         false,
         2},
        {"chromaticAberration",
         "chromatic aberration routine",
         {input, block(1, 16, "aberration parameters")},
         false,
         2},
        {"textureToTexture", "fullscreen copy", {input}, false, 2},
    };
    contracts.insert(contracts.end(), post.begin(), post.end());
}

// Post-processing, image-space routines: ambient occlusion, light rays, depth of field, anti-aliasing.
// Set 0 only, bindings as each routine writes them.
void appendImageSpacePostContracts(std::vector<EffectContract>& contracts) {
    auto image = [](uint32_t binding, const char* what) {
        return ContractBinding{0, binding, ResourceClass::Texture2D, 0, kKindTexture, 0, what};
    };
    auto block = [](uint32_t binding, uint32_t size, const char* what) {
        return ContractBinding{0, binding, ResourceClass::UniformBlock, size, kKindDynamicUbo, 0, what};
    };
    auto storage = [](uint32_t binding, const char* what) {
        return ContractBinding{0, binding, ResourceClass::StorageImage, 0, kKindStorageImage, 0, what};
    };
    const char* ao = "ambient occlusion routine";
    const ContractBinding aoConstants = block(0, 192, "ambient occlusion constants");
    const std::vector<ContractBinding> aoCalculate = {aoConstants, block(1, 96, "part constants"),
                                                      image(2, "part depth"), image(3, "normals")};
    const std::vector<ContractBinding> aoBlur = {aoConstants, image(1, "part occlusion")};
    const std::vector<ContractBinding> aoApply = {
        aoConstants,
        ContractBinding{0, 1, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "occlusion parts"}};
    const char* rays = "light ray routine";
    const char* dof = "depth of field routine";
    const char* aa = "anti-aliasing routine";
    const ContractBinding aaConstants = block(0, 48, "anti-aliasing constants");
    const std::vector<EffectContract> post = {
        {"ASSAODeinterleaveFour", ao, {aoConstants, image(1, "depth")}, false, 1},
        {"ASSAODeinterleaveTwo", ao, {aoConstants, image(1, "depth")}, false, 1},
        {"ASSAOGenerateMip",
         ao,
         {aoConstants, image(1, "part 0 depth"), image(2, "part 1 depth"), image(3, "part 2 depth"),
          image(4, "part 3 depth")},
         false,
         1},
        {"ASSAOCalculateAOQualityLow", ao, aoCalculate, false, 1},
        {"ASSAOCalculateAOQualityMedium", ao, aoCalculate, false, 1},
        {"ASSAOCalculateAOQualityHigh", ao, aoCalculate, false, 1},
        {"ASSAOBlurEdgeAwareWide", ao, aoBlur, false, 2},
        {"ASSAOBlurEdgeAware", ao, aoBlur, false, 2},
        {"ASSAOBlurEdgeIgnorant", ao, aoBlur, false, 2},
        {"ASSAOApplyEdgeAware", ao, aoApply, false, 2},
        {"ASSAOApplyEdgeIgnorant", ao, aoApply, false, 2},
        {"ASSAOApplyEdgeIgnorantHalf", ao, aoApply, false, 2},
        {"generateLightRayColorMask",
         rays,
         {image(0, "depth"), image(1, "colour"), block(2, 4, "light depth")},
         false,
         2},
        {"generateLightRays", rays, {image(0, "colour mask"), block(1, 28, "ray parameters")}, false, 2},
        {"DOFGenerateCoCMap", dof, {image(0, "depth"), block(1, 24, "circle of confusion")}, false, 2},
        {"DOFDownsampleCoCMap", dof, {image(0, "circle of confusion")}, false, 2},
        {"DOFDownsampleColor", dof, {image(0, "colour"), image(1, "circle of confusion")}, false, 2},
        {"DOFProcessNearFarLayers",
         dof,
         {block(0, 524, "bokeh grid"), image(1, "half-size colour"), image(2, "half-size CoC"),
          image(3, "smallest CoC")},
         false,
         2},
        {"DOFFloodFillBlur",
         dof,
         {image(0, "near layer"), image(1, "far layer"), block(2, 132, "bokeh ring")},
         false,
         2},
        {"DOFCompositeFarField",
         dof,
         {block(0, 16, "half size"), image(1, "far layer"), image(2, "half-size CoC"), image(3, "CoC")},
         false,
         2},
        {"DOFCompositeNearField", dof, {block(0, 16, "half size"), image(1, "near layer")}, false, 2},
        {"CMAAEdges0", aa, {aaConstants, image(1, "colour"), storage(2, "colour copy")}, false, 1},
        {"CMAAEdges1", aa, {aaConstants, image(1, "block edges"), storage(2, "pixel edges")}, false, 1},
        {"CMAAEdges1R8", aa, {aaConstants, image(1, "block edges"), storage(2, "pixel edges")}, false, 1},
        {"CMAACombineEdges", aa, {aaConstants, image(1, "pixel edges"), storage(2, "kept edges")}, false, 1},
        {"CMAACombineEdgesR8",
         aa,
         {aaConstants, image(1, "pixel edges"), storage(2, "kept edges")},
         false,
         1},
        {"CMAAProcessAndApply",
         aa,
         {aaConstants, image(1, "kept edges"), image(2, "pixel edges"), storage(3, "result"),
          image(4, "colour copy")},
         false,
         1},
    };
    contracts.insert(contracts.end(), post.begin(), post.end());
}

std::vector<EffectContract> makeAllContracts() {
    std::vector<EffectContract> contracts = makeContracts();
    appendColorPostContracts(contracts);
    appendImageSpacePostContracts(contracts);
    appendClusteredLightingContracts(contracts);
    appendHighEndLightingContracts(contracts);
    return contracts;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

std::string bindingName(std::string_view effect, uint32_t set, uint32_t binding) {
    return format("effect \"%.*s\": set %u binding %u", static_cast<int>(effect.size()), effect.data(), set,
                  binding);
}

// Cube or 2D for each combined image-sampler of a module, by (set, binding).
std::map<std::pair<uint32_t, uint32_t>, ResourceClass> imageClasses(const std::vector<uint32_t>& words) {
    std::map<std::pair<uint32_t, uint32_t>, ResourceClass> classes;
    try {
        spirv_cross::Compiler compiler(words);
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        for (const spirv_cross::Resource& r : resources.sampled_images) {
            const spirv_cross::SPIRType& type = compiler.get_type(r.type_id);
            const uint32_t set = compiler.get_decoration(r.id, spv::DecorationDescriptorSet);
            const uint32_t binding = compiler.get_decoration(r.id, spv::DecorationBinding);
            ResourceClass c = ResourceClass::Other;
            if (type.array.empty() && type.image.arrayed && !type.image.ms && type.image.dim == spv::Dim2D) {
                c = ResourceClass::Texture2DArray;
            } else if (type.array.empty() && !type.image.arrayed && !type.image.ms) {
                if (type.image.dim == spv::Dim2D) {
                    c = ResourceClass::Texture2D;
                } else if (type.image.dim == spv::DimCube) {
                    c = ResourceClass::TextureCube;
                } else if (type.image.dim == spv::Dim3D) {
                    c = ResourceClass::Texture3D;
                }
            }
            classes[{set, binding}] = c;
        }
    } catch (const std::exception&) {
        // The reflection below reports the module.
    }
    return classes;
}

bool kindFits(ResourceClass c, uint32_t kind) {
    switch (c) {
    case ResourceClass::UniformBlock:
        return kind == kKindDynamicUbo || kind == kKindUbo;
    case ResourceClass::StorageBlock:
        return kind == kKindSsbo;
    case ResourceClass::Texture2D:
    case ResourceClass::Texture3D:
        return kind == 1 || kind == 2;
    case ResourceClass::TextureCube:
        return kind == kKindCubemap;
    case ResourceClass::Texture2DArray:
        return kind == 1 || kind == 2;
    case ResourceClass::StorageImage:
        return kind == kKindStorageImage;
    case ResourceClass::Other:
        return false;
    }
    return false;
}

} // namespace

const char* resourceClassName(ResourceClass c) {
    switch (c) {
    case ResourceClass::UniformBlock:
        return "uniform block";
    case ResourceClass::StorageBlock:
        return "storage block";
    case ResourceClass::Texture2D:
        return "2D texture";
    case ResourceClass::TextureCube:
        return "cube texture";
    case ResourceClass::Texture3D:
        return "3D texture";
    case ResourceClass::Texture2DArray:
        return "2D array texture";
    case ResourceClass::StorageImage:
        return "storage image";
    case ResourceClass::Other:
        return "unsupported resource";
    }
    return "unsupported resource";
}

const std::vector<EffectContract>& effectContracts() {
    static const std::vector<EffectContract> contracts = makeAllContracts();
    return contracts;
}

const EffectContract* findEffectContract(std::string_view effectName) {
    for (const EffectContract& c : effectContracts()) {
        if (effectName == c.effect) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<ReflectedBinding> reflectEffectBindings(std::string_view effectName,
                                                    const std::vector<const mw::QarShader*>& modules,
                                                    std::vector<std::string>& errors) {
    using namespace mwGfx::mwShaderTools;
    std::map<std::pair<uint32_t, uint32_t>, ReflectedBinding> merged;
    const std::string effect(effectName);
    for (const mw::QarShader* module : modules) {
        const MwShaderReflection reflection(module->code.data(), module->code.size());
        if (reflection.stage == 0) {
            errors.push_back(format("effect \"%s\": a shader module (stage %u) does not reflect",
                                    effect.c_str(), module->header.stage));
            continue;
        }
        const uint32_t stageBit = module->header.stage; // 1 vertex, 2 fragment, 4 compute
        if (!reflection.data.pushConstants.empty()) {
            errors.push_back(format("effect \"%s\": stage %u uses push constants, which no routine sets",
                                    effect.c_str(), stageBit));
        }
        const auto images = imageClasses(module->code);
        std::vector<ReflectedBinding> found;
        auto addBlock = [&](const BufferReflection& b, ResourceClass c) {
            found.push_back({b.basic.set, b.basic.binding, c, static_cast<uint32_t>(b.declaredSize),
                             b.basic.arraySize, stageBit});
        };
        for (const BufferReflection& b : reflection.data.uniformBlocks) {
            addBlock(b, ResourceClass::UniformBlock);
        }
        for (const BufferReflection& b : reflection.data.storageBlocks) {
            addBlock(b, ResourceClass::StorageBlock);
        }
        for (const BasicReflection& r : reflection.data.combinedImageSamplers) {
            const auto it = images.find({r.set, r.binding});
            found.push_back({r.set, r.binding, it != images.end() ? it->second : ResourceClass::Other, 0,
                             r.arraySize, stageBit});
        }
        for (const BasicReflection& r : reflection.data.storageImages) {
            found.push_back({r.set, r.binding,
                             r.arraySize == 1 ? ResourceClass::StorageImage : ResourceClass::Other, 0,
                             r.arraySize, stageBit});
        }
        for (const auto* list : {&reflection.data.sampledImages, &reflection.data.samplers}) {
            for (const BasicReflection& r : *list) {
                found.push_back({r.set, r.binding, ResourceClass::Other, 0, r.arraySize, stageBit});
            }
        }
        for (const ReflectedBinding& b : found) {
            auto [it, inserted] = merged.try_emplace({b.set, b.binding}, b);
            if (inserted) {
                continue;
            }
            ReflectedBinding& m = it->second;
            if (m.resource != b.resource || m.size != b.size || m.arraySize != b.arraySize) {
                errors.push_back(
                    bindingName(effectName, b.set, b.binding) +
                    format(": the stages declare it differently (%s of %u bytes, %s of %u bytes)",
                           resourceClassName(m.resource), m.size, resourceClassName(b.resource), b.size));
            }
            m.stageMask |= b.stageMask;
        }
    }
    std::vector<ReflectedBinding> out;
    for (const auto& [key, b] : merged) {
        out.push_back(b);
    }
    return out;
}

uint32_t contractKind(const EffectContract& contract, const ReflectedBinding& binding) {
    for (const ContractBinding& c : contract.fixed) {
        if (c.set == binding.set && c.binding == binding.binding) {
            return c.kind;
        }
    }
    if (binding.set == 2 && contract.materialTextures) {
        if (binding.resource == ResourceClass::Texture2D) {
            return kKindTexture;
        }
        if (binding.resource == ResourceClass::TextureCube) {
            return kKindCubemap;
        }
    }
    return 0;
}

bool checkEffect(const mw::QarSceneCommon& scene, const std::vector<mw::QarShader>& shaders,
                 size_t descriptorIndex, std::vector<std::string>& errors) {
    const size_t before = errors.size();
    const mw::QarMaterialDescriptor& effect = scene.materialDescriptors.at(descriptorIndex);
    const std::string name = scene.name(effect.head.nameIndex);
    const EffectContract* contract = findEffectContract(name);
    if (!contract) {
        errors.push_back(
            format("effect \"%s\": no routine of the scene draws an effect of this name", name.c_str()));
        return false;
    }

    std::vector<const mw::QarShader*> modules;
    const mw::QarShader* vertexModule = nullptr;
    for (const mw::ShaderStageEntry& stage : effect.stages) {
        if (stage.shaderIndex >= shaders.size()) {
            errors.push_back(
                format("effect \"%s\": shader index %u is out of range", name.c_str(), stage.shaderIndex));
            continue;
        }
        const mw::QarShader& module = shaders[stage.shaderIndex];
        if (module.header.stage != stage.stage) {
            errors.push_back(format("effect \"%s\": stage entry %u names a module of stage %u", name.c_str(),
                                    stage.stage, module.header.stage));
        }
        if (stage.stage == 1) {
            vertexModule = &module;
        }
        modules.push_back(&module);
    }
    const std::vector<ReflectedBinding> reflected = reflectEffectBindings(name, modules, errors);

    // The shaders against the routine.
    for (const ContractBinding& c : contract->fixed) {
        const std::string where = bindingName(name, c.set, c.binding) + " (" + c.what + ")";
        const auto it = std::find_if(reflected.begin(), reflected.end(), [&](const ReflectedBinding& r) {
            return r.set == c.set && r.binding == c.binding;
        });
        if (it == reflected.end()) {
            errors.push_back(where +
                             format(": the %s writes it but no shader declares it", contract->routine));
            continue;
        }
        if (it->resource != c.resource) {
            errors.push_back(where + format(": the shader declares a %s, the %s writes a %s",
                                            resourceClassName(it->resource), contract->routine,
                                            resourceClassName(c.resource)));
        } else if (c.resource == ResourceClass::UniformBlock || c.resource == ResourceClass::StorageBlock) {
            if (it->size != c.size) {
                errors.push_back(where + format(": the shader declares %u bytes, the %s writes %u bytes",
                                                it->size, contract->routine, c.size));
            }
        }
    }
    for (const ReflectedBinding& r : reflected) {
        const std::string where = bindingName(name, r.set, r.binding);
        if (r.arraySize != 1) {
            errors.push_back(where +
                             format(": arrays of descriptors (count %u) cannot be bound", r.arraySize));
        }
        if (contractKind(*contract, r) == 0) {
            errors.push_back(where + format(": the shader declares a %s that the %s does not write",
                                            resourceClassName(r.resource), contract->routine));
        }
    }

    // The file's binding blocks against the shaders.
    for (const mw::QarMaterialBinding& fileBinding : effect.bindings) {
        const mw::MaterialBindingBlock& b = fileBinding.block;
        const std::string where = bindingName(name, b.setIndex, b.binding);
        const auto it = std::find_if(reflected.begin(), reflected.end(), [&](const ReflectedBinding& r) {
            return r.set == b.setIndex && r.binding == b.binding;
        });
        if (it == reflected.end()) {
            errors.push_back(where + ": the file declares it but no shader does");
            continue;
        }
        if (!kindFits(it->resource, b.kind)) {
            errors.push_back(where + format(": the file's kind %u does not fit the shader's %s", b.kind,
                                            resourceClassName(it->resource)));
        }
        const uint32_t expectedKind = contractKind(*contract, *it);
        if (expectedKind != 0 && b.kind != expectedKind) {
            errors.push_back(where + format(": the file's kind %u is not the kind %u the %s writes", b.kind,
                                            expectedKind, contract->routine));
        }
        if (b.stageMask != it->stageMask) {
            errors.push_back(where + format(": the file's stage mask 0x%x is not the shaders' 0x%x",
                                            b.stageMask, it->stageMask));
        }
        if (b.count != 1) {
            errors.push_back(where + format(": count %u (only single descriptors are bound)", b.count));
        }
        for (const ContractBinding& c : contract->fixed) {
            if (c.set == b.setIndex && c.binding == b.binding && c.semantic != b.semantic) {
                errors.push_back(where + format(": semantic %u, the %s binds semantic %u", b.semantic,
                                                contract->routine, c.semantic));
            }
        }
    }
    for (const ReflectedBinding& r : reflected) {
        const bool declared =
            std::any_of(effect.bindings.begin(), effect.bindings.end(), [&](const mw::QarMaterialBinding& b) {
                return b.block.setIndex == r.set && b.block.binding == r.binding;
            });
        if (!declared) {
            errors.push_back(bindingName(name, r.set, r.binding) +
                             ": a shader declares it but the file's effect does not");
        }
    }

    // Vertex inputs: locations 0..n-1 of the layout's attributes, in size order.
    const uint32_t layoutIndex = effect.head.vertexLayoutIndex;
    const mw::QarVertexLayout* layout =
        layoutIndex < scene.vertexLayouts.size() ? &scene.vertexLayouts[layoutIndex] : nullptr;
    const size_t inputCount = layout ? layout->formats.size() : 0;
    if (inputCount != contract->vertexInputs) {
        errors.push_back(format("effect \"%s\": vertex layout with %zu inputs, the %s draws with %u",
                                name.c_str(), inputCount, contract->routine, contract->vertexInputs));
    }
    if (vertexModule) {
        const mwGfx::mwShaderTools::MwShaderReflection reflection(vertexModule->code.data(),
                                                                  vertexModule->code.size());
        std::vector<const mwGfx::mwShaderTools::StageIOReflection*> inputs;
        for (const auto& input : reflection.data.stageInputs) {
            inputs.push_back(&input);
        }
        std::sort(inputs.begin(), inputs.end(), [](auto* a, auto* b) { return a->location < b->location; });
        if (inputs.size() != inputCount) {
            errors.push_back(format("effect \"%s\": the vertex shader has %zu inputs, the layout %zu",
                                    name.c_str(), inputs.size(), inputCount));
        } else {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const uint32_t attributeSize = mw::qarAttributeSize(layout->formats[i]);
                if (inputs[i]->location != i || inputs[i]->size != attributeSize) {
                    errors.push_back(
                        format("effect \"%s\": vertex input %zu (location %u, %llu bytes) does not "
                               "match layout attribute %zu (%u bytes)",
                               name.c_str(), i, inputs[i]->location,
                               static_cast<unsigned long long>(inputs[i]->size), i, attributeSize));
                }
            }
        }
    } else if (contract->vertexInputs != 0) {
        errors.push_back(format("effect \"%s\": no vertex stage", name.c_str()));
    }
    return errors.size() == before;
}

bool checkSceneEffects(const mw::QarScene& scene, std::vector<std::string>& errors) {
    bool ok = true;
    for (size_t i = 0; i < scene.materialDescriptors.size(); ++i) {
        ok = checkEffect(scene, scene.shaders, i, errors) && ok;
    }
    return ok;
}

} // namespace mwContent
