/*
 * Moves bytes from the CPU into GPU buffers and textures by two routes. Per-frame uploads are
 * copied into the current slot's slice of transferBuffer_ and recorded in pendingCopies_, which
 * frameEnd encodes into the slot's command buffer. Immediate uploads use one of two separate
 * staging buffers and a command buffer of their own, bracketed by beginImmediate and
 * finishImmediate. The routes meet in frameIndex_ and frameOpen_, because an immediate upload has
 * to replace the open frame's command buffer. Calls to frameStart and frameEnd must alternate.
 */
#include "gfx/GPUResourceManager.h"

#include "foundation/Log.h"
#include "gfx/DescriptorSets.h"
#include "gfx/Formats.h"
#include "gfx/GfxLog.h"
#include "gfx/MetalFormatMapping.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mwGfx {

namespace {

// Rounds up by division, so the alignment must not be zero: 300 aligned to 256 gives 555 / 256 *
// 256 = 512.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Whether [offset, offset + size) lies inside [0, limit), without overflowing.
bool rangeInside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // The size is compared with the room left after the offset because offset + size could wrap:
    // offset 8 with a size of 2^64 - 4 would add up to 4 and seem to fit.
    return offset <= limit && size <= limit - offset;
}

void readStatusOnly(mtl::CommandBuffer* commandBuffer) {
    (void)commandBuffer->status();
}

// Number of slices a texture takes as copy destinations.
std::uint64_t sliceCapacity(const mtl::Texture* texture) {
    // The array length of a cube array counts whole cubes while a copy addresses single faces, so
    // a length of 2 gives 12 slices. A 3D texture takes the default, as its depth belongs to a
    // single slice.
    switch (texture->textureType()) {
    case mtl::TextureType::TypeCube:
        return 6;
    case mtl::TextureType::TypeCubeArray:
        return 6ull * texture->arrayLength();
    case mtl::TextureType::Type1DArray:
    case mtl::TextureType::Type2DArray:
        return texture->arrayLength();
    default:
        return 1;
    }
}

// Row pitch, rows and the level extent of one image level, as the staging copies lay it out.
struct LevelLayout {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth = 1;
    std::uint64_t bytesPerRow = 0;
    std::uint64_t bytesPerImage = 0;
    std::uint64_t bytes() const { return bytesPerImage * depth; }
};

// Halves each dimension per level and stops at 1, so a 16 x 4 image at level 3 is 2 x 1. Shifting
// a 32-bit value by 32 or more is undefined, hence the test on the level.
LevelLayout levelLayout(const _MwImage& image, std::uint32_t level) {
    LevelLayout l;
    l.width = std::max(1u, level < 32 ? image.width >> level : 0u);
    l.height = std::max(1u, level < 32 ? image.height >> level : 0u);
    l.depth = std::max(1u, level < 32 ? image.depth >> level : 0u);
    const std::uint64_t blockBytes = getBytesPerBlock(image.format);
    // Compressed levels are measured in whole blocks, with partial ones rounded up. A 10 x 10
    // level in 4 x 4 blocks of 16 bytes has 3 blocks per row and 3 block rows: 48 bytes per row,
    // 144 per image.
    if (blockBytes != 0) {
        const std::uint64_t dim = getImageBlockDimension(image.format);
        l.bytesPerRow = getImageBlocksPerRow(image.format, l.width) * blockBytes;
        l.bytesPerImage = l.bytesPerRow * ((l.height + dim - 1) / dim);
    } else {
        l.bytesPerRow = getBytesPerPixel(image.format) * l.width;
        l.bytesPerImage = l.bytesPerRow * l.height;
    }
    return l;
}

} // namespace

TexelData::TexelData(const void* data, std::uint64_t byteSize, std::uint64_t width, std::uint64_t height,
                     MwFormat format)
    : TexelData(data, byteSize, width, height, 1, format) {}

