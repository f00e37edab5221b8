// Buffers, textures, heaps, samplers, depth-stencil states, fences and libraries.
#include <cmath>
#include <cstring>

#include "platform/metal/Internal.h"

namespace mtl {

namespace {

// Each buffer gets the same usage set, so a caller need not say how it will use the buffer.
// Because bufferInfo applies it to device and heap buffers alike, the requirements queried ahead
// for a heap match the buffer later placed there.
constexpr VkBufferUsageFlags kBufferUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;

// Shared buffers from this size on have their pages populated by several threads before they are zeroed.
constexpr uint64_t kPopulateAheadBytes = uint64_t(4) << 20;

// The storage mode sits in bits 4 to 7 of the options. 0x20 gives 2 and so Private; any other
// value in those bits, such as 0x00 or 0x10, is treated as Shared and gets CPU-visible memory.
StorageMode storageOf(ResourceOptions o) {
    return ((o >> 4) & 0xF) == 2 ? StorageMode::Private : StorageMode::Shared;
}

// Shared by buffer creation and by the size queries for heaps, so both describe an identical
// buffer.
VkBufferCreateInfo bufferInfo(uint64_t length) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan rejects a buffer of size 0, so an empty request becomes one byte here. BufferVk::size
    // still records the 0 that was asked for.
    bi.size = length ? length : 1;
    bi.usage = kBufferUsage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return bi;
}

// Result of imageInfo: the create info plus what finishTexture needs to build views. The
// initializer fills in sType so that a default-constructed setup can be passed on once imageInfo
// succeeds.
struct ImageSetup {
    VkImageCreateInfo ci = [] {
        VkImageCreateInfo c{};
        c.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        return c;
    }();
    VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
    // Array layers in the Vulkan sense, so cube faces count separately: 6 for a cube, 6 per
    // element for a cube array, and 1 for a 3D texture, whose slices are depth instead.
    uint32_t layers = 1;
};

// Translates a descriptor without creating any Vulkan object, which lets the heap size queries use
// it as well as the texture factories. On false, error holds the reason and s must not be used,
// since it may be partly filled.
bool imageInfo(const DeviceVk* d, const TextureDescriptor& desc, ImageSetup& s, std::string& error) {
    const FormatInfo& fi = formatInfo(desc.pixelFormat);
    if (fi.vk == VK_FORMAT_UNDEFINED) {
        error = "pixel format " + std::to_string(uint32_t(desc.pixelFormat)) + " is not supported";
        return false;
    }
    if (desc.sampleCount != 1) {
        error = "sample count " + std::to_string(desc.sampleCount) + " is not supported";
        return false;
    }
    // Support depends on the usage as well as the format, so the same format can pass for sampling
    // and fail for another use on one device.
    if (!d->supportsTextureFormat(desc.pixelFormat, desc.usage)) {
        error = "pixel format " + std::to_string(uint32_t(desc.pixelFormat)) + " does not support usage " +
                std::to_string(desc.usage) + " on " + d->deviceName;
        return false;
    }
    VkImageCreateInfo& ci = s.ci;
    ci.format = fi.vk;
    // Zero width, height, level count or array length is raised to 1, because Vulkan requires at
    // least 1. The Texture getters apply the same rule, so they report what was created.
    ci.extent = {std::max(1u, desc.width), std::max(1u, desc.height), 1};
    ci.mipLevels = std::max(1u, desc.mipmapLevelCount);
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t arr = std::max(1u, desc.arrayLength);
    switch (desc.textureType) {
    case TextureType::Type1D:
        ci.imageType = VK_IMAGE_TYPE_1D;
        // Vulkan requires height 1 for a 1D image, whatever the descriptor says.
        ci.extent.height = 1;
        s.viewType = VK_IMAGE_VIEW_TYPE_1D;
        break;
    case TextureType::Type1DArray:
        ci.imageType = VK_IMAGE_TYPE_1D;
        ci.extent.height = 1;
        s.layers = arr;
        s.viewType = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
        break;
    case TextureType::Type2D:
        ci.imageType = VK_IMAGE_TYPE_2D;
        s.viewType = VK_IMAGE_VIEW_TYPE_2D;
        break;
    case TextureType::Type2DArray:
        ci.imageType = VK_IMAGE_TYPE_2D;
        s.layers = arr;
        s.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        break;
    case TextureType::TypeCube:
        ci.imageType = VK_IMAGE_TYPE_2D;
        s.layers = 6;
        s.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
        // Without this flag Vulkan does not allow a cube view on the 2D image.
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
        break;
    case TextureType::TypeCubeArray:
        ci.imageType = VK_IMAGE_TYPE_2D;
        // The descriptor counts cubes while Vulkan counts faces: an arrayLength of 3 becomes 18
        // layers.
        s.layers = 6 * arr;
        s.viewType = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
        break;
    case TextureType::Type3D:
        ci.imageType = VK_IMAGE_TYPE_3D;
        // Depth is taken from the descriptor for 3D textures alone; the other types keep the 1 set
        // in the extent above.
        ci.extent.depth = std::max(1u, desc.depth);
        s.viewType = VK_IMAGE_VIEW_TYPE_3D;
        break;
    default:
        error = "texture type " + std::to_string(uint32_t(desc.textureType)) + " is not supported";
        return false;
    }
    ci.arrayLayers = s.layers;
    // Transfer use is granted whatever the descriptor asks for, so copies in and out need no
    // declared usage.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (desc.usage & TextureUsageShaderRead)
        ci.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // A writable texture is also made sampled, so finishTexture gives it both a sampled and a
    // storage view even when ShaderRead was not requested.
    if (desc.usage & TextureUsageShaderWrite)
        ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (desc.usage & TextureUsageRenderTarget)
        ci.usage |=
            fi.depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A depth slice of a 3D texture is rendered through a 2D view of it.
    if (ci.imageType == VK_IMAGE_TYPE_3D && (desc.usage & TextureUsageRenderTarget))
        ci.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    return true;
}

// Last step for device and heap textures alike: wraps the image in a TextureVk, builds its shader
// views and queues its initialization. The image must already be bound to memory, because Vulkan
// does not allow views of an unbound image. From here on the TextureVk destroys the image, and it
// frees the memory only when heap is null.
Ref<Texture> finishTexture(DeviceVk* d, const TextureDescriptor& desc, const ImageSetup& s, VkImage image,
                           VkDeviceMemory memory, Heap* heap, uint64_t allocSize) {
    auto* t = new TextureVk;
    t->device = d;
    t->heap = heap;
    t->desc = desc;
    t->image = image;
    t->memory = memory;
    t->layers = s.layers;
    t->allocSize = allocSize;
    const FormatInfo& fi = formatInfo(desc.pixelFormat);
    // Depth formats are viewed through the depth aspect alone; the same aspect is reused for the
    // attachment views and for the initialization entry.
    t->aspect = fi.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // Shader access sees the whole texture: every level and layer.
    if (s.ci.usage & VK_IMAGE_USAGE_SAMPLED_BIT) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = s.viewType;
        vi.format = fi.vk;
        vi.subresourceRange = {t->aspect, 0, s.ci.mipLevels, 0, s.layers};
        vkCreateImageView(d->dev, &vi, nullptr, &t->sampledView);
    }
    if (s.ci.usage & VK_IMAGE_USAGE_STORAGE_BIT) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        // Cubes are written as 2D arrays with one layer per face. In a cube array, face 3 of
        // element 2 is layer 2 * 6 + 3 = 15.
        vi.viewType = s.viewType == VK_IMAGE_VIEW_TYPE_CUBE || s.viewType == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY
                          ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                          : s.viewType;
        vi.format = fi.vk;
        // Unlike the sampled view, this one exposes a single mip level, level 0, across the
        // layers.
        vi.subresourceRange = {t->aspect, 0, 1, 0, s.layers};
        vkCreateImageView(d->dev, &vi, nullptr, &t->storageView);
    }
    {
        // The image was created in the undefined layout, so it is listed for initialization. The
        // list is shared through the device and guarded by queueMutex; ~TextureVk takes the same
        // lock to withdraw an entry that is still waiting.
        std::lock_guard<std::mutex> lock(d->queueMutex);
        d->pendingInit.emplace_back(image, t->aspect);
    }
    return Ref<Texture>::adopt(t);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Resource

