#pragma once

// Byte layout of the scene asset file (".qar"). The reader in this folder and the writer in
// tools/qarwriter/ both serialise these records, so the layout is written down here only.
//
// Every number is little-endian; the records are copied to and from the file as they are, so
// each struct below has exactly the file's size and field offsets (checked by static_assert).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace mw {

static_assert(std::endian::native == std::endian::little, "scene files are read by plain copies");

// 0xFFFFFFFF in a name-index field: no name. Also the mesh index of a node without materials.
inline constexpr uint32_t kQarNoIndex = 0xFFFFFFFFu;
// A name-table entry holds at most this many bytes.
inline constexpr uint32_t kQarMaxNameLength = 256;
// The writer starts every section at a multiple of this.
inline constexpr uint64_t kQarSectionAlignment = 16;
inline constexpr uint32_t kQarMaxMipCount = 31;
inline constexpr uint32_t kQarMaxVertexAttributes = 7;
inline constexpr uint32_t kQarMaxSetIndex = 2;

enum class QarSection : uint32_t {
    Textures = 0,
    Cubemaps = 1,
    Shaders = 2,
    VertexLayouts = 3,
    Meshes = 4,
    MaterialDescriptors = 5,
    UniformData = 6,
    Materials = 7,
    Samplers = 8,
    MaterialExtras = 9,
    Nodes = 10,
    Cameras = 11,
    Lights = 12,
    Timeline = 13,
    Animations = 14,
    Names = 15,
};
inline constexpr uint32_t kQarSectionCount = 16;

// ---- header -----------------------------------------------------------------------------------

struct SceneSectionEntry {
    uint64_t offset = 0; // absolute byte position of the section
    uint64_t size = 0;   // bytes; 0 = the section is absent
    bool operator==(const SceneSectionEntry&) const = default;
};

// The 264 bytes at the start of the file.
struct SceneSectionTable {
    std::array<SceneSectionEntry, kQarSectionCount> sections{};
    uint64_t flag = 0;

    const SceneSectionEntry& operator[](QarSection s) const { return sections[static_cast<uint32_t>(s)]; }
    SceneSectionEntry& operator[](QarSection s) { return sections[static_cast<uint32_t>(s)]; }
    bool operator==(const SceneSectionTable&) const = default;
};

// ---- section 0 and 1: textures and cubemaps ---------------------------------------------------

// Followed by the level sizes (section 0: mipCount u32; section 1: mipCount * layerCount u32, size of
// mip m, layer l at m * layerCount + l), then the level data in the same order, back to back.
struct TextureBlockHeader {
    // `type`: 0, 1 1D; 2, 3 2D; 4, 5 3D; 6 cube.
    static constexpr uint32_t kTypeCube = 6;

    uint32_t blockSize = 0;
    uint32_t format = 0; // MwFormat
    uint32_t type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t mipCount = 0;
    uint32_t layerCount = 0; // 0 counts as 1
    uint32_t nameIndex = kQarNoIndex;
    bool operator==(const TextureBlockHeader&) const = default;
};

// ---- section 2: shaders -----------------------------------------------------------------------

// Followed by codeSize bytes of SPIR-V.
struct ShaderBlockHeader {
    enum Stage : uint32_t {
        Vertex = 1,
        Fragment = 2,
        Compute = 4,
        TessControl = 8,
        TessEvaluation = 16,
        Geometry = 32,
    };
    static constexpr uint32_t kCodeFormatSpirv = 0;

    uint32_t blockSize = 0;
    uint32_t stage = 0;
    uint32_t codeFormat = kCodeFormatSpirv;
    uint32_t codeSize = 0;
    uint32_t nameIndex = kQarNoIndex;
    bool operator==(const ShaderBlockHeader&) const = default;
};

// ---- section 3: vertex layouts ----------------------------------------------------------------

// Followed by attributeCount u32 MwFormat numbers. Attribute i means, by position: position, uv0,
// normal, tangent, colour0, uv2, uv3.
struct VertexDescriptorBlock {
    uint32_t blockSize = 0;
    uint32_t attributeCount = 0;
    bool operator==(const VertexDescriptorBlock&) const = default;
};

// ---- section 4: meshes ------------------------------------------------------------------------

// Followed by vertexWordCount u32 of interleaved vertices, then indexCount u32 indices.
struct MeshDataBlock {
    uint32_t blockSize = 0;
    uint32_t vertexWordCount = 0;
    uint32_t indexCount = 0;
    uint32_t vertexLayoutIndex = 0;
    std::array<float, 4> boundingSphere{}; // mesh-local centre xyz, radius
    uint32_t unused = 0;
    bool operator==(const MeshDataBlock&) const = default;
};

// ---- section 5: material descriptors (one effect each) ----------------------------------------

