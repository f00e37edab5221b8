#pragma once
// Metal-style object layer. Everything here is reference counted (mtl::Ref); factories return a Ref
// holding the first reference. No graphics-API type appears in these headers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/metal/Library.h"
#include "platform/metal/Ref.h"
#include "platform/metal/Types.h"

namespace mtl {

class Device;
class Heap;
class CommandBuffer;
class Drawable;

struct DeviceInfo {
    std::string name;
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    bool discrete = false;
    bool integrated = false;
    bool cpu = false;
    // Block-compressed texture families the device samples.
    bool textureCompressionBc = false;
    bool textureCompressionEtc2 = false;
    bool textureCompressionAstcLdr = false;
};

struct DeviceLimits {
    Size maxThreadsPerThreadgroup; // per dimension
    uint32_t maxThreadgroupInvocations = 0;
    Size maxThreadgroupCount;
    uint32_t maxTextureDimension2D = 0;
    uint32_t maxBoundDescriptorSets = 0;
    uint64_t minUniformBufferOffsetAlignment = 0;
    uint64_t minStorageBufferOffsetAlignment = 0;
    uint64_t maxUniformBufferRange = 0;
    uint64_t maxBufferLength = 0;
    bool supportsBCTextureCompression = false;
};

class Resource : public Object {
public:
    PurgeableState setPurgeableState(PurgeableState state);
    void setLabel(const std::string& label);
    const std::string& label() const;
    Device* device() const;
    Heap* heap() const; // null when made by the device
    uint64_t allocatedSize() const;

protected:
    Resource() = default;
};

class Buffer : public Resource {
public:
    uint64_t length() const;
    void* contents(); // persistent CPU pointer; null for private storage
    StorageMode storageMode() const;

protected:
    Buffer() = default;
};

class Texture : public Resource {
public:
    TextureType textureType() const;
    PixelFormat pixelFormat() const;
    uint32_t width() const;
    uint32_t height() const;
    uint32_t depth() const;
    uint32_t mipmapLevelCount() const;
    uint32_t arrayLength() const;
    uint32_t usage() const;

protected:
    Texture() = default;
};

class Heap : public Object {
public:
    uint64_t size() const;
    uint64_t usedSize() const;
    uint64_t maxAvailableSizeWithAlignment(uint64_t alignment) const;
    Ref<Buffer> newBuffer(uint64_t length, ResourceOptions options);
    Ref<Texture> newTexture(const TextureDescriptor& desc);
    PurgeableState setPurgeableState(PurgeableState state);
    void setLabel(const std::string& label);

protected:
    Heap() = default;
};

class SamplerState : public Object {
protected:
    SamplerState() = default;
};

class DepthStencilState : public Object {
public:
    const DepthStencilDescriptor& descriptor() const;

protected:
    DepthStencilState() = default;
};

// A token for ordering encoders; see README.md.
class Fence : public Object {
public:
    void setLabel(const std::string& label);

protected:
    Fence() = default;
};

struct RenderPipelineDescriptor {
    Ref<Function> vertexFunction;
    Ref<Function> fragmentFunction;
    VertexDescriptor vertexDescriptor;
    RenderPipelineColorAttachmentDescriptor colorAttachments[kMaxColorAttachments];
    PixelFormat depthAttachmentPixelFormat = PixelFormat::Invalid;
    uint32_t rasterSampleCount = 1;
    bool alphaToCoverageEnabled = false;
    bool alphaToOneEnabled = false;
    bool rasterizationEnabled = true;
    PrimitiveTopologyClass inputPrimitiveTopology = PrimitiveTopologyClass::Unspecified;
    std::string label;
};

class RenderPipelineState : public Object {
public:
    // CPU time of the warm-up draw made at creation (the driver's deferred shader compile).
    double warmUpMilliseconds() const;

protected:
    RenderPipelineState() = default;
};

class ComputePipelineState : public Object {
public:
    Size maxTotalThreadsPerThreadgroup() const;

protected:
    ComputePipelineState() = default;
};

struct RenderPassColorAttachmentDescriptor {
    Ref<Texture> texture;
    uint32_t level = 0;
    uint32_t slice = 0;
    LoadAction loadAction = LoadAction::DontCare;
    StoreAction storeAction = StoreAction::Store;
    ClearColor clearColor{0, 0, 0, 1};
};
struct RenderPassDepthAttachmentDescriptor {
    Ref<Texture> texture;
    uint32_t level = 0;
    uint32_t slice = 0;
    LoadAction loadAction = LoadAction::DontCare;
    StoreAction storeAction = StoreAction::Store;
    double clearDepth = 1.0;
};
struct RenderPassDescriptor {
    RenderPassColorAttachmentDescriptor colorAttachments[kMaxColorAttachments];
    RenderPassDepthAttachmentDescriptor depthAttachment;
};

// GPU timestamps written by encoders (sampleCountersInBuffer). Made only on request, so a run that does
// not time its work has no query pool.
struct CounterSampleBufferDescriptor {
    uint32_t sampleCount = 0;
    std::string label;
};
// A sample that was not written, or whose command buffer has not completed.
constexpr uint64_t kCounterErrorValue = ~0ull;

class CounterSampleBuffer : public Object {
public:
    uint32_t sampleCount() const;
    // Timestamps in nanoseconds on the device's clock of the samples in range (clamped to the buffer),
    // kCounterErrorValue for those not written or not finished. Call it once the command buffers that
    // sample have completed; a resolved sample can be written again.
    std::vector<uint64_t> resolveCounterRange(Range range);

protected:
    CounterSampleBuffer() = default;
};

class CommandEncoder {
public:
    virtual ~CommandEncoder() = default;
    void setLabel(const std::string& label);
    void endEncoding();
    // Writes the time at which all work recorded before it on the queue has finished (the sample always
    // waits, as with barrier = true). An index outside the buffer is logged and skipped; inside a render
    // encoder a sample written and not yet resolved cannot be reset and is skipped too.
    void sampleCountersInBuffer(CounterSampleBuffer* buffer, uint32_t sampleIndex, bool barrier);

protected:
    CommandEncoder() = default;
};

class BlitCommandEncoder : public CommandEncoder {
public:
    void copyFromBuffer(Buffer* src, uint64_t srcOffset, Buffer* dst, uint64_t dstOffset, uint64_t size);
    // Rows are sourceBytesPerRow apart (bytes per pixel times width, or blocks per row times block
    // bytes, when packed) and images sourceBytesPerImage apart; block-compressed copies count in blocks.
    void copyFromBuffer(Buffer* src, uint64_t srcOffset, uint64_t sourceBytesPerRow,
                        uint64_t sourceBytesPerImage, Size sourceSize, Texture* dst,
                        uint32_t destinationSlice, uint32_t destinationLevel, Origin destinationOrigin);
    void copyFromTexture(Texture* src, uint32_t sourceSlice, uint32_t sourceLevel, Origin sourceOrigin,
                         Size sourceSize, Texture* dst, uint32_t destinationSlice, uint32_t destinationLevel,
                         Origin destinationOrigin);
    // Every level and slice of two textures of equal shape.
    void copyFromTexture(Texture* src, Texture* dst);
    void copyFromTexture(Texture* src, uint32_t sourceSlice, uint32_t sourceLevel, Origin sourceOrigin,
                         Size sourceSize, Buffer* dst, uint64_t destinationOffset,
                         uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage);
    void waitForFence(Fence* fence);
    void updateFence(Fence* fence);
};

class RenderCommandEncoder : public CommandEncoder {
public:
    void setRenderPipelineState(RenderPipelineState* state);
    void setDepthStencilState(DepthStencilState* state);
    void setTriangleFillMode(TriangleFillMode mode);
    void setFrontFacingWinding(Winding winding);
    void setCullMode(CullMode mode);
    void setViewports(const Viewport* viewports, uint32_t count);
    void setScissorRects(const ScissorRect* rects, uint32_t count);
    void setBlendColor(float red, float green, float blue, float alpha);
    void setDepthBias(float depthBias, float slopeScale, float clamp);
    void setStencilReferenceValues(uint32_t front, uint32_t back);
    void setVertexBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range);
    void setVertexTextures(Texture* const* textures, Range range);
    void setVertexSamplerStates(SamplerState* const* samplers, Range range);
    void setFragmentBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range);
    void setFragmentTextures(Texture* const* textures, Range range);
    void setFragmentSamplerStates(SamplerState* const* samplers, Range range);
    void drawIndexedPrimitives(PrimitiveType type, uint32_t indexCount, IndexType indexType,
                               Buffer* indexBuffer, uint64_t indexBufferOffset, uint32_t instanceCount = 1,
                               int32_t baseVertex = 0, uint32_t baseInstance = 0);
    void waitForFence(Fence* fence, uint32_t beforeStages);
    void updateFence(Fence* fence, uint32_t afterStages);
};

