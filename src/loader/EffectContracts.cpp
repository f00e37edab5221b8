/*
 * Builds the table that tells, by effect name, which descriptor bindings a drawing routine fills,
 * whether set 2 belongs to the materials and how many vertex attributes the effect takes. One
 * function starts the list with the basic scene effects, four more append their groups, and
 * makeAllContracts fixes the order. effectContracts runs that chain on its first call and keeps
 * the result, which is const from then on. findEffectContract searches it by name and hands out
 * pointers into it. The texts are string literals, so the entries hold plain pointers and own no
 * text.
 */
#include "src/loader/EffectContracts.h"

namespace mw {

namespace {

// Fills the semantic field of the foliage alpha texture. It is the one non-zero semantic in this
// table; the other bindings leave the field at 0.
constexpr uint32_t kFoliageAlphaSemantic = 7;

// Common technique data, 292 bytes, in set 0 binding 0 of every scene technique.
const ContractBinding kTechniqueData{
    0, 0, ResourceClass::UniformBlock, 292, kKindDynamicUbo, 0, "common technique data"};
// The values follow the member order of ContractBinding: set, binding, resource, size, kind,
// semantic, what. Five of the seven are plain uint32_t, so swapping two of them, such as size and
// kind, still compiles. This one reads as set 1, binding 0, 128 bytes, dynamic uniform buffer, no
// semantic. An entry that lists this binding lists kPerView as well.
const ContractBinding kPerObject{
    1, 0, ResourceClass::UniformBlock, 128, kKindDynamicUbo, 0, "per-object memory"};
const ContractBinding kPerView{1, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "per-view memory"};

// The locals are copied into each row that names them, so an edit to one reaches all its rows
// here. The two clustered functions below declare their own light and foliage bindings, which have
// to be edited separately.
std::vector<EffectContract> makeContracts() {
    // Takes the same slot as lightParameters, set 0 binding 1, but holds 32 bytes instead of 64.
    // The two opaqueLit effects use this block, transparentLit and foliageAlphaTested the larger
    // one, so their shaders are not interchangeable.
    const ContractBinding simpleLight{
        0, 1, ResourceClass::UniformBlock, 32, kKindDynamicUbo, 0, "directional light"};
    const ContractBinding lightParameters{
        0, 1, ResourceClass::UniformBlock, 64, kKindDynamicUbo, 0, "light parameters"};
    // The directional-lights-only handler's light array: 256 lights of 48 bytes, a plain UBO.
    const ContractBinding lightArray{0, 2, ResourceClass::UniformBlock, 256 * 48, kKindUbo, 0, "light array"};
    // A fixed binding in set 2. foliageAlphaTested lists it and also sets materialTextures, so
    // there the set mixes this binding with the materials' own textures. The z-prepass and shadow
    // foliage effects list it with materialTextures false.
    const ContractBinding foliageMask{
        2, 0, ResourceClass::Texture2D, 0, kKindTexture, kFoliageAlphaSemantic, "foliage alpha texture"};
    // The sky routine puts its own 64-byte matrix in set 0 binding 0, the slot that holds 292
    // bytes of technique data elsewhere. The environmentDefault row therefore leaves
    // kTechniqueData out; with both, two bindings would claim one slot.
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
    // Each row gives effect, routine, fixed bindings, materialTextures and vertexInputs. zPrePass,
    // for example, has three fixed bindings, no material textures and one vertex attribute, while
    // zPrePassFoliage adds the alpha texture in set 2 and a second attribute.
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
    // 256 lights of 48 bytes make 12288 bytes. The culler below uses the same slot for 256 records
    // of 16 bytes, 4096 in all, so set 0 binding 2 stands for different blocks in the lit passes
    // and in the culler.
    const ContractBinding lightArray{0, 2, ResourceClass::UniformBlock, 256 * 48, kKindUbo, 0, "light array"};
    // Size 0 means that the table states no byte size for this storage block. The lit passes and
    // the culler list this same object, which keeps the tiles at set 0 binding 3 on both sides;
    // moving it for one alone would separate them.
    const ContractBinding lightTiles{0, 3, ResourceClass::StorageBlock, 0, kKindSsbo, 0, "light tiles"};
    const ContractBinding shadowIndices{0, 4, ResourceClass::UniformBlock, 512, kKindUbo, 0, "shadow indices"};
    // 16 bytes plus 64 records of 112 bytes come to 7184. The high-end function repeats the
    // figure, so a change to the record or to the number of receivers has to be made in both
    // places.
    const ContractBinding receivers{
        0, 5, ResourceClass::UniformBlock, 16 + 64 * 112, kKindUbo, 0, "shadow receivers"};
    const ContractBinding shadowMaps{0, 6, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "shadow maps"};
    // Nine bindings: 0 to 6 in set 0, then the two of set 1. AssetLoader derives lighting flags
    // from the number of set 0 bindings, and seven of them are enough for both direct lighting and
    // shadows.
    const std::vector<ContractBinding> lit = {kTechniqueData, lightParameters, lightArray, lightTiles,
                                              shadowIndices,  receivers,       shadowMaps, kPerObject,
                                              kPerView};
    contracts.push_back({"opaqueLitClustered", "opaque routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"transparentLitClustered", "transparent routine (lighting flags 5)", lit, true, 4});
    contracts.push_back({"foliageLitClustered", "transparent routine (lighting flags 5)", lit, true, 4});
    // A compute effect has no vertex stage, hence 0 vertex inputs. It reuses the technique data,
    // light parameters and tiles of the lit passes, and differs from them in binding 2.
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
    // 2048 lights of 48 bytes make 98304 bytes, eight times the uniform-buffer array. Resource
    // class and kind change together here: a StorageBlock goes with kKindSsbo, as a UniformBlock
    // goes with one of the two uniform-buffer kinds.
    const ContractBinding lightArray{
        0, 2, ResourceClass::StorageBlock, 2048 * 48, kKindSsbo, 0, "light array (storage buffer)"};
    const ContractBinding lightTiles{0, 3, ResourceClass::StorageBlock, 0, kKindSsbo, 0, "light tiles"};
    const ContractBinding shadowIndices{0, 4, ResourceClass::UniformBlock, 512, kKindUbo, 0, "shadow indices"};
    const ContractBinding receivers{
        0, 5, ResourceClass::UniformBlock, 16 + 64 * 112, kKindUbo, 0, "shadow receivers"};
    const ContractBinding shadowMaps{0, 6, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "shadow maps"};
    const ContractBinding foliageMask{
        2, 0, ResourceClass::Texture2D, 0, kKindTexture, kFoliageAlphaSemantic, "foliage alpha texture"};
    // Bindings 11 and 12 leave 7 to 10 unused in this entry, so a binding number is not a position
    // in the list. This texture is the tenth element of translucent but has binding 11.
    const ContractBinding sceneChain{0, 11, ResourceClass::Texture2D, 0, kKindTexture, 0, "scene colour chain"};
    const ContractBinding chainLevels{
        0, 12, ResourceClass::UniformBlock, 4, kKindDynamicUbo, 0, "scene chain level count"};
    const std::vector<ContractBinding> lit = {kTechniqueData, lightParameters, lightArray, lightTiles,
                                              shadowIndices,  receivers,       shadowMaps, kPerObject,
                                              kPerView};
    // The variants are copies extended at the end, so lit itself stays at nine bindings for the
    // opaque and transparent entries. Foliage ends with ten and translucent with eleven. A binding
    // added to lit reaches all of them, as long as it is there before these copies are made.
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
        // Both directions get the same layout. The bloom blurs gaussianBlurVertical and
        // gaussianBlurHorizontal have these bindings too; the 15x15 ending keeps the entries
        // apart, because the lookup compares whole names.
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
    // Fixes set 0, size 0 and the texture kind, and leaves the class to the caller because colour
    // grading binds a 3D texture next to its 2D input. The text is stored as a pointer, so it must
    // outlive the table; a literal does.
    auto image = [](uint32_t binding, ResourceClass c, const char* what) {
        return ContractBinding{0, binding, c, 0, kKindTexture, 0, what};
    };
    // The size is in bytes and has to match the parameter block that the routine writes, such as
    // 48 for the tonemap parameters or 4 for a single blend ratio.
    auto block = [](uint32_t binding, uint32_t size, const char* what) {
        return ContractBinding{0, binding, ResourceClass::UniformBlock, size, kKindDynamicUbo, 0, what};
    };
    const ContractBinding input = image(0, ResourceClass::Texture2D, "pass input");
    const char* tonemap = "tonemap routine";
    const char* bloom = "bloom routine";
    // Variants of an effect get rows of their own even where their bindings agree, as the two
    // colorGrading effects do, since nothing falls back from one name to another.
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
    // Copies the rows to the end. Growing the vector can move the earlier entries, so no pointer
    // to an entry may be kept while the table is still being built.
    contracts.insert(contracts.end(), post.begin(), post.end());
}

// Post-processing, image-space routines: ambient occlusion, light rays, depth of field, anti-aliasing.
// Set 0 only, bindings as each routine writes them.
void appendImageSpacePostContracts(std::vector<EffectContract>& contracts) {
    // Yields plain 2D textures only. A pass that reads an array texture has to spell out its
    // binding, as aoApply does.
    auto image = [](uint32_t binding, const char* what) {
        return ContractBinding{0, binding, ResourceClass::Texture2D, 0, kKindTexture, 0, what};
    };
    auto block = [](uint32_t binding, uint32_t size, const char* what) {
        return ContractBinding{0, binding, ResourceClass::UniformBlock, size, kKindDynamicUbo, 0, what};
    };
    // Storage images have a class and a kind of their own. In this table they occur in the CMAA
    // entries, each of which writes one image.
    auto storage = [](uint32_t binding, const char* what) {
        return ContractBinding{0, binding, ResourceClass::StorageImage, 0, kKindStorageImage, 0, what};
    };
    const char* ao = "ambient occlusion routine";
    // Each ASSAO entry has this block at binding 0, so its textures start at 1, or at 2 where a
    // second block comes first.
    const ContractBinding aoConstants = block(0, 192, "ambient occlusion constants");
    // The three quality levels share this list, which means that their shaders must agree on the
    // bindings even if one of them needs less.
    const std::vector<ContractBinding> aoCalculate = {aoConstants, block(1, 96, "part constants"),
                                                      image(2, "part depth"), image(3, "normals")};
    const std::vector<ContractBinding> aoBlur = {aoConstants, image(1, "part occlusion")};
    // Written out in full because the apply passes read the occlusion parts as one array texture,
    // while the blurs read a 2D texture at the same binding 1.
    const std::vector<ContractBinding> aoApply = {
        aoConstants,
        ContractBinding{0, 1, ResourceClass::Texture2DArray, 0, kKindTexture, 0, "occlusion parts"}};
    const char* rays = "light ray routine";
    const char* dof = "depth of field routine";
    const char* aa = "anti-aliasing routine";
    const ContractBinding aaConstants = block(0, 48, "anti-aliasing constants");
    // The place of the parameter block differs from pass to pass: binding 0 in
    // DOFProcessNearFarLayers, 1 in generateLightRays, 2 in DOFFloodFillBlur. The number given to
    // the helper decides the slot, not the position in the braces.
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

// makeContracts has to come first, since it returns a new list and the others append to it. A new
// group needs a call here to become visible to the lookup.
std::vector<EffectContract> makeAllContracts() {
    std::vector<EffectContract> contracts = makeContracts();
    appendColorPostContracts(contracts);
    appendImageSpacePostContracts(contracts);
    appendClusteredLightingContracts(contracts);
    appendHighEndLightingContracts(contracts);
    return contracts;
}

} // namespace

const char* resourceClassName(ResourceClass c) {
    // There is no default case, so a compiler that checks switches over enums can report an
    // enumerator added without a name.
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
    // Reached only by a value outside the enumeration, for example one cast from a raw number;
    // without it the function would end without returning a value.
    return "unsupported resource";
}

const std::vector<EffectContract>& effectContracts() {
    // A function-local static is initialised once, on the first call, even if several threads
    // arrive together. It is therefore also ready for callers that run during the static
    // initialisation of other files.
    static const std::vector<EffectContract> contracts = makeAllContracts();
    return contracts;
}

// Searches from the front and returns the first match, so a second entry with the same name would
// never be found. The comparison is exact and case-sensitive. The pointer refers into the static
// table and stays valid while the program runs; the caller must not free it.
const EffectContract* findEffectContract(std::string_view effectName) {
    for (const EffectContract& c : effectContracts()) {
        if (effectName == c.effect) {
            return &c;
        }
    }
    // Unknown names end here, and so does an empty name, as no entry has one. Callers have to test
    // for null before they read the contract.
    return nullptr;
}

} // namespace mw