// Followed by shaderCount ShaderStageEntry, then bindingCount times (MaterialBindingBlock +
// extraCount * 8 bytes).
struct MaterialDescriptorBlock {
    uint32_t blockSize = 0;
    uint32_t shaderCount = 0;
    uint32_t bindingCount = 0;
    uint32_t vertexLayoutIndex = kQarNoIndex; // past the last layout: no vertex inputs
    uint32_t nameIndex = kQarNoIndex;
    bool operator==(const MaterialDescriptorBlock&) const = default;
};

struct ShaderStageEntry {
    uint32_t stage = 0; // ShaderBlockHeader::Stage
    uint32_t shaderIndex = 0;
    bool operator==(const ShaderStageEntry&) const = default;
};

struct MaterialBindingBlock {
    uint32_t blockSize = 0; // not read by the engine; 36 + 8 * extraCount
    uint32_t setIndex = 0;  // 0, 1 or 2
    uint32_t binding = 0;
    uint32_t stageMask = 0; // bit 0 vertex, 1 fragment, 2 compute, 3 tess control, 4 tess eval, 5 geometry
    uint32_t semantic = 0;
    uint32_t kind =
        0; // 1, 2 texture + sampler; 3 cubemap + sampler; 4 dyn. UBO; 5 UBO; 6 SSBO; 7 storage image
    uint32_t access = 0; // 0 read, 1 write, 2 read-write
    uint32_t count = 1;
    uint32_t extraCount = 0;
    bool operator==(const MaterialBindingBlock&) const = default;
};

struct MaterialBindingExtra {
    uint32_t first = 0;
    uint32_t second = 0;
    bool operator==(const MaterialBindingExtra&) const = default;
};

// ---- section 6: resource bindings of materials ------------------------------------------------

// Followed by wordCount u32. Kinds 1, 2: texture index, sampler index; kind 3: cubemap, sampler.
struct UniformDataBlock {
    uint32_t blockSize = 0;
    uint32_t descriptorIndex = 0;
    uint32_t bindingIndex = 0; // position of the binding block inside the descriptor
    uint32_t wordCount = 0;
    bool operator==(const UniformDataBlock&) const = default;
};

// ---- section 7: materials ---------------------------------------------------------------------

// Followed by bindingRefCount u32 uniform-data indices.
struct MaterialDataBlock {
    uint32_t blockSize = 0;
    uint32_t descriptorIndex = 0;
    uint32_t setIndex = 2;
    uint32_t bindingRefCount = 0;
    uint32_t nameIndex = kQarNoIndex;
    bool operator==(const MaterialDataBlock&) const = default;
};

// ---- section 8: samplers ----------------------------------------------------------------------

struct SamplerBlock {
    uint32_t blockSize = 0;
    uint32_t mipMode = 0;   // 0 none, 1 nearest, 2 linear
    uint32_t minFilter = 0; // 1 linear, else nearest
    uint32_t magFilter = 0;
    uint32_t addressU = 0; // 0 repeat, 1 mirrored repeat, 2 clamp to edge, 3 clamp to border, 4 mirror clamp
    uint32_t addressV = 0;
    uint32_t addressW = 0;
    float maxAnisotropy = 1.0f;
    uint32_t lodBias = 0; // copied, unused
    float minLod = 0.0f;
    float maxLod = 0.0f;
    uint8_t anisotropyEnable = 0;
    uint8_t compareEnable = 0; // also the compare function
    std::array<uint8_t, 2> padding{};
    uint32_t unused = 0;
    uint32_t borderColor = 0;
    bool operator==(const SamplerBlock&) const = default;
};

// ---- section 9: render types of materials -----------------------------------------------------

struct MaterialExtraDataBlock {
    uint32_t blockSize = 0;
    uint32_t renderTypeNameIndex = 0;
    uint32_t unused = 0;
    uint32_t materialIndex = 0;
    bool operator==(const MaterialExtraDataBlock&) const = default;
};

// ---- section 10: node tree --------------------------------------------------------------------

// The section starts with u32 treeNodeCount N; node N - 1 and every node from N on are top-level.
// Each NodeBlock is followed, when materialCount > 0, by u32 meshIndex and materialCount u32
// material indices, then by childCount u32 child node numbers.
struct NodeBlock {
    uint32_t blockSize = 0;
    std::array<float, 3> position{};
    std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f}; // x, y, z, w
    uint32_t materialCount = 0;
    uint32_t childCount = 0;
    uint32_t unused = 0;
    uint32_t nameIndex = kQarNoIndex;
    bool operator==(const NodeBlock&) const = default;
};

// ---- section 11: cameras ----------------------------------------------------------------------