// With null data the vector keeps its byteSize zero bytes, which count as available and upload as
// zeros.
TexelData::TexelData(const void* data, std::uint64_t byteSize, std::uint64_t width, std::uint64_t height,
                     std::uint64_t depth, MwFormat format)
    : width(width), height(height), depth(depth), format(format), byteSize(byteSize), bytes(byteSize) {
    if (data != nullptr && byteSize != 0) {
        std::memcpy(bytes.data(), data, byteSize);
    }
}

TexelData TexelData::fromSource(Source source, std::uint64_t byteSize, std::uint64_t width,
                                std::uint64_t height, std::uint64_t depth, MwFormat format) {
    TexelData texel;
    texel.width = width;
    texel.height = height;
    texel.depth = depth;
    texel.format = format;
    texel.byteSize = byteSize;
    texel.source = std::move(source);
    return texel;
}

std::uint64_t TexelData::availableBytes() const {
    // The fields are public, so byteSize may differ from the bytes held; the smaller of the two
    // keeps copyTo inside the vector.
    return source ? byteSize : std::min<std::uint64_t>(byteSize, bytes.size());
}

bool TexelData::copyTo(void* destination, std::uint64_t size) const {
    if (size > availableBytes()) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (source) {
        return source(destination, size);
    }
    std::memcpy(destination, bytes.data(), size);
    return true;
}

// framesInFlight is raised to at least 1 because it divides the transfer buffer and sizes the
// per-slot vectors. frameEnd indexes the fences by slot, so the caller has to pass one for each.
GPUResourceManager::GPUResourceManager(std::uint64_t framesInFlight, mtl::Ref<mtl::Device> device,
                                       std::vector<mtl::Ref<mtl::Fence>> fences,
                                       mtl::Ref<mtl::CommandQueue> commandQueue)
    : device_(std::move(device)), commandQueue_(std::move(commandQueue)), fences_(std::move(fences)),
      framesInFlight_(std::max<std::uint64_t>(1, framesInFlight)) {
    if (device_) {
        const mtl::DeviceLimits& limits = device_->limits();
        const mtl::Size sizes = device_->maxThreadsPerThreadgroup();
        supportedFeatures_.maxComputeWorkGroupCountX = limits.maxThreadgroupCount.width;
        supportedFeatures_.maxComputeWorkGroupCountY = limits.maxThreadgroupCount.height;
        supportedFeatures_.maxComputeWorkGroupCountZ = limits.maxThreadgroupCount.depth;
        supportedFeatures_.maxComputeWorkGroupSizeX = sizes.width;
        supportedFeatures_.maxComputeWorkGroupSizeY = sizes.height;
        supportedFeatures_.maxComputeWorkGroupSizeZ = sizes.depth;
        const std::uint64_t largest = std::max({sizes.width, sizes.height, sizes.depth});
        supportedFeatures_.maxComputeWorkGroupInvocations =
            limits.maxThreadgroupInvocations != 0 ? limits.maxThreadgroupInvocations : largest;
        heapSizeLimit_ = limits.maxBufferLength;
    }
    // The division may leave a remainder: 3 slots get 44739242 bytes each, with 2 left over.
    // Slices therefore need not start on an aligned offset, and uploadBufferForThisFrame rounds up
    // within them.
    sliceSize_ = kTransferBufferSize / framesInFlight_;
    if (device_) {
        transferBuffer_ = device_->newBuffer(kTransferBufferSize, mtl::ResourceStorageModeShared);
    }
    if (transferBuffer_) {
        transferBuffer_->setLabel("TransferBuffer");
        std::memset(transferBuffer_->contents(), 0, kTransferBufferSize);
    } else {
        logError("Could not create the %llu-byte transfer buffer.", (unsigned long long)kTransferBufferSize);
    }
    transferCommandBuffers_.resize(framesInFlight_);
    blitEncoders_.resize(framesInFlight_, nullptr);
    pendingCopies_.resize(framesInFlight_);
}

