/*
 * Supplies the shared vocabulary for describing GPU objects: enumerations with fixed 32-bit
 * storage, and records that callers fill in before creating textures, samplers, heaps and
 * pipelines. The records carry no behaviour, only defaults, so a caller sets just the fields that
 * differ and passes the record on. Several defaults double as markers for an unused slot, such as
 * an Invalid format or a zero stride. Many numeric values follow Metal and some differ from
 * Vulkan's, so check the numbers before turning a translation into a cast.
 */
#pragma once
// Enumerations and plain descriptor records of the Metal-style layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mtl {

// Metal's pixel-format numbering.
enum class PixelFormat : uint32_t {
    // Doubles as the marker for an absent attachment: warmUp skips any colour or depth slot that
    // holds it.
    Invalid = 0,
    R8Unorm = 10,
    R8Snorm = 12,
    R8Uint = 13,
    R8Sint = 14,
    R16Unorm = 20,
    R16Snorm = 22,
    R16Uint = 23,
    R16Sint = 24,
    R16Float = 25,
    RG8Unorm = 30,
    RG8Snorm = 32,
    RG8Uint = 33,
    RG8Sint = 34,
    R32Uint = 53,
    R32Sint = 54,
    R32Float = 55,
    RG16Unorm = 60,
    RG16Snorm = 62,
    RG16Uint = 63,
    RG16Sint = 64,
    RG16Float = 65,
    RGBA8Unorm = 70,
    RGBA8Unorm_sRGB = 71,
    RGBA8Snorm = 72,
    RGBA8Uint = 73,
    RGBA8Sint = 74,
    BGRA8Unorm = 80,
    BGRA8Unorm_sRGB = 81,
    RG32Uint = 103,
    RG32Sint = 104,
    RG32Float = 105,
    RGBA16Unorm = 110,
    RGBA16Snorm = 112,
    RGBA16Uint = 113,
    RGBA16Sint = 114,
    RGBA16Float = 115,
    RGBA32Uint = 123,
    RGBA32Sint = 124,
    RGBA32Float = 125,
    // From here to the last ASTC entry the formats are block-compressed, so sizes are counted in
    // whole blocks, rounded up. A 10x10 image in ASTC 6x6 takes 2x2 blocks of 16 bytes, 64 bytes
    // in all.
    BC4_RUnorm = 140,
    BC4_RSnorm = 141,
    BC7_RGBAUnorm = 152,
    BC7_RGBAUnorm_sRGB = 153,
    EAC_R11Unorm = 170,
    EAC_R11Snorm = 172,
    EAC_RGBA8 = 178,
    EAC_RGBA8_sRGB = 179,
    ETC2_RGB8 = 180,
    ETC2_RGB8_sRGB = 181,
    ASTC_4x4_sRGB = 186,
    ASTC_5x4_sRGB = 187,
    ASTC_5x5_sRGB = 188,
    ASTC_6x5_sRGB = 189,
    ASTC_6x6_sRGB = 190,
    ASTC_8x5_sRGB = 192,
    ASTC_8x6_sRGB = 193,
    ASTC_8x8_sRGB = 194,
    ASTC_10x5_sRGB = 195,
    ASTC_10x6_sRGB = 196,
    ASTC_10x8_sRGB = 197,
    ASTC_10x10_sRGB = 198,
    ASTC_12x10_sRGB = 199,
    ASTC_12x12_sRGB = 200,
    // Each LDR value is its sRGB twin plus 18: 4x4 is 186 and 204, 12x12 is 200 and 218.
    ASTC_4x4_LDR = 204,
    ASTC_5x4_LDR = 205,
    ASTC_5x5_LDR = 206,
    ASTC_6x5_LDR = 207,
    ASTC_6x6_LDR = 208,
    ASTC_8x5_LDR = 210,
    ASTC_8x6_LDR = 211,
    ASTC_8x8_LDR = 212,
    ASTC_10x5_LDR = 213,
    ASTC_10x6_LDR = 214,
    ASTC_10x8_LDR = 215,
    ASTC_10x10_LDR = 216,
    ASTC_12x10_LDR = 217,
    ASTC_12x12_LDR = 218,
    Depth32Float = 252,
};