namespace {
// Common view of a buffer or texture, so that the Resource methods need no branch of their own.
// The pointers lead into the resource itself and are valid only as long as it lives.
struct ResourceFields {
    PurgeableState* purgeable;
    std::string* name;
    DeviceVk* device;
    Heap* heap;
    uint64_t allocSize;
    VkObjectType type;
    uint64_t handle;
};
// Anything that is not a BufferVk is taken to be a TextureVk without a check, so a new kind of
// Resource needs its own branch here. Constness is cast away because setters and getters share
// this function.
ResourceFields fields(const Resource* r) {
    if (auto* b = dynamic_cast<const BufferVk*>(r)) {
        auto* m = const_cast<BufferVk*>(b);
        return {&m->purgeable,         &m->name,           m->device.get(), m->heap.get(), m->allocSize,
                VK_OBJECT_TYPE_BUFFER, uint64_t(m->buffer)};
    }
    auto* m = const_cast<TextureVk*>(static_cast<const TextureVk*>(r));
    return {&m->purgeable,        &m->name,          m->device.get(), m->heap.get(), m->allocSize,
            VK_OBJECT_TYPE_IMAGE, uint64_t(m->image)};
}
} // namespace

// Memory is given back when the last reference goes, and command buffers hold references until the
// GPU is done, so an emptied resource is never freed under a frame in flight.
PurgeableState Resource::setPurgeableState(PurgeableState state) {
    ResourceFields f = fields(this);
    // KeepCurrent turns the call into a plain query. Other states are merely recorded and handed
    // back by the next call; no memory is discarded here.
    PurgeableState old = *f.purgeable;
    if (state != PurgeableState::KeepCurrent)
        *f.purgeable = state;
    return old;
}
void Resource::setLabel(const std::string& label) {
    ResourceFields f = fields(this);
    *f.name = label;
    // The label is kept for label() and also passed on with the Vulkan handle, so the name is
    // attached to the buffer or image itself.
    f.device->setName(f.type, f.handle, label);
}
const std::string& Resource::label() const {
    return *fields(this).name;
}
Device* Resource::device() const {
    return fields(this).device;
}
Heap* Resource::heap() const {
    return fields(this).heap;
}
uint64_t Resource::allocatedSize() const {
    return fields(this).allocSize;
}