// The slots' command buffers do not retain the resources they use, so the transfer buffer must not
// be released until they have completed.
GPUResourceManager::~GPUResourceManager() {
    endUploadBatch();
    // A frame left open still holds its place in the queue: close it so that nothing waits behind it.
    if (frameOpen_) {
        blitEncoders_[frameIndex_]->endEncoding();
        transferCommandBuffers_[frameIndex_]->commit();
        blitEncoders_[frameIndex_] = nullptr;
        frameOpen_ = false;
    }
    for (mtl::Ref<mtl::CommandBuffer>& commandBuffer : transferCommandBuffers_) {
        if (commandBuffer) {
            commandBuffer->waitUntilCompleted();
        }
    }
}

void GPUResourceManager::waitForSlotTransfer() {
    mtl::CommandBuffer* previous = transferCommandBuffers_[frameIndex_].get();
    // An open frame's command buffer is not committed yet, so waiting for it here would block
    // forever. In that case frameStart has already waited for the slot's earlier transfer.
    if (previous != nullptr && !frameOpen_) {
        previous->waitUntilCompleted();
    }
}

// Enqueueing reserves the place in the queue now, although the commit comes later. The slot's
// previous command buffer reference is overwritten at the end, so frameStart has to wait on it
// before calling this.
void GPUResourceManager::openTransferCommandBuffer() {
    mtl::Ref<mtl::CommandBuffer> commandBuffer = commandQueue_->commandBufferWithUnretainedReferences();
    commandBuffer->setLabel("ResourceManager");
    blitEncoders_[frameIndex_] = commandBuffer->blitCommandEncoder();
    commandBuffer->addCompletedHandler(readStatusOnly);
    commandBuffer->enqueue();
    transferCommandBuffers_[frameIndex_] = std::move(commandBuffer);
}

void GPUResourceManager::frameStart() {
    if (frameOpen_) {
        logError("frameStart: frame slot %llu is already open.", (unsigned long long)frameIndex_);
        return;
    }
    waitForSlotTransfer();
    openTransferCommandBuffer();
    frameOpen_ = true;
    // Uploads made since the last frameEnd are already staged in this slice; keep them.
    if (pendingCopies_[frameIndex_].empty()) {
        transferOffset_ = frameIndex_ * sliceSize_;
    }
    ++frameCounter_;
}

void GPUResourceManager::frameEnd() {
    if (!frameOpen_) {
        logError("frameEnd: no frame is open.");
        return;
    }
    mtl::BlitCommandEncoder* encoder = blitEncoders_[frameIndex_];
    // Staged bytes become GPU copies here, in the order they were recorded. Each record holds a
    // plain _MwBuffer pointer, so that object has to live until this point even if its memory is
    // gone.
    for (const PendingCopy& copy : pendingCopies_[frameIndex_]) {
        if (copy.buffer->buffer == nullptr) {
            logError("frameEnd: the destination of a per-frame upload lost its memory; the copy is dropped.");
            continue;
        }
        encoder->copyFromBuffer(transferBuffer_.get(), copy.stagingOffset, copy.buffer->buffer,
                                copy.destinationOffset, copy.size);
    }
    pendingCopies_[frameIndex_].clear();
    // The fence update follows the copies in the same encoder, so GPU work that waits on the
    // slot's fence starts after them.
    encoder->updateFence(fences_[frameIndex_].get());
    encoder->endEncoding();
    blitEncoders_[frameIndex_] = nullptr;
    transferCommandBuffers_[frameIndex_]->commit();
    frameOpen_ = false;
    // Slots rotate, with 3 of them as 0, 1, 2, 0. The step comes last because the lines above
    // still need the old slot's encoder, fence and command buffer.
    frameIndex_ = frameIndex_ + 1 == framesInFlight_ ? 0 : frameIndex_ + 1;
    // Uploads made before the next frameStart belong to the next slot and stage in its slice.
    transferOffset_ = frameIndex_ * sliceSize_;
}

