/*
 * Makes buffer and image records and backs them with Metal memory. createBuffer and createImage
 * only note what is wanted. createAllocBlock then works in passes: it asks the device for sizes,
 * settles one alignment and one CPU cache mode for the batch, searches for a heap split, creates
 * the resources and, last, writes the object pointers into the records. Those pointers are
 * borrowed from the block, and destroyAllocBlock clears them again. Image views read the texture
 * pointer when they are made, so placement comes before them. The mw functions at the end forward
 * to GPUResourceManager or delete a handle, except for the culling buffer stubs.
 */
#include "gfx/GPUResourceManager.h"

#include "foundation/Log.h"
#include "gfx/Formats.h"
#include "gfx/GfxLog.h"
#include "gfx/MetalFormatMapping.h"

#include <algorithm>
#include <cmath>

namespace mwGfx {

namespace {

// Resource options with which heap sizes are asked for.
constexpr mtl::ResourceOptions kHeapSizingOptions = 2;

// Rounds up by integer division, so the alignment may be any non-zero number, not just a power of
// two. With value 300 and alignment 256, 555 / 256 gives 2 and the result is 512. A value that is
// already a multiple stays as it is.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The caller passes the descriptor's current mode as fallback, so a code above 4 leaves that
// default in place.
mtl::SamplerAddressMode addressMode(std::uint32_t mode, mtl::SamplerAddressMode fallback) {
    switch (mode) {
    case 0:
        return mtl::SamplerAddressMode::Repeat;
    case 1:
        return mtl::SamplerAddressMode::MirrorRepeat;
    case 2:
        return mtl::SamplerAddressMode::ClampToEdge;
    case 3:
        return mtl::SamplerAddressMode::ClampToBorderColor;
    case 4:
        return mtl::SamplerAddressMode::MirrorClampToEdge;
    default:
        return fallback;
    }
}

// Releases what a block holds and clears the references of its records.
void releaseBlock(_MwAllocBlock* block) {
    // The records are dereferenced here, so they must still exist when their block goes. A pointer
    // is cleared only if it still names this block's object: a record that a later block has
    // placed again keeps its newer reference. The size check covers a block that holds fewer
    // objects than records.
    for (std::size_t i = 0; i < block->bufferRecords.size(); ++i) {
        if (i < block->buffers.size() && block->bufferRecords[i]->buffer == block->buffers[i].get()) {
            block->bufferRecords[i]->buffer = nullptr;
        }
    }
    for (std::size_t i = 0; i < block->imageRecords.size(); ++i) {
        if (i < block->textures.size() && block->imageRecords[i]->texture == block->textures[i].get()) {
            block->imageRecords[i]->texture = nullptr;
        }
    }
    // Members are destroyed in reverse order of declaration, so the textures and buffers drop
    // their references before the heaps they were placed in.
    delete block;
}

} // namespace

// No device call is made here. allocatedSize stays 0 and the buffer pointer null until
// createAllocBlock takes the record.
_MwBuffer* GPUResourceManager::createBuffer(std::uint32_t usage, std::uint64_t size) {
    auto* buffer = new _MwBuffer();
    buffer->size = size;
    buffer->usage = usage;
    return buffer;
}

// The values are stored unchecked. They first meet the device when createAllocBlock turns them
// into a texture descriptor, so a bad extent or format shows up there and not here.
_MwImage* GPUResourceManager::createImage(std::uint32_t type, std::uint32_t usage, std::uint32_t format,
                                          std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                          std::uint32_t layers, std::uint32_t mips) {
    auto* image = new _MwImage();
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->layerCount = layers;
    image->mipCount = mips;
    image->usage = usage;
    image->type = type;
    image->format = format;
    return image;
}

std::uint64_t GPUResourceManager::getBufferMinimumAlignment(std::uint32_t usage) const {
    // The namespace qualifier is needed: an unqualified call would find this member function first
    // and recurse without end.
    return mwGfx::getBufferMinimumAlignment(usage);
}

// Returns null on failure after logging the reason. The object pointers are written only after
// every resource exists, so a failed call leaves them as they were, though the records'
// allocatedSize may already have changed. The block is not yet visible to anyone on those paths,
// which is why a plain delete is enough.
_MwAllocBlock* GPUResourceManager::createAllocBlock(std::uint64_t bufferCount, _MwBuffer* const* buffers,
                                                    std::uint64_t imageCount, _MwImage* const* images) {
    // Sizes and the block alignment M.
    std::uint64_t blockAlignment = 1;
    bool defaultCache = false;
    std::vector<std::uint64_t> bufferHeapSizes(bufferCount, 0);
    for (std::uint64_t i = 0; i < bufferCount; ++i) {
        const _MwBuffer& buffer = *buffers[i];
        // Mappable buffers get their own shared allocation outside the private heaps, so they take
        // no part in heap sizing and do not raise the block alignment. Their entry in
        // bufferHeapSizes stays 0 and is not read later.
        if ((buffer.usage & MW_BUFFER_USAGE_MAPPABLE) == 0) {
            const mtl::SizeAndAlign sa = device_->heapBufferSizeAndAlign(buffer.size, kHeapSizingOptions);
            bufferHeapSizes[i] = sa.size;
            blockAlignment = std::max(blockAlignment, sa.align);
        }
        if ((buffer.usage & MW_BUFFER_USAGE_READBACK) == 0) {
            defaultCache = true;
        }
    }
    // The descriptors are kept beyond the size query because newTexture is called with them during
    // placement.
    std::vector<mtl::TextureDescriptor> descriptors(imageCount);
    std::vector<std::uint64_t> imageHeapSizes(imageCount, 0);
    for (std::uint64_t i = 0; i < imageCount; ++i) {
        const _MwImage& image = *images[i];
        mtl::TextureDescriptor& d = descriptors[i];
        d.pixelFormat = toMtlPixelFormat(convertToMetalFormat(image.format));
        d.width = image.width;
        d.height = image.height;
        d.depth = image.depth;
        d.mipmapLevelCount = image.mipCount;
        d.textureType = toMtlTextureType(convertToMetalTextureType(image.type));
        d.arrayLength = std::uint32_t(getMetalArrayLength(image.type, image.layerCount));
        d.sampleCount = 1;
        d.allowGPUOptimizedContents = (image.usage & MW_IMAGE_USAGE_READBACK) == 0;
        if (!d.allowGPUOptimizedContents) {
            defaultCache = true;
        }
        d.usage = convertToMetalTextureUsage(image.usage);
        d.storageMode = mtl::StorageMode::Private;
        const mtl::SizeAndAlign sa = device_->heapTextureSizeAndAlign(d);
        imageHeapSizes[i] = sa.size;
        blockAlignment = std::max(blockAlignment, sa.align);
    }

    // Allocated sizes, the heap total T and the largest heap resource L.
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    for (std::uint64_t i = 0; i < bufferCount; ++i) {
        _MwBuffer& buffer = *buffers[i];
        const std::uint64_t alignment = getBufferMinimumAlignment(buffer.usage);
        if ((buffer.usage & MW_BUFFER_USAGE_MAPPABLE) != 0) {
            // A mappable buffer holds one copy per frame in flight, so that the CPU can write one
            // frame's copy while the GPU reads another. Each copy is aligned by itself to let
            // every copy start on a valid offset: 100 bytes with an alignment of 256 and 3 frames
            // take 768 bytes, with copies at 0, 256 and 512.
            buffer.allocatedSize = alignUp(buffer.size, alignment) * framesInFlight_;
            continue;
        }
        // The outer rounding makes each heap resource a multiple of the block alignment, so
        // resources can follow one another in a heap without padding between them. For example, a
        // heap size of 5000 with alignments 256 and 4096 becomes 5120 and then 8192.
        buffer.allocatedSize = alignUp(alignUp(bufferHeapSizes[i], alignment), blockAlignment);
        total += buffer.allocatedSize;
        largest = std::max(largest, buffer.allocatedSize);
    }
    for (std::uint64_t i = 0; i < imageCount; ++i) {
        images[i]->allocatedSize = alignUp(imageHeapSizes[i], blockAlignment);
        total += images[i]->allocatedSize;
        largest = std::max(largest, images[i]->allocatedSize);
    }
    // A Metal heap has a single CPU cache mode that its resources must share, so one choice is
    // made for the whole block after all usages have been seen.
    const mtl::CPUCacheMode cacheMode =
        defaultCache ? mtl::CPUCacheMode::DefaultCache : mtl::CPUCacheMode::WriteCombined;
    // The mode was not known while the descriptors were filled in, and a texture must match the
    // heap it is created from.
    for (mtl::TextureDescriptor& d : descriptors) {
        d.cpuCacheMode = cacheMode;
    }

    auto* block = new _MwAllocBlock();
    // Only the record pointers are copied. The caller's arrays may go after the call, but the
    // records themselves have to stay.
    block->bufferRecords.assign(buffers, buffers + bufferCount);
    block->imageRecords.assign(images, images + imageCount);

    // Heaps: as few equal ones as the device accepts.
    if (total != 0) {
        // Tries 1, 2, 3 and more equal heaps and stops with an error once an even share is smaller
        // than the largest resource, which could then fit in none of them. With a total of 300 MB,
        // a largest resource of 100 MB and a limit of 128 MB, shares of 300 and 150 are too big
        // and three heaps of 100 are tried. Four would give 75 and end the search. As largest is
        // above 0 here, the loop does end.
        for (std::uint64_t n = 1;; ++n) {
            if (total / n < largest) {
                logError("createAllocBlock: no heap layout holds %llu bytes (largest resource %llu bytes).",
                         (unsigned long long)total, (unsigned long long)largest);
                delete block;
                return nullptr;
            }
            mtl::HeapDescriptor hd;
            hd.storageMode = mtl::StorageMode::Private;
            hd.cpuCacheMode = cacheMode;
            // Rounding up makes up for the truncating division. A total of 655360 in 3 heaps with
            // a block alignment of 65536 gives 218453, which becomes 262144 per heap.
            hd.size = alignUp(total / n, blockAlignment);
            if (hd.size > heapSizeLimit_) {
                continue;
            }
            mtl::Ref<mtl::Heap> heap = device_->newHeap(hd);
            // The first heap doubles as a probe: the split is accepted only if the device creates
            // it and one aligned allocation can fill its whole size. A rejected heap is released
            // when its reference goes out of scope, and the next split is tried.
            if (!heap || heap->maxAvailableSizeWithAlignment(blockAlignment) < hd.size) {
                continue;
            }
            block->heaps.push_back(std::move(heap));
            for (std::uint64_t k = 1; k < n; ++k) {
                mtl::Ref<mtl::Heap> more = device_->newHeap(hd);
                // Once the first heap of a split has been accepted there is no way back to a
                // larger count: a failure here ends the call, and the heaps made so far go with
                // the block.
                if (!more) {
                    logError("createAllocBlock: heap %llu of %llu (%llu bytes) could not be created.",
                             (unsigned long long)k + 1, (unsigned long long)n, (unsigned long long)hd.size);
                    delete block;
                    return nullptr;
                }
                block->heaps.push_back(std::move(more));
            }
            break;
        }
    }

    // Placement, in the caller's order, with one heap cursor for buffers and then images.
    std::size_t cursor = 0;
    // Moves the shared cursor to the first heap, from the current one on, with room for size
    // bytes. It never moves back, so space left in a heap that was passed over stays unused and
    // the caller's order decides how well the batch packs. With two heaps of 100, the sizes 60, 50
    // and 40 put 60 in the first and 50 and 40 in the second. False means that the heaps have run
    // out.
    auto advanceCursor = [&](std::uint64_t size) {
        while (cursor < block->heaps.size() &&
               block->heaps[cursor]->maxAvailableSizeWithAlignment(blockAlignment) < size) {
            ++cursor;
        }
        return cursor < block->heaps.size();
    };
    // Storage and cache mode have to agree with the heap descriptor, or Metal will not create the
    // buffer from that heap.
    const mtl::ResourceOptions heapBufferOptions =
        mtl::ResourceStorageModePrivate |
        (cacheMode == mtl::CPUCacheMode::WriteCombined ? mtl::ResourceCPUCacheModeWriteCombined : 0u);
    block->buffers.reserve(bufferCount);
    for (std::uint64_t i = 0; i < bufferCount; ++i) {
        const _MwBuffer& buffer = *buffers[i];
        mtl::Ref<mtl::Buffer> made;
        if ((buffer.usage & MW_BUFFER_USAGE_MAPPABLE) != 0) {
            made = device_->newBuffer(buffer.allocatedSize, mtl::ResourceStorageModeShared);
        } else if (block->heaps.empty()) {
            // Reached only when the heap total was zero, because otherwise the search above has
            // either made at least one heap or returned.
            made = device_->newBuffer(buffer.allocatedSize, mtl::ResourceStorageModePrivate);
        } else {
            if (!advanceCursor(buffer.allocatedSize)) {
                logError("createAllocBlock: buffer %llu (%llu bytes) fits in none of the block's %llu heaps.",
                         (unsigned long long)i, (unsigned long long)buffer.allocatedSize,
                         (unsigned long long)block->heaps.size());
                delete block;
                return nullptr;
            }
            if ((buffer.usage & MW_BUFFER_USAGE_INDEX) != 0) {
                made = device_->newBuffer(buffer.allocatedSize, mtl::ResourceStorageModePrivate);
            } else {
                made = block->heaps[cursor]->newBuffer(buffer.allocatedSize, heapBufferOptions);
            }
        }
        if (!made) {
            logError("createAllocBlock: buffer %llu (%llu bytes, usage %u) could not be created.",
                     (unsigned long long)i, (unsigned long long)buffer.allocatedSize, buffer.usage);
            delete block;
            return nullptr;
        }
        block->buffers.push_back(std::move(made));
    }
    block->textures.reserve(imageCount);
    for (std::uint64_t i = 0; i < imageCount; ++i) {
        mtl::Ref<mtl::Texture> made;
        // Images carry on from the heap where the buffers stopped. When no heap has room, made
        // stays null and the same error path serves both a full block and a refused texture.
        if (advanceCursor(images[i]->allocatedSize)) {
            made = block->heaps[cursor]->newTexture(descriptors[i]);
        }
        if (!made) {
            logError("createAllocBlock: image %llu (format %u, %ux%ux%u, %u layers, %u mips, usage %u) could "
                     "not be placed.",
                     (unsigned long long)i, images[i]->format, images[i]->width, images[i]->height,
                     images[i]->depth, images[i]->layerCount, images[i]->mipCount, images[i]->usage);
            delete block;
            return nullptr;
        }
        block->textures.push_back(std::move(made));
    }

    // From here on nothing can fail, so the records are published together. The indices match
    // because each loop above added exactly one object per record, in order.
    for (std::uint64_t i = 0; i < bufferCount; ++i) {
        buffers[i]->buffer = block->buffers[i].get();
    }
    for (std::uint64_t i = 0; i < imageCount; ++i) {
        images[i]->texture = block->textures[i].get();
    }
    return block;
}

void GPUResourceManager::destroyAllocBlock(_MwAllocBlock* block) {
    if (block == nullptr) {
        return;
    }
    // The memory goes once the last command buffer that uses it has completed: command buffers keep
    // what they encode alive.
    for (mtl::Ref<mtl::Buffer>& buffer : block->buffers) {
        // Only resources with their own allocation are marked here. Those placed in a heap share
        // its memory, which the heap loop below deals with.
        if (buffer->heap() == nullptr) {
            buffer->setPurgeableState(mtl::PurgeableState::Empty);
        }
    }
    for (mtl::Ref<mtl::Texture>& texture : block->textures) {
        if (texture->heap() == nullptr) {
            texture->setPurgeableState(mtl::PurgeableState::Empty);
        }
    }
    for (mtl::Ref<mtl::Heap>& heap : block->heaps) {
        heap->setPurgeableState(mtl::PurgeableState::Empty);
    }
    releaseBlock(block);
}

_MwImageView* GPUResourceManager::createImageView(_MwImage* image, std::uint32_t firstLayer,
                                                  std::uint32_t endLayer, std::uint32_t firstMip,
                                                  std::uint32_t endMip) {
    auto* view = new _MwImageView();
    view->image = image;
    // The pointer is read once and not refreshed later, so the image must already have been placed
    // by a block. A view made earlier would keep a null texture.
    view->texture = mtl::Ref<mtl::Texture>(image->texture);
    view->firstMip = firstMip;
    // The ends are exclusive: firstMip 2 and endMip 5 give 3 levels. An end below the first value
    // would wrap to a huge count, as the subtraction is unsigned; the same holds for layers.
    view->mipCount = endMip - firstMip;
    view->firstLayer = firstLayer;
    view->layerCount = endLayer - firstLayer;
    return view;
}

// Starts from a default descriptor and overwrites what the parameters validly set. The two filters
// are the exception: they have no fallback, and any value other than 1 selects nearest.
mtl::SamplerDescriptor makeSamplerDescriptor(MwSamplerParams const& params) {
    mtl::SamplerDescriptor d;
    d.sAddressMode = addressMode(params.addressModeU, d.sAddressMode);
    d.tAddressMode = addressMode(params.addressModeV, d.tAddressMode);
    d.rAddressMode = addressMode(params.addressModeW, d.rAddressMode);
    d.minFilter =
        params.minFilter == 1 ? mtl::SamplerMinMagFilter::Linear : mtl::SamplerMinMagFilter::Nearest;
    d.magFilter =
        params.magFilter == 1 ? mtl::SamplerMinMagFilter::Linear : mtl::SamplerMinMagFilter::Nearest;
    if (params.mipMode <= 2) {
        // The cast needs the caller's numbering to equal that of the Metal enum, as does the one
        // for compareFunction below. The range checks keep other values out of the enums.
        d.mipFilter = mtl::SamplerMipFilter(params.mipMode);
    }
    d.lodMinClamp = params.minLod;
    d.lodMaxClamp = params.maxLod;
    const float anisotropy = params.maxAnisotropy;
    // NaN needs its own test because NaN < 1.0f is false and would otherwise reach trunc. A value
    // of 7.9 becomes 7, and 0.5 becomes 1.
    d.maxAnisotropy = std::isnan(anisotropy) || anisotropy < 1.0f ? 1.0f : std::trunc(anisotropy);
    d.normalizedCoordinates = true;
    if (params.compareFunction <= 7) {
        d.compareFunction = mtl::CompareFunction(params.compareFunction);
    }
    if (params.borderColor <= 5) {
        static constexpr mtl::SamplerBorderColor kBorder[3] = {mtl::SamplerBorderColor::TransparentBlack,
                                                               mtl::SamplerBorderColor::OpaqueBlack,
                                                               mtl::SamplerBorderColor::OpaqueWhite};
        // Border colours come in pairs that share one Metal colour, so halving picks the entry: 3
        // / 2 is 1, opaque black. The check above keeps the index at 2 or below.
        d.borderColor = kBorder[params.borderColor / 2];
    }
    d.supportArgumentBuffers = false;
    return d;
}

// params is dereferenced without a check and must not be null. It is read only during the call.
_MwSampler* GPUResourceManager::createSampler(MwSamplerParams const* params) {
    auto* sampler = new _MwSampler();
    sampler->state = device_->newSamplerState(makeSamplerDescriptor(*params));
    return sampler;
}

// The words are copied, so the caller may free its array afterwards. With a count of 0 the pointer
// is not touched. Nothing is parsed here: bad SPIR-V is first noticed when a shader pipeline is
// built from the module.
_MwShaderModule* GPUResourceManager::createShaderModuleFromSPIRV(std::uint64_t wordCount,
                                                                 const std::uint32_t* words) {
    auto* module = new _MwShaderModule();
    if (wordCount != 0) {
        module->code.assign(words, words + wordCount);
    }
    return module;
}

} // namespace mwGfx