// ---------------------------------------------------------------------------------------------------
// Buffer

BufferVk::~BufferVk() {
    // Also runs for half-built buffers from a failed newBuffer, hence the checks for null handles.
    // A heap buffer's memory and mapping belong to the heap: unmapping or freeing them here would
    // pull them from under the other resources placed in it.
    VkDevice d = device->dev;
    if (buffer)
        vkDestroyBuffer(d, buffer, nullptr);
    if (memory) {
        if (mapped && !heap)
            vkUnmapMemory(d, memory);
        if (!heap)
            vkFreeMemory(d, memory, nullptr);
    }
}

uint64_t Buffer::length() const {
    // The requested length, which can be smaller than allocatedSize because the driver may round
    // up: a request for 0 bytes reports 0 yet occupies memory.
    return static_cast<const BufferVk*>(this)->size;
}
void* Buffer::contents() {
    // Null for private buffers, which are not mapped. For a buffer from a shared heap this points
    // into the heap's single mapping at the buffer's offset.
    return static_cast<BufferVk*>(this)->mapped;
}
StorageMode Buffer::storageMode() const {
    return static_cast<const BufferVk*>(this)->mode;
}

// Creates a buffer with its own memory allocation. Errors are reported as a null Ref, so callers
// must test the result. Shared buffers come back mapped and zeroed; private ones have no CPU
// pointer and undefined contents.
Ref<Buffer> Device::newBuffer(uint64_t length, ResourceOptions options) {
    auto* d = static_cast<DeviceVk*>(this);
    if (length > d->lim.maxBufferLength) {
        nsLog(mwCommon::Logger::Error, "Marrow: buffer of %llu bytes exceeds the device limit",
              (unsigned long long)length);
        return nullptr;
    }
    auto* b = new BufferVk;
    b->device = d;
    b->size = length;
    b->mode = storageOf(options);
    VkBufferCreateInfo bi = bufferInfo(length);
    if (vkCreateBuffer(d->dev, &bi, nullptr, &b->buffer) != VK_SUCCESS) {
        // The new object starts with one reference, so this release destroys it, and the
        // destructor skips whatever has not been created yet.
        b->release();
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->dev, b->buffer, &req);
    // Shared memory must be host-coherent as well as visible, since CPU writes through contents()
    // are not flushed here.
    int32_t type = b->mode == StorageMode::Shared
                       ? d->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                       : d->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    // Settles for whatever type the buffer accepts when the preferred properties are not
    // available. The result stays negative only if that fails too.
    if (type < 0)
        type = d->memoryType(req.memoryTypeBits, 0);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    // The negative type is tested first, so the bogus index it was cast to is not passed to
    // Vulkan.
    if (type < 0 || vkAllocateMemory(d->dev, &ai, nullptr, &b->memory) != VK_SUCCESS) {
        nsLog(mwCommon::Logger::Error, "Marrow: out of device memory for a buffer of %llu bytes",
              (unsigned long long)length);
        b->release();
        return nullptr;
    }
    b->allocSize = req.size;
    // Offset 0 because the buffer has this allocation to itself; heap buffers bind at the offset
    // chosen by HeapVk::place.
    vkBindBufferMemory(d->dev, b->buffer, b->memory, 0);
    if (b->mode == StorageMode::Shared) {
        vkMapMemory(d->dev, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped);
        // Zeroing would fault the pages in one at a time on this thread.
        if (d->prefault && length >= kPopulateAheadBytes)
            d->prefault->populate(b->mapped, size_t(length));
        // Fresh Vulkan memory has undefined contents, so this gives shared buffers a known start.
        // It clears the requested length, not the possibly larger allocation.
        std::memset(b->mapped, 0, size_t(length));
    }
    return Ref<Buffer>::adopt(b);
}