// The bytes are copied to staging before this returns, so the caller may reuse its memory at once.
// Called between frames, it adds to the next frame's copies. A refused upload leaves
// transferOffset_ alone, so a smaller one may still fit.
bool GPUResourceManager::uploadBufferForThisFrame(_MwBuffer* buffer, std::uint64_t offset, std::uint64_t size,
                                                  const void* bytes) {
    if (buffer->buffer == nullptr) {
        logError("uploadBufferForThisFrame: the buffer has no memory; upload dropped.");
        return false;
    }
    if (!rangeInside(offset, size, buffer->size)) {
        logError("uploadBufferForThisFrame: %llu bytes at offset %llu pass the end of a %llu-byte buffer; "
                 "upload dropped.",
                 (unsigned long long)size, (unsigned long long)offset, (unsigned long long)buffer->size);
        return false;
    }
    if (size == 0) {
        return true;
    }
    // With transferOffset_ at 100, a uniform buffer stages at 256 and a 64-byte upload moves the
    // offset on to 320. The rounded start may itself pass the slice's end, which rangeInside also
    // rejects.
    const std::uint64_t staging = alignUp(transferOffset_, getBufferMinimumAlignment(buffer->usage));
    const std::uint64_t sliceEnd = (frameIndex_ + 1) * sliceSize_;
    if (!rangeInside(staging, size, sliceEnd)) {
        logError("uploadBufferForThisFrame: %llu bytes do not fit in what is left of frame slot %llu's "
                 "%llu-byte staging slice; upload dropped.",
                 (unsigned long long)size, (unsigned long long)frameIndex_, (unsigned long long)sliceSize_);
        return false;
    }
    // Between frameEnd and frameStart the slot's previous transfer may still read the slice.
    waitForSlotTransfer();
    std::memcpy(static_cast<std::uint8_t*>(transferBuffer_->contents()) + staging, bytes, size);
    transferOffset_ = staging + size;
    pendingCopies_[frameIndex_].push_back({buffer, staging, offset, size});
    return true;
}

void* GPUResourceManager::mapBufferForThisFrame(_MwBuffer* buffer) {
    return mapBufferForFrame(buffer, frameIndex_);
}

// The allocation is divided into one equal part per slot: with 768 allocated bytes and 3 slots,
// slot 2 starts at byte 512. Nothing here waits for the GPU, so the caller must know that the
// slot's part is no longer being read.
void* GPUResourceManager::mapBufferForFrame(_MwBuffer* buffer, std::uint64_t frameIndex) {
    if ((buffer->usage & MW_BUFFER_USAGE_MAPPABLE) == 0 || buffer->buffer == nullptr ||
        buffer->buffer->contents() == nullptr || frameIndex >= framesInFlight_) {
        logError(
            "mapBufferForFrame: the buffer is not a placed mappable buffer (usage %u) or frame slot %llu "
            "does not exist.",
            buffer->usage, (unsigned long long)frameIndex);
        return nullptr;
    }
    return static_cast<std::uint8_t*>(buffer->buffer->contents()) +
           frameIndex * (buffer->allocatedSize / framesInFlight_);
}

// Waits for the copy recorded as reading the current staging buffer, since the caller is about to
// overwrite it. The manager keeps ownership, and a later call may replace the buffer, so the
// pointer should not be stored.
mtl::Buffer* GPUResourceManager::immediateStaging(std::uint64_t size) {
    if (stagingReader_[stagingIndex_]) {
        stagingReader_[stagingIndex_]->waitUntilCompleted();
        stagingReader_[stagingIndex_] = nullptr;
    }
    mtl::Ref<mtl::Buffer>& staging = immediateStaging_[stagingIndex_];
    if (!staging || staging->length() < size) {
        staging = nullptr; // the old one goes before the new one is taken
        staging = device_->newBuffer(std::max<std::uint64_t>(size, 65536), mtl::ResourceStorageModeShared);
        if (staging) {
            staging->setLabel("TransferQueue:Staging");
        }
    }
    return staging.get();
}

// This is a flag and not a count, so batches do not nest: the first endUploadBatch ends them all.
void GPUResourceManager::beginUploadBatch() {
    uploadBatch_ = true;
}

void GPUResourceManager::endUploadBatch() {
    uploadBatch_ = false;
    for (mtl::Ref<mtl::CommandBuffer>& reader : stagingReader_) {
        if (reader) {
            reader->waitUntilCompleted();
            reader = nullptr;
        }
    }
}

