#pragma once
// Internal to the layer: the graphics-API side of every object.
#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/metal/CommandMemory.h"
#include "platform/metal/Foundation.h"
#include "platform/metal/Layer.h"
#include "platform/metal/MemoryPrefault.h"
#include "platform/metal/Metal.h"

namespace mtl {

class DeviceVk;
class CommandBufferVk;
class LayerVk;

struct FormatInfo {
    VkFormat vk = VK_FORMAT_UNDEFINED;
    uint32_t blockBytes = 0; // bytes per pixel or per block
    uint32_t blockDim = 1;   // block width: 4 for most block-compressed formats, 4..12 for ASTC
    enum Kind { Float, Sint, Uint } kind = Float;
    bool depth = false;
    uint32_t blockHeightIfNotSquare = 0; // the ASTC footprints whose height differs from their width
    uint32_t blockHeight() const { return blockHeightIfNotSquare != 0 ? blockHeightIfNotSquare : blockDim; }
};
const FormatInfo& formatInfo(PixelFormat f);

// Instance-wide state (one instance per process).
struct InstanceVk {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool validation = false;
    bool debugUtils = false;
    std::string error;
};
InstanceVk* instance();
void countValidationMessage();

class QueueVk;

// Pool, command buffer and descriptor pools reused by one command buffer at a time.
struct RecordingContext {
    CommandMemory memory; // the pool's host allocations
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBuffer initCmd = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> descriptorPools;
    size_t currentPool = 0;
    // Released by the completion thread: the pools still hold the last recording, to be reset by the
    // thread that takes the context next.
    bool needsReset = false;
};

// What the completion thread is done with: it never drops a reference that may be the last one (the
// device would go on that thread), so these are released by the next thread that waits, takes a command
// buffer or lets go of the device.
struct Retired {
    std::vector<Ref<Object>> objects;
    std::vector<CommandBuffer::CompletedHandler> handlers;
    Ref<DeviceVk> callersHold; // a completed handler let go of the callers' last reference to the device
};

// Two counts: the callers' references (Ref<Device>, the object's own count) and the layer's holds
// (Ref<DeviceVk>: its objects, plus one for all the callers' references). The device goes with the last
// hold, and the callers' last reference first waits for the work in flight and releases what it left,
// so neither ever happens on the completion thread, which is stopped and joined before the device goes.
class DeviceVk final : public Device {
public:
    ~DeviceVk() override;
    bool init(VkPhysicalDevice phys, std::string* error);