Ref<Buffer> Device::newBuffer(const void* bytes, uint64_t length, ResourceOptions options) {
    // Clearing bits 4 to 7 makes storageOf return Shared: options of 0x21 become 0x01. The caller
    // therefore gets a shared buffer even after asking for a private one.
    Ref<Buffer> b = newBuffer(length, options & ~(0xFu << 4)); // initial bytes need CPU access
    // A null source is allowed and leaves the zeroes written by the other overload.
    if (b && bytes)
        std::memcpy(b->contents(), bytes, size_t(length));
    return b;
}

// ---------------------------------------------------------------------------------------------------
// Texture

TextureVk::~TextureVk() {
    // The init entry is withdrawn first, so that no later submission picks up a destroyed image.
    // The views go next, then the image they refer to, and last the memory, unless a heap owns it.
    VkDevice d = device->dev;
    {
        // A texture made and dropped before any submission still sits in the init list.
        std::lock_guard<std::mutex> lock(device->queueMutex);
        auto& p = device->pendingInit;
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i].first == image) {
                p.erase(p.begin() + long(i));
                // finishTexture queues an image once, so the search can stop at the first match;
                // erasing also shifts the elements the loop would visit next.
                break;
            }
    }
    for (auto& [k, v] : attachmentViews)
        vkDestroyImageView(d, v, nullptr);
    if (sampledView)
        vkDestroyImageView(d, sampledView, nullptr);
    if (storageView)
        vkDestroyImageView(d, storageView, nullptr);
    if (image)
        vkDestroyImage(d, image, nullptr);
    if (memory && !heap)
        vkFreeMemory(d, memory, nullptr);
}

// Returns the view for rendering to one level and one slice, creating it on first use. The texture
// owns the cached views and destroys them with itself, so callers must not destroy the result or
// keep it longer than the texture.
VkImageView TextureVk::attachmentView(uint32_t level, uint32_t slice) {
    // Level in the high half, slice in the low half, so pairs cannot collide: level 1, slice 2
    // gives 0x100000002, while level 2, slice 1 gives 0x200000001.
    uint64_t key = (uint64_t(level) << 32) | slice;
    // Held across both lookup and creation, so two threads asking for the same slice do not each
    // create a view and lose one.
    std::lock_guard<std::mutex> lock(viewMutex);
    auto it = attachmentViews.find(key);
    if (it != attachmentViews.end())
        return it->second;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    // An attachment is a single slice, so cubes, arrays and 3D textures are all seen as plain 2D
    // here. For 3D textures this depends on the 2D-array-compatible flag that imageInfo sets for
    // render targets.
    vi.viewType = desc.textureType == TextureType::Type1D || desc.textureType == TextureType::Type1DArray
                      ? VK_IMAGE_VIEW_TYPE_1D
                      : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = formatInfo(desc.pixelFormat).vk;
    vi.subresourceRange = {aspect, level, 1, slice, 1};
    VkImageView v = VK_NULL_HANDLE;
    vkCreateImageView(device->dev, &vi, nullptr, &v);
    attachmentViews[key] = v;
    return v;
}

TextureType Texture::textureType() const {
    return static_cast<const TextureVk*>(this)->desc.textureType;
}
PixelFormat Texture::pixelFormat() const {
    return static_cast<const TextureVk*>(this)->desc.pixelFormat;
}
uint32_t Texture::width() const {
    return std::max(1u, static_cast<const TextureVk*>(this)->desc.width);
}
uint32_t Texture::height() const {
    return std::max(1u, static_cast<const TextureVk*>(this)->desc.height);
}
uint32_t Texture::depth() const {
    return std::max(1u, static_cast<const TextureVk*>(this)->desc.depth);
}
uint32_t Texture::mipmapLevelCount() const {
    return std::max(1u, static_cast<const TextureVk*>(this)->desc.mipmapLevelCount);
}
uint32_t Texture::arrayLength() const {
    // Counts elements as in the descriptor, so a cube array reports cubes; the number of Vulkan
    // layers, six times that, is in TextureVk::layers.
    return std::max(1u, static_cast<const TextureVk*>(this)->desc.arrayLength);
}
uint32_t Texture::usage() const {
    return static_cast<const TextureVk*>(this)->desc.usage;
}