// Must be paired with finishImmediate: while a frame is open, the slot has no encoder between the
// two, and frameEnd needs one. The upload functions therefore make every check that can fail, and
// fetch their staging memory, before they call this.
mtl::Ref<mtl::CommandBuffer> GPUResourceManager::beginImmediate(mtl::BlitCommandEncoder** encoder) {
    // The open frame's transfer command buffer holds an earlier place in the queue than this one and is
    // only committed at frameEnd. Commit it now (it carries no copies yet: those are encoded at frameEnd),
    // so that this upload does not wait behind the open frame.
    // The slot gets its new one once this upload has completed (finishImmediate): opened now, it would
    // again hold a place ahead of this upload.
    if (frameOpen_) {
        blitEncoders_[frameIndex_]->endEncoding();
        blitEncoders_[frameIndex_] = nullptr;
        transferCommandBuffers_[frameIndex_]->commit();
    }
    mtl::Ref<mtl::CommandBuffer> commandBuffer = commandQueue_->commandBuffer();
    commandBuffer->setLabel("TransferQueue:TemporaryCmdBuffer");
    *encoder = commandBuffer->blitCommandEncoder();
    (*encoder)->setLabel("TransferQueue:TemporaryCmdBuffer:BlitCommandEncoder");
    commandBuffer->addCompletedHandler(readStatusOnly);
    return commandBuffer;
}

void GPUResourceManager::finishImmediate(mtl::CommandBuffer* commandBuffer,
                                         mtl::BlitCommandEncoder* encoder) {
    encoder->endEncoding();
    commandBuffer->commit();
    if (uploadBatch_) {
        // The copy reads this staging buffer until it completes; the next upload stages in the other.
        stagingReader_[stagingIndex_] = commandBuffer;
        // Swaps 0 and 1. A third upload in a batch comes back to the first staging buffer and
        // waits in immediateStaging until its copy is done.
        stagingIndex_ ^= 1;
    } else {
        commandBuffer->waitUntilCompleted();
    }
    // Replaces the command buffer that beginImmediate committed early, now queued behind this
    // upload. The frame's copies are still in pendingCopies_, so frameEnd encodes them into the
    // new one.
    if (frameOpen_) {
        openTransferCommandBuffer();
    }
}

// The bytes are in staging memory when this returns, so the caller may free them even within a
// batch. A size of 0 that passes the range check submits a command buffer without copies and
// returns true.
bool GPUResourceManager::uploadBuffer(_MwBuffer* buffer, std::uint64_t destinationOffset, std::uint64_t size,
                                      const void* bytes) {
    if (buffer->buffer == nullptr) {
        logError("uploadBuffer: the buffer has no memory; upload dropped.");
        return false;
    }
    if (!rangeInside(destinationOffset, size, buffer->size)) {
        logError(
            "uploadBuffer: %llu bytes at offset %llu pass the end of a %llu-byte buffer; upload dropped.",
            (unsigned long long)size, (unsigned long long)destinationOffset,
            (unsigned long long)buffer->size);
        return false;
    }
    if (size > kTransferBufferSize) {
        logError("uploadBuffer: %llu bytes exceed the %llu-byte transfer limit; upload dropped.",
                 (unsigned long long)size, (unsigned long long)kTransferBufferSize);
        return false;
    }
    mtl::Buffer* staging = size != 0 ? immediateStaging(size) : nullptr;
    if (size != 0 && staging == nullptr) {
        logError("uploadBuffer: no staging memory for %llu bytes; upload dropped.", (unsigned long long)size);
        return false;
    }
    mtl::BlitCommandEncoder* encoder = nullptr;
    mtl::Ref<mtl::CommandBuffer> commandBuffer = beginImmediate(&encoder);
    if (size != 0) {
        std::memcpy(staging->contents(), bytes, size);
        encoder->copyFromBuffer(staging, 0, buffer->buffer, destinationOffset, size);
    }
    finishImmediate(commandBuffer.get(), encoder);
    return true;
}