    void retain() { holds_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceMemoryProperties memProps{};
    std::string deviceName;
    DeviceLimits lim;
    PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT setObjectName = nullptr;
    bool hasPushDescriptor = false;
    bool hasMirrorClamp = false;
    bool hasSwapchain = false;
    // Timestamps of the queue family (0 valid bits: none) and the host reset of query pools.
    uint32_t timestampValidBits = 0;
    float timestampPeriod = 0.0f; // nanoseconds per tick
    bool hasHostQueryReset = false;

    // Submission (guarded by queueMutex).
    std::mutex queueMutex;
    uint64_t nextEnqueueSeq = 0;
    uint64_t nextSubmitSeq = 0;
    std::map<uint64_t, Ref<CommandBufferVk>> ready;
    std::vector<uint64_t> abandoned; // enqueued, then released without a commit
    uint64_t timelineValue = 0;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::vector<std::pair<VkImage, VkImageAspectFlags>> pendingInit; // new images still UNDEFINED
    QueueVk* queueObject = nullptr;

    // Completion (guarded by doneMutex).
    std::mutex doneMutex;
    std::condition_variable doneCv;
    std::deque<Ref<CommandBufferVk>> inflight;
    std::vector<Retired> retired;
    bool stop = false;
    std::thread completionThread;
    uint64_t completedValue = 0;

    std::mutex contextMutex;
    std::vector<RecordingContext*> freeContexts;

    // CPU devices only: populates the pages of new private heaps ahead of the device's first copies.
    std::unique_ptr<MemoryPrefault> prefault;

    RecordingContext* acquireContext();
    // Resets the context's pools at once and makes it free.
    void recycleContext(RecordingContext* ctx);
    // Makes the context free; the thread that acquires it resets its pools.
    void releaseContext(RecordingContext* ctx);
    void resetContext(RecordingContext* ctx);
    void submitReadyLocked();
    // Records the UNDEFINED -> GENERAL transitions of new images; false when there are none.
    bool recordInitLocked(RecordingContext* ctx);
    void completionLoop();
    // Releases, on the calling thread, what the completion thread has finished with.
    void releaseRetired();
    void setName(VkObjectType type, uint64_t handle, const std::string& name);
    int32_t memoryType(uint32_t typeBits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags avoid = 0) const;

protected:
    void lastReleased() override;

private:
    std::atomic<uint32_t> holds_{1};
};

// Test seam: called by a queue's destructor before it takes the device's queue lock.
extern void (*gQueueDestructionHook)();

class QueueVk final : public CommandQueue {
public:
    ~QueueVk() override;
    Ref<DeviceVk> device;
};

class BufferVk final : public Buffer {
public:
    ~BufferVk() override;
    Ref<DeviceVk> device;
    Ref<Heap> heap;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE; // owned unless placed in a heap
    uint64_t size = 0;
    uint64_t allocSize = 0;
    void* mapped = nullptr;
    StorageMode mode = StorageMode::Shared;
    PurgeableState purgeable = PurgeableState::NonVolatile;
    std::string name;
};

class TextureVk final : public Texture {
public:
    ~TextureVk() override;
    Ref<DeviceVk> device;
    Ref<Heap> heap;
    TextureDescriptor desc;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView sampledView = VK_NULL_HANDLE;
    VkImageView storageView = VK_NULL_HANDLE;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    uint32_t layers = 1; // graphics-API layers (cubes count 6)
    uint64_t allocSize = 0;
    PurgeableState purgeable = PurgeableState::NonVolatile;
    std::string name;
    std::mutex viewMutex;
    std::unordered_map<uint64_t, VkImageView> attachmentViews;
    VkImageView attachmentView(uint32_t level, uint32_t slice);
};

class HeapVk final : public Heap {
public:
    ~HeapVk() override;
    Ref<DeviceVk> device;
    HeapDescriptor desc;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;          // shared heaps: mapped once for every placed buffer
    void* prefaultMapping = nullptr; // private heaps of a CPU device: the pages being populated
    uint32_t memoryTypeIndex = 0;
    uint64_t cursor = 0;
    PurgeableState purgeable = PurgeableState::NonVolatile;
    std::mutex mutex;
    bool place(const VkMemoryRequirements& req, uint64_t& offset);
};

class SamplerVk final : public SamplerState {
public:
    ~SamplerVk() override;
    Ref<DeviceVk> device;
    VkSampler sampler = VK_NULL_HANDLE;
};

// The Vulkan form of a sampler descriptor, with the inputs Vulkan refuses made valid: a negative or
// inverted LOD range, NaN, fractional or too large anisotropy.
VkSamplerCreateInfo samplerInfo(const DeviceVk* d, const SamplerDescriptor& desc);

class DepthStencilVk final : public DepthStencilState {
public:
    DepthStencilDescriptor desc;
};

class FenceVk final : public Fence {
public:
    std::string name;
    std::atomic<uint64_t> updates{0};
};

class CounterSampleBufferVk final : public CounterSampleBuffer {
public:
    ~CounterSampleBufferVk() override;
    Ref<DeviceVk> device;
    VkQueryPool pool = VK_NULL_HANDLE;
    uint32_t count = 0;
    std::string name;
    std::mutex mutex;
    // Recorded since creation or since its last resolve: the query must be reset before it is written again.
    std::vector<uint8_t> written;
};

class LibraryVk final : public Library {
public:
    ~LibraryVk() override;
    Ref<DeviceVk> device;
    LibrarySource src;
    VkShaderModule module = VK_NULL_HANDLE;
    std::string name;
};

class FunctionVk final : public Function {
public:
    Ref<LibraryVk> library;
    std::string name;
};

// Resolved descriptor of a pipeline layout: where its value comes from.
struct LayoutEntry {
    uint32_t set = 0;
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    ShaderStage stage = ShaderStage::Vertex; // the stage whose slots feed it
    DescriptorKind kind = DescriptorKind::UniformBuffer;
    uint32_t metalIndex = 0;
    uint32_t metalSamplerIndex = 0;
    uint32_t count = 1; // array elements the shaders declare
    uint64_t size = 0;  // buffers: bytes the shaders read from the bound offset
};

struct PipelineLayoutVk {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<VkDescriptorSetLayout> setLayouts;
    std::vector<LayoutEntry> entries; // sorted by set, binding
    bool push = false;                // single set written with push descriptors
    // Set once a draw or dispatch of the pipeline was skipped for a missing resource: the message is
    // given once per pipeline, not for every frame that repeats the draw.
    std::atomic<bool> skipReported{false};
    void destroy(VkDevice dev);
};
bool buildPipelineLayout(DeviceVk* dev, const std::vector<const LibrarySource*>& stages,
                         PipelineLayoutVk& out, std::string* error);

class RenderPipelineVk final : public RenderPipelineState {
public:
    ~RenderPipelineVk() override;
    Ref<DeviceVk> device;
    RenderPipelineDescriptor desc;
    PipelineLayoutVk layout;
    VkPipeline fill = VK_NULL_HANDLE;
    VkPipeline lines = VK_NULL_HANDLE;
    std::mutex linesMutex;
    std::vector<uint32_t> vertexBufferIndices; // Metal buffer index of graphics vertex binding i
    double warmUpMs = 0;
    VkPipeline create(bool wireframe, std::string* error);
    VkPipeline pipeline(TriangleFillMode mode);
};

class ComputePipelineVk final : public ComputePipelineState {
public:
    ~ComputePipelineVk() override;
    Ref<DeviceVk> device;
    Ref<FunctionVk> function;
    PipelineLayoutVk layout;
    std::mutex mutex;
    std::map<uint64_t, VkPipeline> variants; // by work-group size
    VkPipeline variant(Size local);
};

constexpr uint32_t kBufferSlots = 32;
constexpr uint32_t kTextureSlots = 32;
constexpr uint32_t kSamplerSlots = 16;

struct StageSlots {
    BufferVk* buffers[kBufferSlots] = {};
    uint64_t offsets[kBufferSlots] = {};
    TextureVk* textures[kTextureSlots] = {};
    SamplerVk* samplers[kSamplerSlots] = {};
};

struct EncoderCommon {
    CommandBufferVk* cb = nullptr;
    bool open = false;
    void begin(CommandBufferVk* c);
};

class BlitEncoderVk final : public BlitCommandEncoder, public EncoderCommon {};

class RenderEncoderVk final : public RenderCommandEncoder, public EncoderCommon {
public:
    RenderPipelineVk* pipeline = nullptr;
    VkPipeline boundPipeline = VK_NULL_HANDLE;
    TriangleFillMode fillMode = TriangleFillMode::Fill;
    StageSlots stages[2];
    bool descriptorsDirty = true;
    uint32_t vertexDirty = 0xFFFFFFFF;
    uint32_t width = 0, height = 0;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_MAX_ENUM;
    int restart = -1;
    VkBuffer indexBuffer = VK_NULL_HANDLE;
    IndexType indexType = IndexType::UInt32;
    // Binds what the next draw needs; false, with the reason logged, when the draw must be skipped.
    bool flush(PrimitiveType type);
};

class ComputeEncoderVk final : public ComputeCommandEncoder, public EncoderCommon {
public:
    DispatchType type = DispatchType::Serial;
    ComputePipelineVk* pipeline = nullptr;
    StageSlots slots;
    bool dispatched = false;
};

// Writes and binds the descriptors of a pipeline layout from stage slots (vertex, fragment or compute).
// When a binding has no usable resource (none bound, a buffer offset outside the buffer or misaligned, a
// buffer too short for what the shaders read, an array binding, a set that could not be allocated)
// nothing is written or bound and the result is false; the one message names the binding and the work
// ("draw", "dispatch") that is skipped, and the skip is counted.
bool writeDescriptors(CommandBufferVk* cb, VkPipelineBindPoint bindPoint, PipelineLayoutVk& layout,
                      const StageSlots* const* stageSlots, const char* work);

class DrawableVk;

class CommandBufferVk final : public CommandBuffer {
public:
    ~CommandBufferVk() override;
    Ref<DeviceVk> device;
    RecordingContext* ctx = nullptr;
    std::string name;
    bool retained = true;
    bool warmUp = false; // a pipeline's warm-up draw: skips are not the application's
    bool enqueued = false;
    uint64_t seq = 0;
    uint64_t signalValue = 0;
    std::atomic<CommandBufferStatus> state{CommandBufferStatus::NotEnqueued};
    std::string errorText;
    std::mutex handlerMutex;
    std::vector<CompletedHandler> handlers;
    std::vector<Ref<Object>> keep; // alive until completion
    Object* recent[32] = {};       // recently kept objects, to skip repeated retains
    std::vector<Ref<DrawableVk>> presents;
    // Presentation work attached at commit.
    std::vector<VkSemaphore> waitSemaphores;
    std::vector<VkSemaphore> signalSemaphores;
    struct PresentInfo {
        VkSwapchainKHR swapchain;
        uint32_t imageIndex;
        VkSemaphore wait;
        LayerVk* layer;
    };
    std::vector<PresentInfo> presentInfos;

