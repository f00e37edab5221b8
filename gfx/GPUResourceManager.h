#pragma once

// The graphics layer's owner of GPU memory traffic and GPU resources.
//
// Every CPU-to-GPU copy of a frame is staged in one 128 MiB shared transfer buffer, split into one slice
// per frame in flight. The frame's transfer command buffer is enqueued by frameStart (so it runs ahead of
// the frame's rendering work) and committed by frameEnd, which encodes the frame's pending copies and
// updates the slot's fence. Immediate uploads stage in their own memory and submit on their own, so they
// may be made at any time on the main thread, also while a frame is open.
//
// Main thread only; no locks.

#include "gfx/GfxTypes.h"
#include "gfx/Resources.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace mwGfx {

struct _MwDescriptorSet;
struct _MwGraphicsShaderPipeline;
struct _MwComputeShaderPipeline;
struct MwGraphicsShaderPipelineDefinition;
struct MwComputeShaderPipelineDefinition;

struct MwSupportedFeatures {
    float maxSamplerAnisotropy = 16.0f;
    std::uint64_t maxComputeWorkGroupCountX = 0;
    std::uint64_t maxComputeWorkGroupCountY = 0;
    std::uint64_t maxComputeWorkGroupCountZ = 0;
    std::uint64_t maxComputeWorkGroupSizeX = 0;
    std::uint64_t maxComputeWorkGroupSizeY = 0;
    std::uint64_t maxComputeWorkGroupSizeZ = 0;
    std::uint64_t maxComputeWorkGroupInvocations = 0;
};

// Texel bytes of one image level and layer, the unit of image upload.
//
// The bytes are either held (`bytes`, a copy of the caller's data) or produced on demand by `source`:
// the upload then calls the source once, with the place in its upload memory where the level's bytes
// go, so that a caller can read texels straight from a file into upload memory without a copy of its
// own. A source is called during the upload call only.
struct TexelData {
    // Writes the first `size` bytes of the level (size is at most byteSize) to `destination`; false
    // when they cannot be produced, which drops the upload.
    using Source = std::function<bool(void* destination, std::uint64_t size)>;

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t depth = 0;
    MwFormat format = MW_FORMAT_FROM_CONNECTED;
    std::uint64_t byteSize = 0;
    std::vector<std::uint8_t> bytes; // a copy of the caller's data; empty when `source` is set
    Source source;

    TexelData() = default;
    // Depth 1.
    TexelData(const void* data, std::uint64_t byteSize, std::uint64_t width, std::uint64_t height,
              MwFormat format);
    TexelData(const void* data, std::uint64_t byteSize, std::uint64_t width, std::uint64_t height,
              std::uint64_t depth, MwFormat format);
    // byteSize bytes that `source` produces at upload time; nothing is allocated.
    static TexelData fromSource(Source source, std::uint64_t byteSize, std::uint64_t width,
                                std::uint64_t height, std::uint64_t depth, MwFormat format);

    // Bytes of the level that can be had: byteSize with a source, else the held bytes.
    std::uint64_t availableBytes() const;
    // Writes the first `size` bytes to `destination`; false when fewer are available or the source
    // fails.
    bool copyTo(void* destination, std::uint64_t size) const;
};

class GPUResourceManager {
public:
    static constexpr std::uint64_t kTransferBufferSize = 134217728;

    GPUResourceManager(std::uint64_t framesInFlight, mtl::Ref<mtl::Device> device,
                       std::vector<mtl::Ref<mtl::Fence>> fences, mtl::Ref<mtl::CommandQueue> commandQueue);
    ~GPUResourceManager();
    GPUResourceManager(const GPUResourceManager&) = delete;
    GPUResourceManager& operator=(const GPUResourceManager&) = delete;

    // Opens the current slot's transfer command buffer, after waiting for the one the slot used last.
    void frameStart();
    // Encodes the frame's pending copies, updates the slot's fence, commits, and moves to the next slot.
    void frameEnd();