// Makes three passes in the same mip-major order: check and add up the sizes, fill the staging
// memory, encode the copies. For an 8 x 8 image with 4 bytes per pixel, 2 mips and 6 slices, the
// total is (256 + 64) * 6 = 1920 bytes and mip 1 begins at 1536. With no mips or no slices, the
// checks are skipped and nothing is copied.
bool GPUResourceManager::uploadImageArray(_MwImage* image, std::uint32_t mips, std::uint32_t slices,
                                          TexelData const* const* texels) {
    std::uint64_t total = 0;
    if (mips != 0 && slices != 0) {
        mtl::Texture* texture = image->texture;
        if (texture == nullptr) {
            logError("uploadImageArray: the image has no memory; upload dropped.");
            return false;
        }
        if (mips > texture->mipmapLevelCount() || slices > sliceCapacity(texture)) {
            logError("uploadImageArray: %u mips x %u slices exceed the image's %u mips x %llu slices; upload "
                     "dropped.",
                     mips, slices, texture->mipmapLevelCount(), (unsigned long long)sliceCapacity(texture));
            return false;
        }
        for (std::uint32_t i = 0; i < mips; ++i) {
            const LevelLayout layout = levelLayout(*image, i);
            for (std::uint32_t j = 0; j < slices; ++j) {
                const TexelData* texel = texels[std::uint64_t(i) * slices + j];
                // Without this test, a format with no layout would leave the total at 0, and the
                // upload would report success without copying a texel.
                if (layout.bytes() == 0) {
                    logError("uploadImageArray: format %u has no upload layout; upload dropped.",
                             image->format);
                    return false;
                }
                if (texel == nullptr || texel->availableBytes() < layout.bytes()) {
                    logError(
                        "uploadImageArray: mip %u slice %u of format %u needs %llu bytes, the texel data "
                        "holds %llu; upload dropped.",
                        i, j, image->format, (unsigned long long)layout.bytes(),
                        (unsigned long long)(texel != nullptr ? texel->byteSize : 0));
                    return false;
                }
                total += layout.bytes();
            }
        }
        if (total > kTransferBufferSize) {
            logError("uploadImageArray: %llu bytes exceed the %llu-byte transfer limit; upload dropped.",
                     (unsigned long long)total, (unsigned long long)kTransferBufferSize);
            return false;
        }
    }
    mtl::Buffer* staging = total != 0 ? immediateStaging(total) : nullptr;
    if (total != 0 && staging == nullptr) {
        logError("uploadImageArray: no staging memory for %llu bytes; upload dropped.",
                 (unsigned long long)total);
        return false;
    }
    // Every level is in the staging memory before the copies are encoded, so that a source that fails
    // drops the whole upload and nothing is submitted.
    std::uint64_t cursor = 0;
    for (std::uint32_t i = 0; total != 0 && i < mips; ++i) {
        const std::uint64_t bytes = levelLayout(*image, i).bytes();
        for (std::uint32_t j = 0; j < slices; ++j) {
            const TexelData* texel = texels[std::uint64_t(i) * slices + j];
            // A source writes straight into the staging memory. Returning here leaves nothing to
            // undo, as beginImmediate has not been called and the open frame's command buffer is
            // untouched.
            if (!texel->copyTo(static_cast<std::uint8_t*>(staging->contents()) + cursor, bytes)) {
                logError("uploadImageArray: the texels of mip %u slice %u could not be produced; upload "
                         "dropped.",
                         i, j);
                return false;
            }
            cursor += bytes;
        }
    }
    mtl::BlitCommandEncoder* encoder = nullptr;
    mtl::Ref<mtl::CommandBuffer> commandBuffer = beginImmediate(&encoder);
    cursor = 0;
    for (std::uint32_t i = 0; total != 0 && i < mips; ++i) {
        const LevelLayout layout = levelLayout(*image, i);
        for (std::uint32_t j = 0; j < slices; ++j) {
            // The extent is the level's size in pixels even for compressed formats, while the two
            // pitches count whole blocks. One copy takes in all depth planes, and for cube
            // textures j selects a single face.
            encoder->copyFromBuffer(staging, cursor, layout.bytesPerRow, layout.bytesPerImage,
                                    {layout.width, layout.height, layout.depth}, image->texture, j, i,
                                    {0, 0, 0});
            cursor += layout.bytes();
        }
    }
    finishImmediate(commandBuffer.get(), encoder);
    return true;
}

} // namespace mwGfx