using mwGfx::GPUResourceManager;

mwGfx::_MwBuffer* mwCreateBuffer(GPUResourceManager* manager, std::uint32_t usage, std::uint64_t size) {
    return manager->createBuffer(usage, size);
}

// Deletes the record only; the GPU buffer stays with its block. The block still writes to its
// records when it is destroyed, so it has to be destroyed before them.
void mwDestroyBuffer(GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    delete buffer;
}

std::uint64_t mwGetBufferMinimumAlignment(GPUResourceManager* manager, std::uint32_t usage) {
    return manager->getBufferMinimumAlignment(usage);
}

mwGfx::_MwImage* mwCreateImage(GPUResourceManager* manager, mwGfx::MwImageType type, std::uint32_t usage,
                               mwGfx::MwFormat format, std::uint32_t width, std::uint32_t height,
                               std::uint32_t depth, std::uint32_t layers, std::uint32_t mips) {
    return manager->createImage(type, usage, format, width, height, depth, layers, mips);
}

// The order is the same as for buffers: first the block that placed the image, then the record.
void mwDestroyImage(GPUResourceManager*, mwGfx::_MwImage* image) {
    delete image;
}

mwGfx::_MwAllocBlock* mwCreateAllocBlock(GPUResourceManager* manager, mwGfx::_MwBuffer* const* buffers,
                                         std::uint64_t bufferCount, mwGfx::_MwImage* const* images,
                                         std::uint64_t imageCount) {
    // The flat function takes each array before its count, while the method takes the count first,
    // so the arguments change places here.
    return manager->createAllocBlock(bufferCount, buffers, imageCount, images);
}