// The numbers have a gap at 4, so they can't index a dense table. Multisampling is expressed
// through TextureDescriptor::sampleCount.
enum class TextureType : uint32_t {
    Type1D = 0,
    Type1DArray = 1,
    Type2D = 2,
    Type2DArray = 3,
    TypeCube = 5,
    TypeCubeArray = 6,
    Type3D = 7,
};

// Bit set.
enum TextureUsage : uint32_t {
    TextureUsageUnknown = 0,
    TextureUsageShaderRead = 1,
    TextureUsageShaderWrite = 2,
    TextureUsageRenderTarget = 4,
};

// The same values, shifted left by four, form the storage field of ResourceOptions.
enum class StorageMode : uint32_t { Shared = 0, Private = 2 };
enum class CPUCacheMode : uint32_t { DefaultCache = 0, WriteCombined = 1 };

// Resource options as Metal packs them: cache mode in bits 0-3, storage mode in bits 4-7.
using ResourceOptions = uint32_t;
// This is zero, so it can't be detected with a bitwise AND; compare the whole storage field
// instead.
constexpr ResourceOptions ResourceStorageModeShared = 0u << 4;
// 2 << 4 is 0x20; combined with write-combined caching it gives 0x21.
constexpr ResourceOptions ResourceStorageModePrivate = 2u << 4;
constexpr ResourceOptions ResourceCPUCacheModeWriteCombined = 1u;

// No enumerator is zero, so a zero-initialised value is not a valid state. KeepCurrent asks for
// the state without changing it.
enum class PurgeableState : uint32_t { KeepCurrent = 1, NonVolatile = 2, Volatile = 3, Empty = 4 };

// Values rise along the life of a command buffer, and Error sits above Completed, so a test for at
// least Completed covers both ways of finishing.
enum class CommandBufferStatus : uint32_t {
    NotEnqueued = 0,
    Enqueued = 1,
    Committed = 2,
    Scheduled = 3,
    Completed = 4,
    Error = 5,
};