using mwGfx::GPUResourceManager;

// Mind the argument order: the flat upload functions take the bytes before the size, the manager's
// methods the size before the bytes.
bool mwUploadBuffer(GPUResourceManager* manager, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                    const void* bytes, std::uint64_t size) {
    return manager->uploadBuffer(buffer, offset, size, bytes);
}

// The manager's result is dropped here, so a refused upload shows in the log alone.
void mwUploadBufferForThisFrame(GPUResourceManager* manager, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                                const void* bytes, std::uint64_t size) {
    manager->uploadBufferForThisFrame(buffer, offset, size, bytes);
}

void* mwMapBufferForThisFrame(GPUResourceManager* manager, mwGfx::_MwBuffer* buffer) {
    return manager->mapBufferForThisFrame(buffer);
}

bool mwUploadImageArray(GPUResourceManager* manager, mwGfx::_MwImage* image, std::uint32_t mips,
                        std::uint32_t slices, mwGfx::TexelData const* const* texels) {
    return manager->uploadImageArray(image, mips, slices, texels);
}

void mwBeginUploadBatch(GPUResourceManager* manager) {
    manager->beginUploadBatch();
}

void mwEndUploadBatch(GPUResourceManager* manager) {
    manager->endUploadBatch();
}

mwGfx::MwSupportedFeatures mwGetSupportedFeatures(GPUResourceManager* manager) {
    return manager->getSupportedFeatures();
}

bool mwSupportsSampledImageFormat(GPUResourceManager* manager, mwGfx::MwFormat format, std::string* deviceName) {
    mtl::Device* device = manager->getMetalDevice();
    // A format without a Metal counterpart reaches the device as the conversion of Invalid. On
    // success deviceName is left as it was.
    if (device != nullptr &&
        device->supportsTextureFormat(toMtlPixelFormat(convertToMetalFormat(format)), mtl::TextureUsageShaderRead)) {
        return true;
    }
    if (deviceName != nullptr) {
        *deviceName = device != nullptr ? device->name() : "no device";
    }
    return false;
}

void* mwMapUploadBufferForThisFrame(GPUResourceManager*, mwGfx::_MwBuffer*, std::uint64_t, std::uint64_t) {
    return nullptr;
}

void mwDownloadBufferFromThisFrame(GPUResourceManager*, mwGfx::_MwBuffer*, std::uint64_t, std::uint64_t,
                                   void*, void (*)(void*), void*) {}

void mwDownloadSingleImageLayerFromThisFrame(GPUResourceManager*, mwGfx::_MwImageView*, std::uint32_t,
                                             std::uint32_t, std::uint64_t, std::uint64_t, void*,
                                             void (*)(void*), void*) {}

void mwUploadSingleImageLayerForThisFrame(GPUResourceManager*, mwGfx::_MwImage*, std::uint32_t, std::uint32_t,
                                          std::uint64_t, const void*) {}

void* mwMapUploadSingleImageLayerForThisFrame(GPUResourceManager*, mwGfx::_MwImage*, std::uint32_t,
                                              std::uint32_t, std::uint64_t) {
    return nullptr;
}

// The count of frameStart calls is the clock for descriptor set reuse. It is passed here and again
// in mwIsDescriptorSetUpdatable, so both calls for a set need the same manager.
void mwSignalDescriptorSetUnused(GPUResourceManager* manager, mwGfx::_MwDescriptorSet* set) {
    mwGfx::setDescriptorSetUnused(set, manager->getFrameCounter());
}

bool mwIsDescriptorSetUpdatable(GPUResourceManager* manager, mwGfx::_MwDescriptorSet* set) {
    return mwGfx::isDescriptorSetUpdatable(set, manager->getFrameCounter());
}