// Creates a texture with its own allocation. The order is fixed by Vulkan: the image tells which
// memory it needs, the memory is bound, and only then can finishTexture create views.
Ref<Texture> Device::newTexture(const TextureDescriptor& desc) {
    auto* d = static_cast<DeviceVk*>(this);
    ImageSetup s;
    std::string error;
    if (!imageInfo(d, desc, s, error)) {
        nsLog(mwCommon::Logger::Error, "Marrow: cannot create texture: %s", error.c_str());
        return nullptr;
    }
    VkImage image = VK_NULL_HANDLE;
    VkResult r = vkCreateImage(d->dev, &s.ci, nullptr, &image);
    if (r != VK_SUCCESS) {
        nsLog(mwCommon::Logger::Error, "Marrow: cannot create texture: vkCreateImage failed (%d)", int(r));
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->dev, image, &req);
    int32_t type = d->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Device-local memory is a preference; if the image accepts none, any type it does accept will
    // do.
    if (type < 0)
        type = d->memoryType(req.memoryTypeBits, 0);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    if (type < 0 || vkAllocateMemory(d->dev, &ai, nullptr, &mem) != VK_SUCCESS) {
        // No TextureVk owns the image yet, so it has to be destroyed by hand on this path.
        vkDestroyImage(d->dev, image, nullptr);
        nsLog(mwCommon::Logger::Error, "Marrow: out of device memory for a texture of %llu bytes",
              (unsigned long long)req.size);
        return nullptr;
    }
    vkBindImageMemory(d->dev, image, mem, 0);
    return finishTexture(d, desc, s, image, mem, nullptr, req.size);
}

// ---------------------------------------------------------------------------------------------------
// Heap

SizeAndAlign Device::heapBufferSizeAndAlign(uint64_t length, ResourceOptions) const {
    auto* d = static_cast<const DeviceVk*>(this);
    VkBufferCreateInfo bi = bufferInfo(length);
    VkDeviceBufferMemoryRequirements q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS;
    q.pCreateInfo = &bi;
    VkMemoryRequirements2 req{};
    req.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceBufferMemoryRequirements(d->dev, &q, &req);
    return {req.memoryRequirements.size, req.memoryRequirements.alignment};
}

// As for buffers, but a descriptor that imageInfo rejects yields {0, 0}; callers must treat a zero
// size as unsupported, not as a texture that needs no room.
SizeAndAlign Device::heapTextureSizeAndAlign(const TextureDescriptor& desc) const {
    auto* d = static_cast<const DeviceVk*>(this);
    ImageSetup s;
    std::string error;
    if (!imageInfo(d, desc, s, error))
        return {0, 0};
    VkDeviceImageMemoryRequirements q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
    q.pCreateInfo = &s.ci;
    VkMemoryRequirements2 req{};
    req.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceImageMemoryRequirements(d->dev, &q, &req);
    return {req.memoryRequirements.size, req.memoryRequirements.alignment};
}