enum class LoadAction : uint32_t { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction : uint32_t { DontCare = 0, Store = 1 };

enum class SamplerMinMagFilter : uint32_t { Nearest = 0, Linear = 1 };
// NotMipmapped takes zero, which moves Nearest and Linear one up from SamplerMinMagFilter; the two
// enums can't be cast into each other.
enum class SamplerMipFilter : uint32_t { NotMipmapped = 0, Nearest = 1, Linear = 2 };
enum class SamplerAddressMode : uint32_t {
    ClampToEdge = 0,
    MirrorClampToEdge = 1,
    Repeat = 2,
    MirrorRepeat = 3,
    ClampToBorderColor = 5,
};
enum class SamplerBorderColor : uint32_t { TransparentBlack = 0, OpaqueBlack = 1, OpaqueWhite = 2 };

// Same numbering as the graphics API's compare and stencil operations.
enum class CompareFunction : uint32_t {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};
enum class StencilOperation : uint32_t {
    Keep = 0,
    Zero = 1,
    Replace = 2,
    IncrementClamp = 3,
    DecrementClamp = 4,
    Invert = 5,
    IncrementWrap = 6,
    DecrementWrap = 7,
};

// Values count up from zero in Metal's order, which is not Vulkan's: 4 is SourceAlpha here but the
// destination colour in VkBlendFactor. Convert by name, and don't insert entries in the middle.
enum class BlendFactor : uint32_t {
    Zero = 0,
    One,
    SourceColor,
    OneMinusSourceColor,
    SourceAlpha,
    OneMinusSourceAlpha,
    DestinationColor,
    OneMinusDestinationColor,
    DestinationAlpha,
    OneMinusDestinationAlpha,
    SourceAlphaSaturated,
    BlendColor,
    OneMinusBlendColor,
    BlendAlpha,
    OneMinusBlendAlpha,
    Source1Color,
    OneMinusSource1Color,
    Source1Alpha,
    OneMinusSource1Alpha,
};
// Min and Max ignore the blend factors.
enum class BlendOperation : uint32_t { Add = 0, Subtract, ReverseSubtract, Min, Max };

// Bit set (Metal's bit order).
enum ColorWriteMask : uint32_t {
    ColorWriteMaskNone = 0,
    // Vulkan's mask runs the other way, red being 1 and alpha 8, so the bits have to be translated
    // one by one.
    ColorWriteMaskAlpha = 1,
    ColorWriteMaskBlue = 2,
    ColorWriteMaskGreen = 4,
    ColorWriteMaskRed = 8,
    ColorWriteMaskAll = 15,
};

enum class CullMode : uint32_t { None = 0, Front = 1, Back = 2 };
// Vulkan numbers these the opposite way, with counter-clockwise as 0.
enum class Winding : uint32_t { Clockwise = 0, CounterClockwise = 1 };
enum class TriangleFillMode : uint32_t { Fill = 0, Lines = 1 };
enum class PrimitiveType : uint32_t { Point = 0, Line = 1, LineStrip = 2, Triangle = 3, TriangleStrip = 4 };
// Fixed per pipeline, while PrimitiveType is chosen per draw; strips belong to the class of their
// base shape. The numbers are offset: Point is 1 here and 0 there.
enum class PrimitiveTopologyClass : uint32_t { Unspecified = 0, Point = 1, Line = 2, Triangle = 3 };
enum class IndexType : uint32_t { UInt16 = 0, UInt32 = 1 };
enum class DispatchType : uint32_t { Serial = 0, Concurrent = 1 };

// Bit set.
enum RenderStages : uint32_t { RenderStageVertex = 1, RenderStageFragment = 2 };

enum class VertexFormat : uint32_t {
    Invalid = 0,
    UChar2,
    UChar3,
    UChar4,
    Char2,
    Char3,
    Char4,
    UChar2Normalized,
    UChar3Normalized,
    UChar4Normalized,
    Char2Normalized,
    Char3Normalized,
    Char4Normalized,
    UShort2,
    UShort3,
    UShort4,
    Short2,
    Short3,
    Short4,
    UShort2Normalized,
    UShort3Normalized,
    UShort4Normalized,
    Short2Normalized,
    Short3Normalized,
    Short4Normalized,
    Half2,
    Half3,
    Half4,
    Float,
    Float2,
    Float3,
    Float4,
    Int,
    Int2,
    Int3,
    Int4,
    UInt,
    UInt2,
    UInt3,
    UInt4,
    // Numbering is by position, so UChar follows UInt4 (39) as 40. From here on the values are not
    // Metal's own.
    UChar,
    Char,
    UCharNormalized,
    CharNormalized,
    UShort,
    Short,
    UShortNormalized,
    ShortNormalized,
    Half,
};
enum class VertexStepFunction : uint32_t { Constant = 0, PerVertex = 1, PerInstance = 2 };

struct Origin {
    uint32_t x = 0, y = 0, z = 0;
};
struct Size {
    uint32_t width = 0, height = 0, depth = 0;
};
// Covers location up to, but not including, location + length: {3, 2} means slots 3 and 4.
struct Range {
    uint32_t location = 0, length = 0;
};
struct SizeAndAlign {
    uint64_t size = 0, align = 0;
};
// A double holds every 32-bit integer exactly, so clear values for integer formats lose nothing.
struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
};
// Metal viewport: origin top-left in framebuffer pixels.
struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};
// The signed origin can hold negative positions, which Vulkan does not accept as a scissor offset.
struct ScissorRect {
    int64_t x = 0, y = 0;
    uint64_t width = 0, height = 0;
};

// Untouched, this describes a 1x1 single-level 2D texture; warmUp relies on that for its render
// targets.
struct TextureDescriptor {
    TextureType textureType = TextureType::Type2D;
    PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
    uint32_t width = 1, height = 1, depth = 1;
    // Includes the base level: a full chain for 4x4 is 3 levels, of sides 4, 2 and 1.
    uint32_t mipmapLevelCount = 1;
    uint32_t arrayLength = 1; // layers; cube arrays count cubes
    uint32_t sampleCount = 1;
    uint32_t usage = TextureUsageShaderRead;
    StorageMode storageMode = StorageMode::Private;
    CPUCacheMode cpuCacheMode = CPUCacheMode::DefaultCache;
    bool allowGPUOptimizedContents = true;
};