    // Immediate uploads: return once the GPU has copied the bytes (outside an upload batch). A range past
    // the end of the buffer, an unplaced buffer or image, or texel data that does not cover its level is
    // refused with a log line (false) and nothing is written.
    bool uploadBuffer(_MwBuffer* buffer, std::uint64_t destinationOffset, std::uint64_t size,
                      const void* bytes);
    // texels is mip-major: entry i * slices + j is mip i, slice j. Every level is written to the staging
    // memory (sources are called there) before anything is submitted: a source that fails drops the
    // upload.
    bool uploadImageArray(_MwImage* image, std::uint32_t mips, std::uint32_t slices,
                          TexelData const* const* texels);

    // Between these two, immediate uploads return once their copy is submitted: the next one is staged
    // in a second staging buffer while the GPU copies the last, and endUploadBatch waits for them all.
    void beginUploadBatch();
    void endUploadBatch();

    // Stages the bytes in this frame's slice; frameEnd copies them to [offset, offset + size) of the
    // buffer. Refused with a log line (false) when the range passes the buffer's end or the slice is full.
    bool uploadBufferForThisFrame(_MwBuffer* buffer, std::uint64_t offset, std::uint64_t size,
                                  const void* bytes);

    // The CPU pointer of the current (or the given) slot's copy of a mappable buffer; null with a log
    // line for a buffer that is not mappable or not placed.
    void* mapBufferForThisFrame(_MwBuffer* buffer);
    void* mapBufferForFrame(_MwBuffer* buffer, std::uint64_t frameIndex);

    // Resources.
    _MwBuffer* createBuffer(std::uint32_t usage, std::uint64_t size);
    _MwImage* createImage(std::uint32_t type, std::uint32_t usage, std::uint32_t format, std::uint32_t width,
                          std::uint32_t height, std::uint32_t depth, std::uint32_t layers,
                          std::uint32_t mips);
    _MwAllocBlock* createAllocBlock(std::uint64_t bufferCount, _MwBuffer* const* buffers,
                                    std::uint64_t imageCount, _MwImage* const* images);
    void destroyAllocBlock(_MwAllocBlock* block);
    std::uint64_t getBufferMinimumAlignment(std::uint32_t usage) const;
    _MwImageView* createImageView(_MwImage* image, std::uint32_t firstLayer, std::uint32_t endLayer,
                                  std::uint32_t firstMip, std::uint32_t endMip);
    _MwSampler* createSampler(MwSamplerParams const* params);
    _MwShaderModule* createShaderModuleFromSPIRV(std::uint64_t wordCount, const std::uint32_t* words);

    // Shader pipelines (gfx/ShaderPipeline.h). Null, with a log line, when a stage fails to translate or
    // compile or a geometry stage is asked for. Destroying null has no effect.
    _MwGraphicsShaderPipeline* createGraphicsShaderPipeline(MwGraphicsShaderPipelineDefinition const* definition);
    _MwComputeShaderPipeline* createComputeShaderPipeline(MwComputeShaderPipelineDefinition const* definition);
    void destroyGraphicsShaderPipeline(_MwGraphicsShaderPipeline* pipeline);
    void destroyComputeShaderPipeline(_MwComputeShaderPipeline* pipeline);

    // Largest heap an allocation block asks the device for; starts at the device's largest allocation.
    void setHeapSizeLimit(std::uint64_t bytes) { heapSizeLimit_ = bytes; }

    mtl::Device* getMetalDevice() const { return device_.get(); }
    mtl::CommandQueue* getCommandQueue() const { return commandQueue_.get(); }
    const std::vector<mtl::Ref<mtl::Fence>>& getFences() const { return fences_; }
    const MwSupportedFeatures& getSupportedFeatures() const { return supportedFeatures_; }
    mtl::Buffer* getTransferBuffer() const { return transferBuffer_.get(); }
    std::uint64_t getFramesInFlight() const { return framesInFlight_; }
    std::uint64_t getTransferOffset() const { return transferOffset_; }
    std::uint64_t getFrameIndex() const { return frameIndex_; }
    std::uint64_t getSliceSize() const { return sliceSize_; }
    // Counts frameStart calls; the descriptor-set reuse rule compares against it.
    std::uint64_t getFrameCounter() const { return frameCounter_; }
    bool isFrameOpen() const { return frameOpen_; }
    // The current slot's transfer command buffer (null before the slot's first frame).
    mtl::CommandBuffer* getTransferCommandBuffer() const {
        return transferCommandBuffers_[frameIndex_].get();
    }

private:
    struct PendingCopy {
        _MwBuffer* buffer = nullptr;
        std::uint64_t stagingOffset = 0;
        std::uint64_t destinationOffset = 0;
        std::uint64_t size = 0;
    };