    BlitEncoderVk blit;
    RenderEncoderVk render;
    ComputeEncoderVk compute;
    EncoderCommon* current = nullptr;

    void hold(Object* o) {
        if (!o)
            return;
        Object*& slot = recent[(reinterpret_cast<uintptr_t>(o) >> 6) & 31];
        if (slot == o)
            return;
        keep.emplace_back(o);
        slot = o;
    }
    bool beginEncoder(EncoderCommon* enc);
    VkDescriptorSet allocateSet(VkDescriptorSetLayout layout);
    void fail(const std::string& message);
};

class DrawableVk final : public Drawable {
public:
    ~DrawableVk() override;
    Ref<LayerVk> layer;
    Ref<TextureVk> tex;
    uint32_t index = 0;
    uint64_t generation = 0;
};

class LayerVk final : public MetalLayer {
public:
    ~LayerVk() override;
    Ref<DeviceVk> device;
    PixelFormat format = PixelFormat::BGRA8Unorm_sRGB;
    uint32_t width = 0, height = 0;
    uint32_t maxDrawables = 3;
    bool vsync = true;
    bool framebufferOnly = true;
    GLFWwindow* window = nullptr;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<Ref<TextureVk>> ring;
    std::vector<bool> busy;
    uint32_t next = 0;
    uint64_t generation = 0; // bumped whenever the ring is rebuilt

    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{0, 0};
    std::vector<VkImage> images;
    std::vector<VkSemaphore> acquireSems;
    std::vector<VkSemaphore> presentSems; // per swapchain image
    uint32_t acquireIndex = 0;
    std::atomic<bool> swapchainBroken{false};
    bool presentFailed = false; // the last swapchain set-up failed for another reason than a zero size

    Ref<BufferVk> readback; // headless: last present's pixels
    uint32_t readbackW = 0, readbackH = 0;
    uint64_t presented = 0;

    bool ensureRing();
    bool ensureSwapchain();
    void destroySwapchain();
    // Records the present of drawable d into cb; called at commit.
    void recordPresent(CommandBufferVk* cb, DrawableVk* d);
    void presentCompleted(DrawableVk* d);
    // Gives the drawable's ring slot back (at its end, or when only a finished command buffer holds it).
    void freeSlot(DrawableVk* d);
};

// Barriers.
void fullBarrier(VkCommandBuffer cmd);

} // namespace mtl