class ComputeCommandEncoder : public CommandEncoder {
public:
    DispatchType dispatchType() const;
    void setComputePipelineState(ComputePipelineState* state);
    void setBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range);
    void setTextures(Texture* const* textures, Range range);
    void setSamplerStates(SamplerState* const* samplers, Range range);
    // The work-group size is taken from threadsPerThreadgroup, as Metal does.
    void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup);
    // Clears the given levels and slices of a texture to a colour; the value is converted to the
    // texture's component type (float, signed or unsigned integer).
    void clearTexture(Texture* texture, Range levels, Range slices, ClearColor color);
    void waitForFence(Fence* fence);
    void updateFence(Fence* fence);
};

class CommandBuffer : public Object {
public:
    using CompletedHandler = std::function<void(CommandBuffer*)>;

    void setLabel(const std::string& label);
    const std::string& label() const;
    // Fixes this command buffer's place in the queue's execution order.
    void enqueue();
    // Marks it ready; it is submitted once every command buffer enqueued before it is committed.
    void commit();
    void addCompletedHandler(CompletedHandler handler);
    void waitUntilCompleted();
    CommandBufferStatus status() const;
    const std::string& error() const; // empty unless status() is Error
    bool retainedReferences() const;

    // One encoder at a time; the encoder is valid until endEncoding().
    BlitCommandEncoder* blitCommandEncoder();
    RenderCommandEncoder* renderCommandEncoder(const RenderPassDescriptor& desc);
    ComputeCommandEncoder* computeCommandEncoder(DispatchType type = DispatchType::Serial);
    void presentDrawable(Drawable* drawable);

protected:
    CommandBuffer() = default;
};