void mwDestroyAllocBlock(GPUResourceManager* manager, mwGfx::_MwAllocBlock* block) {
    manager->destroyAllocBlock(block);
}

mwGfx::_MwImageView* mwCreateImageView(GPUResourceManager* manager, mwGfx::_MwImage* image,
                                       std::uint32_t firstLayer, std::uint32_t endLayer,
                                       std::uint32_t firstMip, std::uint32_t endMip) {
    return manager->createImageView(image, firstLayer, endLayer, firstMip, endMip);
}

void mwDestroyImageView(GPUResourceManager*, mwGfx::_MwImageView* view) {
    delete view;
}

mwGfx::_MwSampler* mwCreateSampler(GPUResourceManager* manager, mwGfx::MwSamplerParams const* params) {
    return manager->createSampler(params);
}

void mwDestroySampler(GPUResourceManager*, mwGfx::_MwSampler* sampler) {
    delete sampler;
}

mwGfx::_MwShaderModule* mwCreateShaderModuleFromSPIRV(GPUResourceManager* manager, const char*,
                                                      const std::uint32_t* code, std::uint64_t size) {
    // SPIR-V words have 4 bytes, and a remainder is dropped: 1026 bytes give 256 words.
    return manager->createShaderModuleFromSPIRV(size / 4, code);
}

void mwDestroyShaderModule(GPUResourceManager*, mwGfx::_MwShaderModule* module) {
    delete module;
}

// Null is the normal result and not a sign of failure. The other culling functions ignore their
// handle, so passing this null back to them is fine.
mwGfx::_MwCullingBuffer* mwCreateCullingBuffer(GPUResourceManager*, std::uint64_t) {
    return nullptr;
}

void mwDestroyCullingBuffer(GPUResourceManager*, mwGfx::_MwCullingBuffer*) {}

void* mwMapCullingBuffer(GPUResourceManager*, mwGfx::_MwCullingBuffer*) {
    return nullptr;
}

std::uint64_t mwGetCullingBufferStride(GPUResourceManager*, mwGfx::_MwCullingBuffer*) {
    return 0;
}