struct CameraBlock {
    uint32_t blockSize = 0;
    uint32_t nodeIndex = 0;
    float horizontalFov = 0.0f; // radians
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    float aspect = 1.0f;
    uint32_t targetNodeIndex = kQarNoIndex;
    uint8_t active = 0;
    std::array<uint8_t, 3> unused{};
    bool operator==(const CameraBlock&) const = default;
};

// ---- section 12: lights -----------------------------------------------------------------------

struct LightBlock {
    // `type`: 0 directional, 1 point, anything else spot.
    static constexpr uint32_t kDirectional = 0;
    static constexpr uint32_t kPoint = 1;
    static constexpr uint32_t kSpot = 2;

    uint32_t blockSize = 0;
    uint32_t type = 0;
    uint32_t nodeIndex = 0;
    std::array<float, 3> color{};
    float radius = 0.0f;
    std::array<float, 3> direction{};
    std::array<float, 2> spotFalloff{}; // inner cosine, outer cosine
    bool operator==(const LightBlock&) const = default;
};

// ---- section 13: timeline ---------------------------------------------------------------------

// Followed by eventCount TimelineEventBlock.
struct TimelineFrameBlock {
    uint32_t blockSize = 0;
    uint32_t unused = 0;
    uint32_t eventCount = 0;
    bool operator==(const TimelineFrameBlock&) const = default;
};

struct TimelineEventBlock {
    // `type` values; 6 and above are skipped by the engine.
    enum Type : uint32_t {
        Translation = 0,
        Scaling = 1,
        Rotation = 2,
        FovChange = 3,
        CameraChange = 4,
        Visibility = 5,
    };

    uint32_t blockSize = 0; // 52, not used for positioning
    uint32_t nodeIndex = 0;
    float startTime = 0.0f;
    float endTime = 0.0f;
    uint32_t type = 0;
    // f32[3] (translation, scaling), quaternion xyzw (rotation), f32 (fov, camera change),
    // bit 0 of the first u32 (visibility).
    std::array<float, 4> startValue{};
    std::array<float, 4> endValue{};
    bool operator==(const TimelineEventBlock&) const = default;
};

// ---- section 14: keyframe animations ----------------------------------------------------------

struct Keyframe3 {
    float time = 0.0f; // seconds of timeline time
    std::array<float, 3> value{};
    bool operator==(const Keyframe3&) const = default;
};

// Head of the section, then channelCount channels, then frameCount frame entries.
struct AnimationBlock {
    struct AnimationKeyframe4 {
        float time = 0.0f;
        std::array<float, 4> value{}; // quaternion x, y, z, w
        bool operator==(const AnimationKeyframe4&) const = default;
    };

    uint32_t unused = 0;
    int32_t channelCount = 0;
    int32_t frameCount = 0; // the timeline length in frames
    bool operator==(const AnimationBlock&) const = default;
};

// Followed by the translation keys (Keyframe3), rotation keys (AnimationKeyframe4), scale keys
// (Keyframe3). The file packs the 64-bit node index at offset 0 of a 28-byte record.
#pragma pack(push, 4)
struct AnimationChannelBlock {
    uint64_t nodeIndex = 0;
    uint32_t unused0 = 0;
    uint32_t unused1 = 0;
    int32_t translationKeyCount = 0;
    int32_t rotationKeyCount = 0;
    int32_t scaleKeyCount = 0;
    bool operator==(const AnimationChannelBlock&) const = default;
};
#pragma pack(pop)

// One per timeline frame; eventCount < 1 means no events follow.
struct AnimationFrameBlock {
    uint32_t unused = 0;
    int32_t eventCount = 0;
    bool operator==(const AnimationFrameBlock&) const = default;
};

struct AnimationFrameEvent {
    static constexpr uint32_t kStart = 0;
    static constexpr uint32_t kStop = 1;

    uint32_t channelIndex = 0;
    uint32_t action = kStart;
    bool operator==(const AnimationFrameEvent&) const = default;
};

// ---- sizes the file fixes ----------------------------------------------------------------------

static_assert(sizeof(SceneSectionTable) == 264 && offsetof(SceneSectionTable, flag) == 256);
static_assert(sizeof(TextureBlockHeader) == 36);
static_assert(sizeof(ShaderBlockHeader) == 20);
static_assert(sizeof(VertexDescriptorBlock) == 8);
static_assert(sizeof(MeshDataBlock) == 36 && offsetof(MeshDataBlock, boundingSphere) == 16);
static_assert(sizeof(MaterialDescriptorBlock) == 20);
static_assert(sizeof(ShaderStageEntry) == 8);
static_assert(sizeof(MaterialBindingBlock) == 36);
static_assert(sizeof(MaterialBindingExtra) == 8);
static_assert(sizeof(UniformDataBlock) == 16);
static_assert(sizeof(MaterialDataBlock) == 20);
static_assert(sizeof(SamplerBlock) == 56 && offsetof(SamplerBlock, anisotropyEnable) == 44 &&
              offsetof(SamplerBlock, borderColor) == 52);