class CommandQueue : public Object {
public:
    Ref<CommandBuffer> commandBuffer();
    // Kept alive like the retained kind; the flag is informational.
    Ref<CommandBuffer> commandBufferWithUnretainedReferences();
    Device* device() const;

protected:
    CommandQueue() = default;
};

class Device : public Object {
public:
    // Devices in the system's fixed order.
    static std::vector<DeviceInfo> copyAllDevices();
    // Null with a message in *error for an index out of range or a device that cannot be opened.
    static Ref<Device> create(uint32_t index, std::string* error = nullptr);

    const std::string& name() const;
    const DeviceLimits& limits() const;
    Size maxThreadsPerThreadgroup() const;
    // Whether textures of the format can be made with the given usage bits.
    bool supportsTextureFormat(PixelFormat format, uint32_t usage) const;

    // The device has exactly one queue; every call returns it.
    Ref<CommandQueue> newCommandQueue();
    Ref<Buffer> newBuffer(uint64_t length, ResourceOptions options);
    Ref<Buffer> newBuffer(const void* bytes, uint64_t length, ResourceOptions options);
    Ref<Texture> newTexture(const TextureDescriptor& desc);
    Ref<Heap> newHeap(const HeapDescriptor& desc);
    SizeAndAlign heapBufferSizeAndAlign(uint64_t length, ResourceOptions options) const;
    SizeAndAlign heapTextureSizeAndAlign(const TextureDescriptor& desc) const;
    Ref<SamplerState> newSamplerState(const SamplerDescriptor& desc);
    Ref<DepthStencilState> newDepthStencilState(const DepthStencilDescriptor& desc);
    Ref<Fence> newFence();
    Ref<Library> newLibrary(const LibrarySource& source, std::string* error = nullptr);
    Ref<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& desc,
                                                    std::string* error = nullptr);
    Ref<ComputePipelineState> newComputePipelineState(Function* function, std::string* error = nullptr);
    // Null with a message for a sample count of 0 or a device whose queue has no timestamps.
    Ref<CounterSampleBuffer> newCounterSampleBuffer(const CounterSampleBufferDescriptor& desc,
                                                    std::string* error = nullptr);

    // Blocks until every submitted command buffer has completed.
    void waitIdle();

protected:
    Device() = default;
};

// Bytes per pixel (or per 4x4 block for block-compressed formats); 0 for unknown formats.
uint32_t pixelFormatBlockBytes(PixelFormat format);
uint32_t pixelFormatBlockDim(PixelFormat format);

} // namespace mtl