    void openTransferCommandBuffer();
    void waitForSlotTransfer();
    mtl::Buffer* immediateStaging(std::uint64_t size);
    mtl::Ref<mtl::CommandBuffer> beginImmediate(mtl::BlitCommandEncoder** encoder);
    void finishImmediate(mtl::CommandBuffer* commandBuffer, mtl::BlitCommandEncoder* encoder);

    mtl::Ref<mtl::Device> device_;
    mtl::Ref<mtl::CommandQueue> commandQueue_;
    std::vector<mtl::Ref<mtl::CommandBuffer>> transferCommandBuffers_;
    std::vector<mtl::BlitCommandEncoder*> blitEncoders_;
    std::vector<mtl::Ref<mtl::Fence>> fences_;
    std::vector<std::vector<PendingCopy>> pendingCopies_;
    MwSupportedFeatures supportedFeatures_;
    mtl::Ref<mtl::Buffer> transferBuffer_;
    std::uint64_t framesInFlight_ = 0;
    std::uint64_t transferOffset_ = 0;
    std::uint64_t frameIndex_ = 0;
    std::uint64_t sliceSize_ = 0;
    std::uint64_t frameCounter_ = 0;
    bool frameOpen_ = false;
    // Staging memory of the immediate uploads, kept for the next one: two in turn in an upload batch,
    // each with the copy that still reads it.
    mtl::Ref<mtl::Buffer> immediateStaging_[2];
    mtl::Ref<mtl::CommandBuffer> stagingReader_[2];
    unsigned stagingIndex_ = 0;
    bool uploadBatch_ = false;
    std::uint64_t heapSizeLimit_ = 0;
};

} // namespace mwGfx

// Flat upload functions (manager first). The immediate uploads return the manager's result: false, with
// a log line, when the upload was refused and nothing was written.

bool mwUploadBuffer(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                    const void* bytes, std::uint64_t size);
void mwUploadBufferForThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer,
                                std::uint64_t offset, const void* bytes, std::uint64_t size);
void* mwMapBufferForThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer);
bool mwUploadImageArray(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image, std::uint32_t mips,
                        std::uint32_t slices, mwGfx::TexelData const* const* texels);
mwGfx::MwSupportedFeatures mwGetSupportedFeatures(mwGfx::GPUResourceManager* manager);
// True when the device can make and sample images of the format; otherwise false, with the device's
// name in deviceName when it is given.
bool mwSupportsSampledImageFormat(mwGfx::GPUResourceManager* manager, mwGfx::MwFormat format,
                                  std::string* deviceName);
void mwBeginUploadBatch(mwGfx::GPUResourceManager* manager);
void mwEndUploadBatch(mwGfx::GPUResourceManager* manager);

// No effect in this build.
void* mwMapUploadBufferForThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer,
                                    std::uint64_t offset, std::uint64_t size);
void mwDownloadBufferFromThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwBuffer* buffer,
                                   std::uint64_t offset, std::uint64_t size, void* destination,
                                   void (*callback)(void*), void* user);
void mwDownloadSingleImageLayerFromThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwImageView* view,
                                             std::uint32_t layer, std::uint32_t mip, std::uint64_t offset,
                                             std::uint64_t size, void* destination, void (*callback)(void*),
                                             void* user);
void mwUploadSingleImageLayerForThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image,
                                          std::uint32_t layer, std::uint32_t mip, std::uint64_t size,
                                          const void* bytes);
void* mwMapUploadSingleImageLayerForThisFrame(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image,
                                              std::uint32_t layer, std::uint32_t mip, std::uint64_t size);