static_assert(sizeof(MaterialExtraDataBlock) == 16);
static_assert(sizeof(NodeBlock) == 60 && offsetof(NodeBlock, materialCount) == 44 &&
              offsetof(NodeBlock, nameIndex) == 56);
static_assert(sizeof(CameraBlock) == 32 && offsetof(CameraBlock, active) == 28);
static_assert(sizeof(LightBlock) == 48 && offsetof(LightBlock, spotFalloff) == 40);
static_assert(sizeof(TimelineFrameBlock) == 12);
static_assert(sizeof(TimelineEventBlock) == 52 && offsetof(TimelineEventBlock, startValue) == 20);
static_assert(sizeof(AnimationBlock) == 12);
static_assert(sizeof(AnimationChannelBlock) == 28 &&
              offsetof(AnimationChannelBlock, translationKeyCount) == 16);
static_assert(sizeof(Keyframe3) == 16);
static_assert(sizeof(AnimationBlock::AnimationKeyframe4) == 20);
static_assert(sizeof(AnimationFrameBlock) == 8);
static_assert(sizeof(AnimationFrameEvent) == 8);

// ---- the section table shared by reader and writer ---------------------------------------------

struct QarSectionInfo {
    const char* name;   // for messages
    uint32_t fixedSize; // fixed part of one record (section 10: of one NodeBlock; 15: the length word)
};

inline constexpr std::array<QarSectionInfo, kQarSectionCount> kQarSections = {{
    {"textures", sizeof(TextureBlockHeader)},
    {"cubemaps", sizeof(TextureBlockHeader)},
    {"shaders", sizeof(ShaderBlockHeader)},
    {"vertex layouts", sizeof(VertexDescriptorBlock)},
    {"meshes", sizeof(MeshDataBlock)},
    {"material descriptors", sizeof(MaterialDescriptorBlock)},
    {"resource bindings", sizeof(UniformDataBlock)},
    {"materials", sizeof(MaterialDataBlock)},
    {"samplers", sizeof(SamplerBlock)},
    {"render types", sizeof(MaterialExtraDataBlock)},
    {"node tree", sizeof(NodeBlock)},
    {"cameras", sizeof(CameraBlock)},
    {"lights", sizeof(LightBlock)},
    {"timeline", sizeof(TimelineFrameBlock)},
    {"keyframe animations", sizeof(AnimationBlock)},
    {"names", sizeof(uint32_t)},
}};

inline const QarSectionInfo& qarSectionInfo(QarSection s) {
    return kQarSections[static_cast<uint32_t>(s)];
}

// ---- formats -------------------------------------------------------------------------------------

// Bytes of one vertex attribute of the given MwFormat; formats above 53 count 0.
uint32_t qarAttributeSize(uint32_t format);

// Components of a vertex attribute of the given MwFormat (1 to 4); 0 for formats above 53.
uint32_t qarAttributeComponentCount(uint32_t format);

// Stride of a vertex layout: the sum of its attribute sizes.
uint64_t qarVertexStride(const uint32_t* formats, uint32_t count);

// The first attribute of a vertex layout whose format no vertex attribute has (the pipeline would drop
// it), or `count` when every format is one. The scene file reader and the package mesh streamer share it.
uint32_t qarFirstNonVertexFormat(const uint32_t* formats, uint32_t count);

// The ETC2 and EAC forms among the further compressed formats 54..59.
inline constexpr uint32_t kQarFormatEtc2Rgb8Unorm = 54;  // 8 bytes per 4x4 block
inline constexpr uint32_t kQarFormatEtc2Rgb8Srgb = 55;   // 8
inline constexpr uint32_t kQarFormatEtc2Rgba8Unorm = 56; // 16: EAC alpha, then RGB8
inline constexpr uint32_t kQarFormatEtc2Rgba8Srgb = 57;  // 16
inline constexpr uint32_t kQarFormatEacR11Unorm = 58;    // 8
inline constexpr uint32_t kQarFormatEacR11Snorm = 59;    // 8

// Texel storage of an MwFormat a texture may use: `blockBytes` bytes per blockDim x blockDim texels.
// False for formats whose texel size is not known (the non-square ASTC footprints, depth formats,
// 92 and above).
struct QarTexelLayout {
    uint32_t blockBytes = 0;
    uint32_t blockDim = 1;
};
bool qarTexelLayout(uint32_t format, QarTexelLayout& layout);

// Bytes of one level of the given extents (each taken as at least 1), or 0 when the format has no
// known texel size. Saturates at UINT64_MAX.
uint64_t qarLevelByteSize(uint32_t format, uint64_t width, uint64_t height, uint64_t depth);

} // namespace mw