Ref<Heap> Device::newHeap(const HeapDescriptor& desc) {
    auto* d = static_cast<DeviceVk*>(this);
    // Vulkan does not allow an allocation of 0 bytes.
    if (desc.size == 0)
        return nullptr;
    // A memory type that both buffers and optimal images accept.
    VkBufferCreateInfo bi = bufferInfo(256);
    VkDeviceBufferMemoryRequirements bq{};
    bq.sType = VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS;
    bq.pCreateInfo = &bi;
    VkMemoryRequirements2 breq{};
    breq.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceBufferMemoryRequirements(d->dev, &bq, &breq);
    TextureDescriptor td;
    // A sampled render target stands in for the textures the heap will hold. HeapVk::place checks
    // each real resource again, because one with other needs may not accept the chosen type.
    td.usage = TextureUsageShaderRead | TextureUsageRenderTarget;
    ImageSetup s;
    std::string error;
    uint32_t bits = breq.memoryRequirements.memoryTypeBits;
    if (imageInfo(d, td, s, error)) {
        VkDeviceImageMemoryRequirements iq{};
        iq.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
        iq.pCreateInfo = &s.ci;
        VkMemoryRequirements2 ireq{};
        ireq.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        vkGetDeviceImageMemoryRequirements(d->dev, &iq, &ireq);
        // Keeps the types both accept: a buffer mask of 0b0111 and an image mask of 0b0110 leave
        // 0b0110. If the sample texture is rejected, the buffer mask decides alone.
        bits &= ireq.memoryRequirements.memoryTypeBits;
    }
    int32_t type =
        desc.storageMode == StorageMode::Shared
            ? d->memoryType(bits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
            : d->memoryType(bits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0)
        return nullptr;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = desc.size;
    ai.memoryTypeIndex = uint32_t(type);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    if (vkAllocateMemory(d->dev, &ai, nullptr, &mem) != VK_SUCCESS)
        return nullptr;
    auto* h = new HeapVk;
    h->device = d;
    h->desc = desc;
    h->memory = mem;
    h->memoryTypeIndex = uint32_t(type);
    if (desc.storageMode == StorageMode::Shared) {
        // Mapped once for the heap's whole life, since Vulkan does not allow a memory object to be
        // mapped twice at a time. Buffers placed in it derive their pointers from this address.
        vkMapMemory(d->dev, mem, 0, VK_WHOLE_SIZE, 0, &h->mapped);
    } else if (d->prefault &&
               (d->memProps.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
               vkMapMemory(d->dev, mem, 0, VK_WHOLE_SIZE, 0, &h->prefaultMapping) == VK_SUCCESS) {
        // A private heap may still lie in host-visible memory, and is then mapped just so its
        // pages can be populated. The address is kept apart from mapped, so buffers in the heap
        // still report null contents.
        d->prefault->add(h, h->prefaultMapping, size_t(desc.size));
    }
    return Ref<Heap>::adopt(h);
}

HeapVk::~HeapVk() {
    // The mapping must be withdrawn from prefault before it is unmapped, since its addresses are
    // invalid afterwards. A shared heap's mapping needs no separate step: freeing the memory
    // unmaps it.
    if (prefaultMapping) {
        device->prefault->forget(this);
        vkUnmapMemory(device->dev, memory);
    }
    if (memory)
        vkFreeMemory(device->dev, memory, nullptr);
}

// Hands out space by moving a cursor forward; offset is written only on success, and a refusal
// leaves the cursor where it was. Nothing here returns space, so destroying a resource does not
// make its range available again.
bool HeapVk::place(const VkMemoryRequirements& req, uint64_t& offset) {
    // The heap's memory type was fixed at creation, so a resource that does not accept it is
    // refused even when there is room.
    if (!(req.memoryTypeBits & (1u << memoryTypeIndex)))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t a = std::max<uint64_t>(1, req.alignment);
    // Rounds the cursor up to the alignment. With the cursor at 100 and an alignment of 64, (100 +
    // 63) / 64 * 64 = 128; a resource of 50 bytes then moves the cursor to 178.
    uint64_t o = (cursor + a - 1) / a * a;
    if (o + req.size > desc.size)
        return false;
    offset = o;
    cursor = o + req.size;
    return true;
}

uint64_t Heap::size() const {
    return static_cast<const HeapVk*>(this)->desc.size;
}
uint64_t Heap::usedSize() const {
    // Includes the padding skipped for alignment, so it can exceed the sum of the resource sizes.
    return static_cast<const HeapVk*>(this)->cursor;
}
// Uses the same rounding as place. In a heap of 256 bytes with the cursor at 178, an alignment of
// 64 starts at 192 and leaves 64. A start at or past the end returns 0, which keeps the unsigned
// subtraction from wrapping.
uint64_t Heap::maxAvailableSizeWithAlignment(uint64_t alignment) const {
    auto* h = static_cast<const HeapVk*>(this);
    uint64_t a = std::max<uint64_t>(1, alignment);
    uint64_t o = (h->cursor + a - 1) / a * a;
    return o >= h->desc.size ? 0 : h->desc.size - o;
}
PurgeableState Heap::setPurgeableState(PurgeableState state) {
    auto* h = static_cast<HeapVk*>(this);
    PurgeableState old = h->purgeable;
    if (state != PurgeableState::KeepCurrent)
        h->purgeable = state;
    return old;
}
void Heap::setLabel(const std::string& label) {
    auto* h = static_cast<HeapVk*>(this);
    // The heap has no Vulkan object of its own, so the label goes to its memory.
    h->device->setName(VK_OBJECT_TYPE_DEVICE_MEMORY, uint64_t(h->memory), label);
}

// Places a buffer inside the heap's memory. Null means that the memory type does not fit or the
// space has run out. Unlike Device::newBuffer, it does not clear the contents.
Ref<Buffer> Heap::newBuffer(uint64_t length, ResourceOptions options) {
    auto* h = static_cast<HeapVk*>(this);
    DeviceVk* d = h->device.get();
    auto* b = new BufferVk;
    b->device = d;
    b->heap = h;
    b->size = length;
    // The heap's storage mode wins; the options have no effect on where the buffer lives.
    b->mode = h->desc.storageMode;
    (void)options;
    VkBufferCreateInfo bi = bufferInfo(length);
    vkCreateBuffer(d->dev, &bi, nullptr, &b->buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->dev, b->buffer, &req);
    uint64_t offset = 0;
    if (!h->place(req, offset)) {
        // The memory field is still null at this point, so the destructor destroys just the
        // VkBuffer.
        b->release();
        return nullptr;
    }
    b->memory = h->memory;
    b->allocSize = req.size;
    vkBindBufferMemory(d->dev, b->buffer, h->memory, offset);
    if (h->mapped)
        b->mapped = static_cast<uint8_t*>(h->mapped) + offset;
    return Ref<Buffer>::adopt(b);
}

// Same steps as Device::newTexture, with a range of the heap in place of a new allocation. Passing
// the heap on to finishTexture is what keeps ~TextureVk from freeing the shared memory.
Ref<Texture> Heap::newTexture(const TextureDescriptor& desc) {
    auto* h = static_cast<HeapVk*>(this);
    DeviceVk* d = h->device.get();
    ImageSetup s;
    std::string error;
    if (!imageInfo(d, desc, s, error)) {
        nsLog(mwCommon::Logger::Error, "Marrow: cannot create texture: %s", error.c_str());
        return nullptr;
    }
    VkImage image = VK_NULL_HANDLE;
    if (vkCreateImage(d->dev, &s.ci, nullptr, &image) != VK_SUCCESS)
        return nullptr;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->dev, image, &req);
    uint64_t offset = 0;
    if (!h->place(req, offset)) {
        vkDestroyImage(d->dev, image, nullptr);
        return nullptr;
    }
    vkBindImageMemory(d->dev, image, h->memory, offset);
    return finishTexture(d, desc, s, image, h->memory, h, req.size);
}

// ---------------------------------------------------------------------------------------------------
// Sampler, depth-stencil, fence

SamplerVk::~SamplerVk() {
    if (sampler)
        vkDestroySampler(device->dev, sampler, nullptr);
}

// Pure translation from descriptor to create info; no sampler is created. Values the device cannot
// take are adjusted, not rejected.
VkSamplerCreateInfo samplerInfo(const DeviceVk* d, const SamplerDescriptor& desc) {
    auto address = [&](SamplerAddressMode m) {
        switch (m) {
        case SamplerAddressMode::Repeat:
            return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case SamplerAddressMode::MirrorRepeat:
            return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        case SamplerAddressMode::ClampToBorderColor:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
        case SamplerAddressMode::MirrorClampToEdge:
            // Mirror-clamp is optional in Vulkan. Without it the nearest substitute is plain
            // clamping, which differs for coordinates below 0, where the texture is no longer
            // mirrored.
            return d->hasMirrorClamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                     : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        default:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        }
    };
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = desc.magFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = desc.minFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = desc.mipFilter == SamplerMipFilter::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                               : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = address(desc.sAddressMode);
    si.addressModeV = address(desc.tAddressMode);
    si.addressModeW = address(desc.rAddressMode);
    si.minLod = std::max(0.0f, desc.lodMinClamp);
    // Vulkan requires maxLod to be at least minLod, so a reversed range collapses to minLod.
    si.maxLod = std::max(si.minLod, desc.lodMaxClamp);
    // Vulkan has no "not mipmapped" mode. With nearest mip selection, a level of detail of at most
    // 0.25 rounds to level 0, while values above 0 still let the minification filter apply. A
    // range of 2 to 10 becomes 0.25 to 0.25.
    if (desc.mipFilter == SamplerMipFilter::NotMipmapped)
        si.maxLod = std::min(si.maxLod, 0.25f), si.minLod = std::min(si.minLod, si.maxLod);
    // NaN needs its own test because NaN < 1 is false. Fractions are cut off, so 4.7 becomes 4;
    // the device limit then applies, and a result of 1 turns anisotropy off.
    float aniso =
        std::isnan(desc.maxAnisotropy) || desc.maxAnisotropy < 1 ? 1.0f : std::trunc(desc.maxAnisotropy);
    aniso = std::min(aniso, d->props.limits.maxSamplerAnisotropy);
    si.anisotropyEnable = aniso > 1 ? VK_TRUE : VK_FALSE;
    si.maxAnisotropy = aniso;
    // A sampler compares only when its function can tell depths apart. "Always" (like "Never") needs no
    // comparison, and Metal ignores the function for ordinary sampling, so such samplers stay plain
    // samplers that shaders read and compare by hand; a comparing sampler read without a reference value
    // is undefined on Vulkan.
    si.compareEnable = desc.compareFunction != CompareFunction::Never &&
                               desc.compareFunction != CompareFunction::Always
                           ? VK_TRUE
                           : VK_FALSE;
    // Relies on CompareFunction using the same numbering as VkCompareOp; the mask keeps the value
    // in the 0 to 7 that Vulkan defines.
    si.compareOp = VkCompareOp(uint32_t(desc.compareFunction) & 7);
    si.borderColor = desc.borderColor == SamplerBorderColor::OpaqueWhite ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                     : desc.borderColor == SamplerBorderColor::OpaqueBlack
                         ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                         : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    si.unnormalizedCoordinates = VK_FALSE;
    return si;
}

Ref<SamplerState> Device::newSamplerState(const SamplerDescriptor& desc) {
    auto* d = static_cast<DeviceVk*>(this);
    const VkSamplerCreateInfo si = samplerInfo(d, desc);
    auto* s = new SamplerVk;
    s->device = d;
    if (vkCreateSampler(d->dev, &si, nullptr, &s->sampler) != VK_SUCCESS) {
        s->release();
        return nullptr;
    }
    d->setName(VK_OBJECT_TYPE_SAMPLER, uint64_t(s->sampler), desc.label);
    return Ref<SamplerState>::adopt(s);
}

// No Vulkan object is involved: the state is a copy of the descriptor, which descriptor() hands
// back for use elsewhere.
Ref<DepthStencilState> Device::newDepthStencilState(const DepthStencilDescriptor& desc) {
    auto* s = new DepthStencilVk;
    s->desc = desc;
    return Ref<DepthStencilState>::adopt(s);
}
const DepthStencilDescriptor& DepthStencilState::descriptor() const {
    return static_cast<const DepthStencilVk*>(this)->desc;
}

Ref<Fence> Device::newFence() {
    return Ref<Fence>::adopt(new FenceVk);
}
void Fence::setLabel(const std::string& label) {
    static_cast<FenceVk*>(this)->name = label;
}

// ---------------------------------------------------------------------------------------------------
// Library and function

LibraryVk::~LibraryVk() {
    if (module)
        vkDestroyShaderModule(device->dev, module, nullptr);
}

// Checks the source before anything is created, so a failure has nothing to clean up. A null Ref
// means failure, and the reason goes to error if the caller passed one.
Ref<Library> Device::newLibrary(const LibrarySource& source, std::string* error) {
    auto* d = static_cast<DeviceVk*>(this);
    auto fail = [&](const std::string& e) {
        if (error)
            *error = e;
        return Ref<Library>();
    };
    // The SPIR-V header is five words long and starts with this magic number. A module in the
    // opposite byte order fails the comparison and is refused.
    if (source.spirv.size() < 5 || source.spirv[0] != 0x07230203u)
        return fail("not a SPIR-V module");
    // Bindings are checked against device limits and slot counts here, so a bad one is reported
    // with its set and binding number when the library is loaded.
    for (const ShaderBinding& b : source.bindings) {
        if (b.set >= d->lim.maxBoundDescriptorSets)
            return fail("descriptor set " + std::to_string(b.set) + " exceeds the device's " +
                        std::to_string(d->lim.maxBoundDescriptorSets) + " sets");
        bool buffer = b.kind == DescriptorKind::UniformBuffer || b.kind == DescriptorKind::StorageBuffer;
        bool sampler = b.kind == DescriptorKind::Sampler;
        // Every kind that is neither a buffer nor a plain sampler counts as a texture. A combined
        // image sampler takes a slot of both sorts, so its sampler index is checked separately
        // below.
        uint32_t limit = buffer ? kBufferSlots : sampler ? kSamplerSlots : kTextureSlots;
        if (b.metalIndex >= limit ||
            (b.kind == DescriptorKind::CombinedImageSampler && b.metalSamplerIndex >= kSamplerSlots))
            return fail("binding (" + std::to_string(b.set) + ", " + std::to_string(b.binding) +
                        ") uses a Metal index out of range");
        if (b.count == 0 || b.count > d->props.limits.maxPerStageResources)
            return fail("binding (" + std::to_string(b.set) + ", " + std::to_string(b.binding) + ") is an array of " +
                        std::to_string(b.count) + " elements, outside 1 to the device's " +
                        std::to_string(d->props.limits.maxPerStageResources));
    }
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants bytes while the vector holds 32-bit words: five words are 20 bytes.
    ci.codeSize = source.spirv.size() * 4;
    ci.pCode = source.spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(d->dev, &ci, nullptr, &module);
    if (r != VK_SUCCESS)
        return fail("vkCreateShaderModule failed (" + std::to_string(int(r)) + ")");
    auto* lib = new LibraryVk;
    lib->device = d;
    lib->src = source;
    lib->module = module;
    return Ref<Library>::adopt(lib);
}

// Two names lead to the same entry point: "main0" and the module's own SPIR-V entry point. Other
// names give null. The name is stored as the caller passed it, so name() may return either one.
Ref<Function> Library::newFunction(const std::string& name) {
    auto* lib = static_cast<LibraryVk*>(this);
    if (name != "main0" && name != lib->src.spirvEntryPoint)
        return nullptr;
    auto* f = new FunctionVk;
    f->library = lib;
    f->name = name;
    return Ref<Function>::adopt(f);
}
const std::string& Library::source() const {
    return static_cast<const LibraryVk*>(this)->src.msl;
}
const LibrarySource& Library::description() const {
    return static_cast<const LibraryVk*>(this)->src;
}
void Library::setLabel(const std::string& label) {
    auto* lib = static_cast<LibraryVk*>(this);
    lib->name = label;
    lib->device->setName(VK_OBJECT_TYPE_SHADER_MODULE, uint64_t(lib->module), label);
}
const std::string& Function::name() const {
    return static_cast<const FunctionVk*>(this)->name;
}
// The stage belongs to the library, so functions from one library all report the same stage.
ShaderStage Function::stage() const {
    return static_cast<const FunctionVk*>(this)->library->src.stage;
}
Library* Function::library() const {
    return static_cast<const FunctionVk*>(this)->library.get();
}

} // namespace mtl