struct HeapDescriptor {
    uint64_t size = 0;
    StorageMode storageMode = StorageMode::Private;
    CPUCacheMode cpuCacheMode = CPUCacheMode::DefaultCache;
};

struct SamplerDescriptor {
    SamplerMinMagFilter minFilter = SamplerMinMagFilter::Nearest;
    SamplerMinMagFilter magFilter = SamplerMinMagFilter::Nearest;
    SamplerMipFilter mipFilter = SamplerMipFilter::NotMipmapped;
    SamplerAddressMode sAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerAddressMode tAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerAddressMode rAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerBorderColor borderColor = SamplerBorderColor::TransparentBlack;
    float lodMinClamp = 0.0f;
    // The largest finite float, which in effect means no upper limit.
    float lodMaxClamp = 3.402823466e+38f;
    float maxAnisotropy = 1.0f;
    CompareFunction compareFunction = CompareFunction::Never;
    // When false, coordinates are in texels, and Vulkan then allows only a narrow set of filter,
    // mip and address settings.
    bool normalizedCoordinates = true;
    bool supportArgumentBuffers = false;
    std::string label;
};

// One operation applies per sample: the first if the stencil test fails, the second if only the
// depth test fails, the third if both pass. The read mask is applied to both reference and stored
// value, so with 0x0F, 0x13 and 0x23 compare equal.
struct StencilDescriptor {
    StencilOperation stencilFailureOperation = StencilOperation::Keep;
    StencilOperation depthFailureOperation = StencilOperation::Keep;
    StencilOperation depthStencilPassOperation = StencilOperation::Keep;
    CompareFunction stencilCompareFunction = CompareFunction::Always;
    uint32_t readMask = 0xFFFFFFFF;
    uint32_t writeMask = 0xFFFFFFFF;
};

// The defaults let every fragment pass and leave both depth and stencil unchanged.
struct DepthStencilDescriptor {
    CompareFunction depthCompareFunction = CompareFunction::Always;
    bool depthWriteEnabled = false;
    bool stencilEnabled = false; // uses the two stencil records below
    StencilDescriptor frontFaceStencil;
    StencilDescriptor backFaceStencil;
    std::string label;
};

struct VertexAttributeDescriptor {
    VertexFormat format = VertexFormat::Invalid;
    uint32_t offset = 0;
    uint32_t bufferIndex = 0;
};
struct VertexBufferLayoutDescriptor {
    uint32_t stride = 0; // 0: no layout at this buffer index
    VertexStepFunction stepFunction = VertexStepFunction::PerVertex;
    // Instances per step: with PerInstance and a rate of 2, instances 0 and 1 read element 0, and
    // 2 and 3 read element 1.
    uint32_t stepRate = 1;
};
constexpr uint32_t kMaxVertexAttributes = 31;
// A count, despite the name: valid indices are 0 to 30.
constexpr uint32_t kMaxBufferIndex = 31;
// The two arrays are linked by number: an attribute's bufferIndex selects the entry in layouts
// that gives its stride and stepping.
struct VertexDescriptor {
    std::array<VertexAttributeDescriptor, kMaxVertexAttributes> attributes{}; // by location
    std::array<VertexBufferLayoutDescriptor, kMaxBufferIndex> layouts{};      // by Metal buffer index
};

// The blend fields matter only when blendingEnabled is set, but writeMask applies either way. The
// default factors, One and Zero with Add, yield the source unchanged.
struct RenderPipelineColorAttachmentDescriptor {
    PixelFormat pixelFormat = PixelFormat::Invalid;
    uint32_t writeMask = ColorWriteMaskAll;
    bool blendingEnabled = false;
    BlendOperation rgbBlendOperation = BlendOperation::Add;
    BlendOperation alphaBlendOperation = BlendOperation::Add;
    BlendFactor sourceRGBBlendFactor = BlendFactor::One;
    BlendFactor sourceAlphaBlendFactor = BlendFactor::One;
    BlendFactor destinationRGBBlendFactor = BlendFactor::Zero;
    BlendFactor destinationAlphaBlendFactor = BlendFactor::Zero;
};

constexpr uint32_t kMaxColorAttachments = 8;

} // namespace mtl
