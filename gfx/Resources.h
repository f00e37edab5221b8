#pragma once

// GPU resource records of the graphics layer. Buffer and image records are created without memory and
// receive it in batches: an allocation block sizes a whole batch, places it in as few equal heaps as the
// device accepts and owns the Metal-style objects. Views, samplers and shader modules stand alone.

#include "gfx/GfxTypes.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

namespace mwGfx {

class GPUResourceManager;

struct _MwBuffer {
    std::uint64_t size = 0;          // requested size in bytes
    std::uint32_t usage = 0;         // MwBufferUsage flags
    std::uint64_t allocatedSize = 0; // bytes reserved by the block; every frame copy for a mappable buffer
    mtl::Buffer* buffer = nullptr;   // owned by the block; null until placed and after the block is gone
};

struct _MwImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;
    std::uint32_t layerCount = 0;
    std::uint32_t mipCount = 0;
    std::uint32_t usage = 0;  // MwImageUsage flags
    std::uint32_t type = 0;   // MwImageType
    std::uint32_t format = 0; // MwFormat
    std::uint64_t allocatedSize = 0;
    mtl::Texture* texture = nullptr; // owned by the block; null until placed and after the block is gone
};

struct _MwAllocBlock {
    std::vector<mtl::Ref<mtl::Heap>> heaps;
    std::vector<mtl::Ref<mtl::Buffer>> buffers;   // one per buffer record, in the caller's order
    std::vector<mtl::Ref<mtl::Texture>> textures; // one per image record, in the caller's order
    // The records the block placed; their references are cleared when the block goes.
    std::vector<_MwBuffer*> bufferRecords;
    std::vector<_MwImage*> imageRecords;
};

// An image's texture with a layer and mip range. No separate texture view object is made: shaders see
// the whole texture and render passes attach it at the first mip and first layer.
struct _MwImageView {
    _MwImage* image = nullptr;
    mtl::Ref<mtl::Texture> texture;
    std::uint64_t firstMip = 0;
    std::uint64_t mipCount = 0;
    std::uint64_t firstLayer = 0;
    std::uint64_t layerCount = 0;
};

struct _MwSampler {
    mtl::Ref<mtl::SamplerState> state;
};

struct _MwShaderModule {
    std::vector<std::uint32_t> code; // SPIR-V words
};

// Culling buffers are not used in this build; the type only exists as a handle.
struct _MwCullingBuffer;

// The caller's sampler description.
struct MwSamplerParams {
    std::uint32_t mipMode = 0;      // 0 not mipmapped, 1 nearest, 2 linear
    std::uint32_t minFilter = 0;    // 1 linear, anything else nearest
    std::uint32_t magFilter = 0;    // 1 linear, anything else nearest
    std::uint32_t addressModeU = 0; // 0 repeat, 1 mirrored repeat, 2 clamp to edge, 3 clamp to border,
    std::uint32_t addressModeV = 0; // 4 mirror clamp to edge
    std::uint32_t addressModeW = 0;
    float maxAnisotropy = 1.0f; // below 1 (and NaN) count as 1; truncated to an integer
    float lodBias = 0.0f;       // not read by the graphics layer
    float minLod = 0.0f;
    float maxLod = 0.0f;
    std::uint8_t anisotropyEnable = 0; // read by the renderer, not by the graphics layer
    std::uint8_t compareEnable = 0;    // not read by the graphics layer
    std::uint32_t compareFunction = 0; // 0 never .. 7 always
    std::uint32_t borderColor = 0;     // 0, 1 transparent black; 2, 3 opaque black; 4, 5 opaque white
    std::uint32_t reserved = 0;        // not read by the graphics layer
};

// The sampler description handed to the device for the caller's parameters. Values outside the listed
// ranges leave the descriptor's defaults.
mtl::SamplerDescriptor makeSamplerDescriptor(MwSamplerParams const& params);

} // namespace mwGfx

// Flat resource functions. The manager comes from mwGetResourceManager.

mwGfx::_MwBuffer* mwCreateBuffer(mwGfx::GPUResourceManager* manager, std::uint32_t usage, std::uint64_t size);
void mwDestroyBuffer(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer);
std::uint64_t mwGetBufferMinimumAlignment(mwGfx::GPUResourceManager* manager, std::uint32_t usage);
mwGfx::_MwImage* mwCreateImage(mwGfx::GPUResourceManager* manager, mwGfx::MwImageType type,
                               std::uint32_t usage, mwGfx::MwFormat format, std::uint32_t width,
                               std::uint32_t height, std::uint32_t depth, std::uint32_t layers,
                               std::uint32_t mips);
void mwDestroyImage(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image);
// Places every buffer and image in one block; null (with a log line) when they cannot be placed.
mwGfx::_MwAllocBlock* mwCreateAllocBlock(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* const* buffers,
                                         std::uint64_t bufferCount, mwGfx::_MwImage* const* images,
                                         std::uint64_t imageCount);
// Releases the block's memory once no command buffer in flight uses it any more.
void mwDestroyAllocBlock(mwGfx::GPUResourceManager* manager, mwGfx::_MwAllocBlock* block);
// Ends are exclusive.
mwGfx::_MwImageView* mwCreateImageView(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image,
                                       std::uint32_t firstLayer, std::uint32_t endLayer,
                                       std::uint32_t firstMip, std::uint32_t endMip);
void mwDestroyImageView(mwGfx::GPUResourceManager* manager, mwGfx::_MwImageView* view);
mwGfx::_MwSampler* mwCreateSampler(mwGfx::GPUResourceManager* manager, mwGfx::MwSamplerParams const* params);
void mwDestroySampler(mwGfx::GPUResourceManager* manager, mwGfx::_MwSampler* sampler);
// size is in bytes; the module keeps size / 4 words. The name is not used.
mwGfx::_MwShaderModule* mwCreateShaderModuleFromSPIRV(mwGfx::GPUResourceManager* manager, const char* name,
                                                      const std::uint32_t* code, std::uint64_t size);
void mwDestroyShaderModule(mwGfx::GPUResourceManager* manager, mwGfx::_MwShaderModule* module);

// Culling buffers: no effect in this build.
mwGfx::_MwCullingBuffer* mwCreateCullingBuffer(mwGfx::GPUResourceManager* manager, std::uint64_t size);
void mwDestroyCullingBuffer(mwGfx::GPUResourceManager* manager, mwGfx::_MwCullingBuffer* buffer);
void* mwMapCullingBuffer(mwGfx::GPUResourceManager* manager, mwGfx::_MwCullingBuffer* buffer);
std::uint64_t mwGetCullingBufferStride(mwGfx::GPUResourceManager* manager, mwGfx::_MwCullingBuffer* buffer);
