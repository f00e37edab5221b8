// Blit, render and compute encoders and the per-draw descriptor writes.
#include <algorithm>
#include <cmath>

#include "platform/metal/Internal.h"

namespace mtl {

// ---------------------------------------------------------------------------------------------------
// Shared encoder plumbing

void EncoderCommon::begin(CommandBufferVk* c) {
    // Ties the encoder to the command buffer whose Vulkan commands it records. The later calls
    // reach the command list through cb->ctx->cmd, so they rely on this having run.
    cb = c;
    open = true;
}

// Shared gate for the blit, render and compute encoders. It returns false and leaves the current
// encoder alone when the buffer has no context, has been committed, or still has an open encoder.
// Callers turn false into a null encoder.
bool CommandBufferVk::beginEncoder(EncoderCommon* enc) {
    if (!ctx || state.load() >= CommandBufferStatus::Committed) {
        nsLog(mwCommon::Logger::Error, "Marrow: encoder requested on a committed command buffer '%s'",
              name.c_str());
        return false;
    }
    // Only the open flag decides here: current keeps pointing at the last encoder after it has
    // ended, so a non-null pointer alone does not mean one is in use.
    if (current && current->open) {
        nsLog(mwCommon::Logger::Error, "Marrow: encoder requested while another is open on '%s'",
              name.c_str());
        return false;
    }
    // The thread that opens an encoder records with it until it ends (a command buffer is encoded by
    // one thread at a time).
    ctx->memory.adopt();
    enc->begin(this);
    current = enc;
    // Every encoder starts after all earlier work on the queue: fences and hazards are covered by this.
    fullBarrier(ctx->cmd);
    return true;
}

void CommandEncoder::setLabel(const std::string&) {}

void CommandEncoder::endEncoding() {
    // The public encoder type does not carry the shared state, so a dynamic cast finds the
    // EncoderCommon part of the same object. Because of the open check, ending an encoder twice
    // does nothing the second time.
    auto* e = dynamic_cast<EncoderCommon*>(this);
    if (!e || !e->open)
        return;
    // Only the render encoder starts a Vulkan rendering scope, which must be closed exactly once
    // before barriers, copies or dispatches of a later encoder are recorded. Blit and compute
    // encoders have nothing to close.
    if (e == &e->cb->render)
        vkCmdEndRendering(e->cb->ctx->cmd);
    e->open = false;
}

// Takes one set from the current pool and moves to the next pool when that one fails. With two
// pools and currentPool at 1, a failure makes currentPool 2, which equals the list size, so the
// next pass creates a third pool and tries again. Returns null when a pool cannot be created or a
// new pool cannot supply the set.
VkDescriptorSet CommandBufferVk::allocateSet(VkDescriptorSetLayout layout) {
    for (;;) {
        // A set that a fresh pool cannot hold fits no later pool either: null, not pools without end.
        const bool fresh = ctx->currentPool == ctx->descriptorPools.size();
        if (fresh) {
            VkDescriptorPoolSize sizes[] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 512},         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256},
                {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256},
                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 128},          {VK_DESCRIPTOR_TYPE_SAMPLER, 256},
            };
            VkDescriptorPoolCreateInfo ci{};
            ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            // A pool can run out of one descriptor type before it runs out of sets: with three
            // uniform buffers per set, 512 descriptors cover 170 sets, well short of 256. Either
            // shortage can make the allocation below fail and move on to another pool.
            ci.maxSets = 256;
            ci.poolSizeCount = uint32_t(std::size(sizes));
            ci.pPoolSizes = sizes;
            VkDescriptorPool p = VK_NULL_HANDLE;
            if (vkCreateDescriptorPool(device->dev, &ci, nullptr, &p) != VK_SUCCESS)
                return VK_NULL_HANDLE;
            // The pool joins the list before it is used, and currentPool already indexes it. If
            // the first allocation from it fails, it stays there and the next call tries it as an
            // existing pool.
            ctx->descriptorPools.push_back(p);
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = ctx->descriptorPools[ctx->currentPool];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = vkAllocateDescriptorSets(device->dev, &ai, &set);
        if (r == VK_SUCCESS)
            return set;
        // The result code is not examined: any failure from an older pool leads to the next one,
        // and a failure from a pool made in this pass ends the search.
        if (fresh)
            return VK_NULL_HANDLE;
        ++ctx->currentPool;
    }
}

namespace {
// Shared by all command buffers in the process, and atomic so that threads encoding different
// buffers can add to it without a lock. Nothing in these functions resets it.
std::atomic<uint64_t> g_skippedWork{0};
} // namespace

uint64_t skippedWorkCount() {
    return g_skippedWork.load();
}

// Counts a draw or dispatch skipped for a missing or invalid resource; its message is given once per
// pipeline, not for every frame that repeats the draw.
// The pipeline warm-up's own draw is not the application's: its skips are neither counted nor reported.
template <class... Args>
void reportSkip(const CommandBufferVk* cb, PipelineLayoutVk& layout, const char* format, Args... args) {
    // This test comes before both the counter and the flag, so a warm-up draw cannot use up the
    // one message that a later application draw with the same layout should give.
    if (cb->warmUp)
        return;
    g_skippedWork.fetch_add(1);
    // exchange returns the previous value, so exactly one caller sees false and logs, even when
    // several threads skip work with the same layout at once. The counter above still rises for
    // each skip.
    if (!layout.skipReported.exchange(true))
        nsLog(mwCommon::Logger::Error, format, args...);
}

// Turns the slots filled by the setters into Vulkan descriptors for one draw or dispatch. It works
// in two phases: first each layout entry is checked and its write prepared in local arrays, then
// the writes are pushed or put into new sets. False means the caller must not record the work; the
// reason has been passed to reportSkip.
bool writeDescriptors(CommandBufferVk* cb, VkPipelineBindPoint bindPoint, PipelineLayoutVk& layout,
                      const StageSlots* const* stageSlots, const char* work) {
    if (layout.entries.empty())
        return true;
    DeviceVk* d = cb->device.get();
    size_t n = layout.entries.size();
    // Layouts of up to 64 entries use these stack arrays, so the usual draw needs no heap
    // allocation. Larger ones switch to the vectors, which are sized once up front: the writes
    // keep pointers into the info arrays, and growing a vector later would leave those pointers
    // dangling.
    VkWriteDescriptorSet writes[64];
    VkDescriptorBufferInfo bufs[64];
    VkDescriptorImageInfo imgs[64];
    std::vector<VkWriteDescriptorSet> bigWrites;
    std::vector<VkDescriptorBufferInfo> bigBufs;
    std::vector<VkDescriptorImageInfo> bigImgs;
    VkWriteDescriptorSet* w = writes;
    VkDescriptorBufferInfo* bi = bufs;
    VkDescriptorImageInfo* ii = imgs;
    if (n > 64) {
        bigWrites.resize(n), bigBufs.resize(n), bigImgs.resize(n);
        w = bigWrites.data(), bi = bigBufs.data(), ii = bigImgs.data();
    }
    // Every binding the shaders declare gets its resource, or nothing is written, bound or run: a
    // descriptor that was never written is undefined to the driver, and the software one crashes on it.
    for (size_t i = 0; i < n; ++i) {
        const LayoutEntry& e = layout.entries[i];
        // The array is indexed by shader stage: vertex is 0, fragment 1 and compute 2, as the
        // callers fill it. A stage that the caller does not provide is null, and the cases below
        // treat that as an unbound resource.
        const StageSlots* slots = stageSlots[uint32_t(e.stage)];
        // A Metal slot feeds one descriptor: the elements of an array from 1 up would stay unwritten.
        if (e.count != 1) {
            reportSkip(
                cb, layout,
                "Marrow: %s skipped: binding (%u, %u) is an array of %u; only one element can be written",
                work, e.set, e.binding, e.count);
            return false;
        }
        VkWriteDescriptorSet& wr = w[i];
        // The stack array starts uninitialised, so each write is cleared first. That leaves pNext,
        // dstArrayElement and the unused info pointers at zero; dstSet is filled in later, and
        // only when sets are allocated.
        wr = VkWriteDescriptorSet{};
        wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr.dstBinding = e.binding;
        wr.descriptorCount = 1;
        wr.descriptorType = e.type;
        switch (e.kind) {
        case DescriptorKind::UniformBuffer:
        case DescriptorKind::StorageBuffer: {
            // The index bound is tested before the slot is read, so an out-of-range index in the
            // layout ends as a missing buffer and not as a read past the slot array.
            BufferVk* b = slots && e.metalIndex < kBufferSlots ? slots->buffers[e.metalIndex] : nullptr;
            if (!b) {
                reportSkip(cb, layout, "Marrow: %s skipped: no buffer at index %u for binding (%u, %u)", work,
                           e.metalIndex, e.set, e.binding);
                return false;
            }
            // An offset or a range the buffer cannot give is refused, never moved inside the buffer.
            const bool uniform = e.kind == DescriptorKind::UniformBuffer;
            const uint64_t off = slots->offsets[e.metalIndex];
            const uint64_t align =
                uniform ? d->lim.minUniformBufferOffsetAlignment : d->lim.minStorageBufferOffsetAlignment;
            // An offset equal to the size is refused too, since it would leave a range of zero
            // bytes, which Vulkan does not accept. This check also keeps the subtraction for the
            // range below from wrapping around.
            if (off >= b->size) {
                reportSkip(cb, layout,
                           "Marrow: %s skipped: offset %llu is outside the %llu-byte buffer at index %u for "
                           "binding (%u, %u)",
                           work, (unsigned long long)off, (unsigned long long)b->size, e.metalIndex, e.set,
                           e.binding);
                return false;
            }
            // Vulkan requires descriptor offsets to be multiples of the device limit. With a limit
            // of 256, offset 512 passes and offset 300 is refused. A limit of 0 or 1 allows every
            // offset, and testing it first avoids a division by zero.
            if (align > 1 && off % align != 0) {
                reportSkip(
                    cb, layout,
                    "Marrow: %s skipped: offset %llu of the buffer at index %u for binding (%u, %u) is "
                    "not a multiple of the device's %llu-byte alignment",
                    work, (unsigned long long)off, e.metalIndex, e.set, e.binding, (unsigned long long)align);
                return false;
            }
            // The setters take an offset but no length, so the descriptor covers everything from
            // the offset to the end of the buffer.
            uint64_t range = b->size - off;
            // Uniform ranges have a device limit. With a limit of 65536, a 100000-byte buffer at
            // offset 0 gets a range of 65536. The range is cut before the size test, so a binding
            // that needs more than the limit is refused even if the buffer is large enough.
            if (uniform)
                range = std::min<uint64_t>(range, d->lim.maxUniformBufferRange);
            if (e.size > range) {
                reportSkip(cb, layout,
                           "Marrow: %s skipped: binding (%u, %u) reads %llu bytes from offset %llu of the "
                           "%llu-byte buffer at index %u",
                           work, e.set, e.binding, (unsigned long long)e.size, (unsigned long long)off,
                           (unsigned long long)b->size, e.metalIndex);
                return false;
            }
            // Entry i uses element i of the write, buffer and image arrays alike. The info must
            // stay in place until the push or update call at the end reads it through the pointer.
            bi[i] = {b->buffer, off, range};
            wr.pBufferInfo = &bi[i];
            break;
        }
        case DescriptorKind::Sampler: {
            SamplerVk* s = slots && e.metalIndex < kSamplerSlots ? slots->samplers[e.metalIndex] : nullptr;
            if (!s) {
                reportSkip(cb, layout, "Marrow: %s skipped: no sampler at index %u for binding (%u, %u)",
                           work, e.metalIndex, e.set, e.binding);
                return false;
            }
            ii[i] = {s->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
            wr.pImageInfo = &ii[i];
            break;
        }
        // Handles sampled images, storage images and combined image samplers. A storage image
        // needs the texture's storageView and the others its sampledView; a texture whose needed
        // view is null counts as unusable, just like an empty slot.
        default: {
            const bool combined = e.kind == DescriptorKind::CombinedImageSampler;
            TextureVk* t = slots && e.metalIndex < kTextureSlots ? slots->textures[e.metalIndex] : nullptr;
            // A combined binding draws on two separate Metal slots, one for the texture and one
            // for the sampler, each with its own index. For the other image kinds the sampler
            // stays null, and the test below does not ask for one.
            SamplerVk* s = combined && slots && e.metalSamplerIndex < kSamplerSlots
                               ? slots->samplers[e.metalSamplerIndex]
                               : nullptr;
            VkImageView v = t ? (e.kind == DescriptorKind::StorageImage ? t->storageView : t->sampledView)
                              : VK_NULL_HANDLE;
            if (!v || (combined && !s)) {
                reportSkip(cb, layout,
                           "Marrow: %s skipped: no usable texture%s at index %u for binding (%u, %u)", work,
                           combined ? "/sampler" : "", e.metalIndex, e.set, e.binding);
                return false;
            }
            ii[i] = {s ? s->sampler : VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_GENERAL};
            wr.pImageInfo = &ii[i];
            break;
        }
        }
    }
    VkCommandBuffer cmd = cb->ctx->cmd;
    uint32_t count = uint32_t(n);
    // Push descriptors are recorded straight into the command buffer as set 0, so no pool or set
    // is involved and the dstSet fields are ignored.
    if (layout.push) {
        d->pushDescriptorSet(cmd, bindPoint, layout.layout, 0, count, w);
        return true;
    }
    VkDescriptorSet sets[16] = {};
    // New sets are allocated on every call instead of updating the previous ones, because earlier
    // draws in this command buffer still refer to those, and changing a set after it was bound
    // would invalidate the recorded commands.
    for (size_t s = 0; s < layout.setLayouts.size(); ++s) {
        sets[s] = cb->allocateSet(layout.setLayouts[s]);
        if (!sets[s]) {
            reportSkip(cb, layout, "Marrow: %s skipped: descriptor set %zu could not be allocated", work, s);
            return false;
        }
    }
    // The target sets are known only now, after every allocation has succeeded. Entry i and write
    // i describe the same binding, so the set number can be looked up by position.
    for (size_t i = 0; i < n; ++i)
        w[i].dstSet = sets[layout.entries[i].set];
    vkUpdateDescriptorSets(d->dev, count, w, 0, nullptr);
    vkCmdBindDescriptorSets(cmd, bindPoint, layout.layout, 0, uint32_t(layout.setLayouts.size()), sets, 0,
                            nullptr);
    return true;
}

namespace {

// Each setter reports whether any slot changed, so unchanged rebinds cost no descriptor writes.
template <class T>
bool setSlots(CommandBufferVk* cb, T** dst, uint32_t capacity, T* const* src, Range range) {
    // A null src clears the slots in the range. If the range runs past the capacity, the slots
    // before the limit are still stored and reported as changed: with 31 slots, location 30 and
    // length 4 set slot 30, then index 31 is logged and the loop stops.
    bool changed = false;
    for (uint32_t i = 0; i < range.length; ++i) {
        uint32_t idx = range.location + i;
        if (idx >= capacity) {
            nsLog(mwCommon::Logger::Error, "Marrow: binding index %u is beyond the %u slots", idx, capacity);
            break;
        }
        T* v = src ? src[i] : nullptr;
        if (dst[idx] == v)
            continue;
        dst[idx] = v;
        cb->hold(v);
        changed = true;
    }
    return changed;
}

// Buffer counterpart of setSlots that compares the offset as well as the pointer, so moving the
// same buffer to a new offset counts as a change. Null buffers clear the slots and null offsets
// mean offset 0.
bool setBufferSlots(CommandBufferVk* cb, StageSlots& s, Buffer* const* buffers, const uint64_t* offsets,
                    Range range) {
    bool changed = false;
    for (uint32_t i = 0; i < range.length; ++i) {
        uint32_t idx = range.location + i;
        if (idx >= kBufferSlots) {
            nsLog(mwCommon::Logger::Error, "Marrow: buffer index %u is beyond the %u slots", idx,
                  kBufferSlots);
            break;
        }
        auto* b = static_cast<BufferVk*>(buffers ? buffers[i] : nullptr);
        uint64_t off = offsets ? offsets[i] : 0;
        if (s.buffers[idx] == b && s.offsets[idx] == off)
            continue;
        s.buffers[idx] = b;
        s.offsets[idx] = off;
        cb->hold(b);
        changed = true;
    }
    return changed;
}

// Converts the clear colour to the member of the Vulkan union that matches the format: unsigned,
// signed or float. Integer formats take the value as a number and not as a fraction of the range,
// so 2.5 becomes 3, as llround rounds halves away from zero.
VkClearColorValue clearValue(PixelFormat f, ClearColor c) {
    VkClearColorValue v{};
    const FormatInfo& fi = formatInfo(f);
    double comps[4] = {c.red, c.green, c.blue, c.alpha};
    for (int i = 0; i < 4; ++i) {
        // The limits are tested on the double before the conversion, because converting a negative
        // or too large value to uint32_t would not give the nearest limit. So -4 becomes 0 and
        // 5000000000 becomes 0xFFFFFFFF.
        if (fi.kind == FormatInfo::Uint)
            v.uint32[i] = comps[i] <= 0              ? 0u
                          : comps[i] >= 4294967295.0 ? 0xFFFFFFFFu
                                                     : uint32_t(std::llround(comps[i]));
        else if (fi.kind == FormatInfo::Sint)
            v.int32[i] = int32_t(std::clamp(std::llround(comps[i]), -2147483648ll, 2147483647ll));
        else
            v.float32[i] = float(comps[i]);
    }
    return v;
}

VkImageSubresourceLayers layers(TextureVk* t, uint32_t level, uint32_t slice, uint32_t count = 1) {
    // A 3D image has a single array layer in Vulkan, and its depth planes are chosen by the z
    // offset of the copy. A slice other than 0 would therefore be invalid here.
    if (t->desc.textureType == TextureType::Type3D)
        slice = 0;
    return {t->aspect, level, slice, count};
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Blit

BlitCommandEncoder* CommandBuffer::blitCommandEncoder() {
    // The encoder is a member of the command buffer, not a new object, so the caller does not own
    // the pointer, and each later blit encoder on this buffer has the same address.
    auto* self = static_cast<CommandBufferVk*>(this);
    return self->beginEncoder(&self->blit) ? &self->blit : nullptr;
}

void BlitCommandEncoder::copyFromBuffer(Buffer* src, uint64_t srcOffset, Buffer* dst, uint64_t dstOffset,
                                        uint64_t size) {
    auto* e = static_cast<BlitEncoderVk*>(this);
    auto* s = static_cast<BufferVk*>(src);
    auto* d = static_cast<BufferVk*>(dst);
    // A zero size returns quietly because Vulkan does not allow an empty copy region.
    if (!s || !d || size == 0)
        return;
    if (srcOffset + size > s->size || dstOffset + size > d->size) {
        nsLog(mwCommon::Logger::Error, "Marrow: buffer copy of %llu bytes out of range",
              (unsigned long long)size);
        return;
    }
    e->cb->hold(s);
    e->cb->hold(d);
    VkBufferCopy r{srcOffset, dstOffset, size};
    vkCmdCopyBuffer(e->cb->ctx->cmd, s->buffer, d->buffer, 1, &r);
    // Barriers follow each copy so that the next command in this encoder sees its result. Metal
    // orders the commands of a blit encoder by itself, while Vulkan copies may overlap without
    // this.
    fullBarrier(e->cb->ctx->cmd);
}

void BlitCommandEncoder::copyFromBuffer(Buffer* src, uint64_t srcOffset, uint64_t sourceBytesPerRow,
                                        uint64_t sourceBytesPerImage, Size sourceSize, Texture* dst,
                                        uint32_t destinationSlice, uint32_t destinationLevel,
                                        Origin destinationOrigin) {
    auto* e = static_cast<BlitEncoderVk*>(this);
    auto* s = static_cast<BufferVk*>(src);
    auto* t = static_cast<TextureVk*>(dst);
    if (!s || !t)
        return;
    const FormatInfo& fi = formatInfo(t->desc.pixelFormat);
    uint32_t bd = fi.blockDim;
    VkBufferImageCopy r{};
    r.bufferOffset = srcOffset;
    // Vulkan wants the row length in texels, while Metal gives bytes. With blocks of 4 by 4 texels
    // and 8 bytes, 512 bytes per row are 64 blocks, or 256 texels. The max keeps a format with a
    // block size of 0 from dividing by zero.
    uint64_t blocksPerRow = sourceBytesPerRow / std::max(1u, fi.blockBytes);
    // The image pitch is turned into block rows and then into texel rows: 8192 bytes per image at
    // 512 bytes per row are 16 block rows, which become 64 texel rows when blocks are 4 texels
    // high.
    uint64_t rows = sourceBytesPerRow ? sourceBytesPerImage / sourceBytesPerRow : 0;
    r.bufferRowLength = uint32_t(blocksPerRow * bd);
    r.bufferImageHeight = uint32_t(rows * fi.blockHeight());
    r.imageSubresource = layers(t, destinationLevel, destinationSlice);
    r.imageOffset = {int32_t(destinationOrigin.x), int32_t(destinationOrigin.y),
                     int32_t(destinationOrigin.z)};
    // Zero dimensions are raised to 1, since Vulkan needs every extent to be at least 1; a 2D copy
    // may thus leave the depth at 0.
    r.imageExtent = {std::max(1u, sourceSize.width), std::max(1u, sourceSize.height),
                     std::max(1u, sourceSize.depth)};
    uint64_t need = srcOffset + sourceBytesPerImage * r.imageExtent.depth;
    // Because the width is at least 1, a sourceBytesPerRow of 0 always fails the second test. This
    // matters because Vulkan would read a row length of 0 as tightly packed rows.
    if (need > s->size || blocksPerRow * bd < r.imageExtent.width) {
        nsLog(mwCommon::Logger::Error,
              "Marrow: buffer-to-texture copy reads past the buffer or rows are too short");
        return;
    }
    e->cb->hold(s);
    e->cb->hold(t);
    vkCmdCopyBufferToImage(e->cb->ctx->cmd, s->buffer, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    fullBarrier(e->cb->ctx->cmd);
}

// Copies one region between two textures. Both images are used in the general layout, as
// everywhere in these encoders, so no layout transitions are needed around the copy.
void BlitCommandEncoder::copyFromTexture(Texture* src, uint32_t sourceSlice, uint32_t sourceLevel,
                                         Origin sourceOrigin, Size sourceSize, Texture* dst,
                                         uint32_t destinationSlice, uint32_t destinationLevel,
                                         Origin destinationOrigin) {
    auto* e = static_cast<BlitEncoderVk*>(this);
    auto* s = static_cast<TextureVk*>(src);
    auto* d = static_cast<TextureVk*>(dst);
    if (!s || !d)
        return;
    e->cb->hold(s);
    e->cb->hold(d);
    VkImageCopy r{};
    r.srcSubresource = layers(s, sourceLevel, sourceSlice);
    r.srcOffset = {int32_t(sourceOrigin.x), int32_t(sourceOrigin.y), int32_t(sourceOrigin.z)};
    r.dstSubresource = layers(d, destinationLevel, destinationSlice);
    r.dstOffset = {int32_t(destinationOrigin.x), int32_t(destinationOrigin.y), int32_t(destinationOrigin.z)};
    r.extent = {std::max(1u, sourceSize.width), std::max(1u, sourceSize.height),
                std::max(1u, sourceSize.depth)};
    vkCmdCopyImage(e->cb->ctx->cmd, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                   &r);
    fullBarrier(e->cb->ctx->cmd);
}

// Copies whole textures, from the first mip level and layer onward, for as many levels and layers
// as both have. A source with 9 levels and a destination with 5 gives 5 regions, recorded in one
// call.
void BlitCommandEncoder::copyFromTexture(Texture* src, Texture* dst) {
    auto* s = static_cast<TextureVk*>(src);
    auto* d = static_cast<TextureVk*>(dst);
    if (!s || !d)
        return;
    uint32_t levels = std::min(s->mipmapLevelCount(), d->mipmapLevelCount());
    auto* e = static_cast<BlitEncoderVk*>(this);
    e->cb->hold(s);
    e->cb->hold(d);
    std::vector<VkImageCopy> regions;
    for (uint32_t l = 0; l < levels; ++l) {
        VkImageCopy r{};
        r.srcSubresource = {s->aspect, l, 0, std::min(s->layers, d->layers)};
        r.dstSubresource = {d->aspect, l, 0, std::min(s->layers, d->layers)};
        // Each level halves the size and stops at 1: a 256 by 4 texture has a level 3 of 32 by 1.
        // Depth shrinks only for 3D textures; for the others the slices are covered by the layer
        // count instead.
        r.extent = {std::max(1u, s->width() >> l), std::max(1u, s->height() >> l),
                    s->desc.textureType == TextureType::Type3D ? std::max(1u, s->depth() >> l) : 1u};
        regions.push_back(r);
    }
    vkCmdCopyImage(e->cb->ctx->cmd, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL,
                   uint32_t(regions.size()), regions.data());
    fullBarrier(e->cb->ctx->cmd);
}

void BlitCommandEncoder::copyFromTexture(Texture* src, uint32_t sourceSlice, uint32_t sourceLevel,
                                         Origin sourceOrigin, Size sourceSize, Buffer* dst,
                                         uint64_t destinationOffset, uint64_t destinationBytesPerRow,
                                         uint64_t destinationBytesPerImage) {
    auto* e = static_cast<BlitEncoderVk*>(this);
    auto* t = static_cast<TextureVk*>(src);
    auto* b = static_cast<BufferVk*>(dst);
    if (!t || !b)
        return;
    const FormatInfo& fi = formatInfo(t->desc.pixelFormat);
    VkBufferImageCopy r{};
    r.bufferOffset = destinationOffset;
    uint64_t rows = destinationBytesPerRow ? destinationBytesPerImage / destinationBytesPerRow : 0;
    // Same conversion from bytes to texels as in the upload direction: whole blocks per row first,
    // then times the block width.
    r.bufferRowLength = uint32_t(destinationBytesPerRow / std::max(1u, fi.blockBytes) * fi.blockDim);
    r.bufferImageHeight = uint32_t(rows * fi.blockHeight());
    r.imageSubresource = layers(t, sourceLevel, sourceSlice);
    r.imageOffset = {int32_t(sourceOrigin.x), int32_t(sourceOrigin.y), int32_t(sourceOrigin.z)};
    r.imageExtent = {std::max(1u, sourceSize.width), std::max(1u, sourceSize.height),
                     std::max(1u, sourceSize.depth)};
    if (destinationOffset + destinationBytesPerImage * r.imageExtent.depth > b->size) {
        nsLog(mwCommon::Logger::Error, "Marrow: texture-to-buffer copy writes past the buffer");
        return;
    }
    e->cb->hold(t);
    e->cb->hold(b);
    vkCmdCopyImageToBuffer(e->cb->ctx->cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, b->buffer, 1, &r);
    fullBarrier(e->cb->ctx->cmd);
}

void BlitCommandEncoder::waitForFence(Fence* fence) {
    // Waiting records no Vulkan command. The full barrier at the start of each encoder already
    // orders it after earlier work, so the fence is only handed to the command buffer's hold.
    static_cast<BlitEncoderVk*>(this)->cb->hold(fence);
}
void BlitCommandEncoder::updateFence(Fence* fence) {
    // Updating a fence only raises its counter, at the moment of encoding and not when the GPU
    // gets there.
    if (fence)
        static_cast<FenceVk*>(fence)->updates.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------------
// Render

RenderCommandEncoder* CommandBuffer::renderCommandEncoder(const RenderPassDescriptor& desc) {
    // Checks all attachments before it opens the encoder, so a refused pass returns null with no
    // encoder left open and no rendering started. The render area is the smallest attachment size,
    // and the state kept from an earlier pass is reset at the end.
    auto* self = static_cast<CommandBufferVk*>(this);
    RenderEncoderVk& e = self->render;
    VkRenderingAttachmentInfo colors[kMaxColorAttachments]{};
    uint32_t colorCount = 0;
    uint32_t w = UINT32_MAX, h = UINT32_MAX;
    // The count is the highest used index plus one, because shader outputs are matched by
    // position. With textures at 0 and 2 the count is 3, and attachment 1 keeps a null view, which
    // Vulkan treats as unused.
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i)
        if (desc.colorAttachments[i].texture)
            colorCount = i + 1;
    for (uint32_t i = 0; i < colorCount; ++i) {
        const RenderPassColorAttachmentDescriptor& c = desc.colorAttachments[i];
        VkRenderingAttachmentInfo& a = colors[i];
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        a.imageView = VK_NULL_HANDLE;
        if (!c.texture)
            continue;
        auto* t = static_cast<TextureVk*>(c.texture.get());
        if (!(t->desc.usage & TextureUsageRenderTarget) || formatInfo(t->desc.pixelFormat).depth) {
            nsLog(mwCommon::Logger::Error, "Marrow: colour attachment %u is not a colour render target", i);
            return nullptr;
        }
        a.imageView = t->attachmentView(c.level, c.slice);
        a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        a.loadOp = c.loadAction == LoadAction::Clear  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                   : c.loadAction == LoadAction::Load ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                      : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.storeOp = c.storeAction == StoreAction::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                                        : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.clearValue.color = clearValue(t->desc.pixelFormat, c.clearColor);
        // The area must fit inside every attachment at its chosen level. Level 1 of a 512-wide
        // texture is 256 wide, so together with a 300-wide attachment the pass is 256 wide.
        w = std::min(w, std::max(1u, t->width() >> c.level));
        h = std::min(h, std::max(1u, t->height() >> c.level));
        self->hold(t);
    }
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    bool hasDepth = false;
    if (desc.depthAttachment.texture) {
        auto* t = static_cast<TextureVk*>(desc.depthAttachment.texture.get());
        if (!(t->desc.usage & TextureUsageRenderTarget) || !formatInfo(t->desc.pixelFormat).depth) {
            nsLog(mwCommon::Logger::Error, "Marrow: depth attachment is not a depth render target");
            return nullptr;
        }
        const RenderPassDepthAttachmentDescriptor& c = desc.depthAttachment;
        depth.imageView = t->attachmentView(c.level, c.slice);
        depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        depth.loadOp = c.loadAction == LoadAction::Clear  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                       : c.loadAction == LoadAction::Load ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                          : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        depth.storeOp = c.storeAction == StoreAction::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                                            : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth.clearValue.depthStencil = {float(c.clearDepth), 0};
        w = std::min(w, std::max(1u, t->width() >> c.level));
        h = std::min(h, std::max(1u, t->height() >> c.level));
        hasDepth = true;
        self->hold(t);
    }
    // The width still has its starting value only if no colour or depth attachment was seen, and
    // then there is no size to render with.
    if (w == UINT32_MAX) {
        nsLog(mwCommon::Logger::Error, "Marrow: render pass without attachments");
        return nullptr;
    }
    // This has to come before vkCmdBeginRendering, because it records a full barrier, which must
    // stay outside the rendering scope.
    if (!self->beginEncoder(&e))
        return nullptr;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = colorCount;
    ri.pColorAttachments = colors;
    ri.pDepthAttachment = hasDepth ? &depth : nullptr;
    VkCommandBuffer cmd = self->ctx->cmd;
    vkCmdBeginRendering(cmd, &ri);

    // The encoder object is reused by every pass on this command buffer, so bindings from the last
    // pass must go. The cached values get settings that no real draw can match, such as the
    // topology's MAX_ENUM and a restart of -1, which makes the first flush record them all.
    e.pipeline = nullptr;
    e.boundPipeline = VK_NULL_HANDLE;
    e.fillMode = TriangleFillMode::Fill;
    e.stages[0] = StageSlots{};
    e.stages[1] = StageSlots{};
    e.descriptorsDirty = true;
    e.vertexDirty = 0xFFFFFFFF;
    // Kept for setScissorRects, which clips its rectangle to this area.
    e.width = w;
    e.height = h;
    e.topology = VK_PRIMITIVE_TOPOLOGY_MAX_ENUM;
    e.restart = -1;
    e.indexBuffer = VK_NULL_HANDLE;
    // Metal's encoder defaults.
    Viewport vp{0, 0, double(w), double(h), 0, 1};
    e.setViewports(&vp, 1);
    VkRect2D sc{{0, 0}, {w, h}};
    vkCmdSetScissor(cmd, 0, 1, &sc);
    float bc[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cmd, bc);
    vkCmdSetDepthBias(cmd, 0, 0, 0);
    vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cmd, VK_FRONT_FACE_CLOCKWISE);
    // A null state selects the default descriptor. These states are dynamic in Vulkan and have to
    // be recorded before the first draw, even if the application never sets them.
    e.setDepthStencilState(nullptr);
    return &e;
}

void RenderCommandEncoder::setRenderPipelineState(RenderPipelineState* state) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    auto* p = static_cast<RenderPipelineVk*>(state);
    if (p == e->pipeline)
        return;
    e->cb->hold(p);
    // Descriptors stay valid across pipelines that share a pipeline layout, so they are written
    // again only if the layout changes or one of the two pipelines is null.
    if (!e->pipeline || !p || e->pipeline->layout.layout != p->layout.layout)
        e->descriptorsDirty = true;
    e->pipeline = p;
    // Set even when the layout is the same, because the new pipeline may read different buffer
    // indices or assign them to bindings in another order.
    e->vertexDirty = 0xFFFFFFFF;
}

void RenderCommandEncoder::setDepthStencilState(DepthStencilState* state) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    VkCommandBuffer cmd = e->cb->ctx->cmd;
    DepthStencilDescriptor def;
    const DepthStencilDescriptor& d = state ? static_cast<DepthStencilVk*>(state)->desc : def;
    // Vulkan writes no depth while the depth test is disabled. A state that compares with Always
    // but writes depth therefore still needs the test on; only Always without writes can turn it
    // off.
    bool test = d.depthCompareFunction != CompareFunction::Always || d.depthWriteEnabled;
    vkCmdSetDepthTestEnable(cmd, test);
    vkCmdSetDepthWriteEnable(cmd, d.depthWriteEnabled);
    // The cast relies on CompareFunction being numbered like VkCompareOp, and the mask keeps the
    // value among its eight operators. The stencil operations below are converted in the same way.
    vkCmdSetDepthCompareOp(cmd, VkCompareOp(uint32_t(d.depthCompareFunction) & 7));
    vkCmdSetStencilTestEnable(cmd, d.stencilEnabled);
    const StencilDescriptor* faces[2] = {&d.frontFaceStencil, &d.backFaceStencil};
    VkStencilFaceFlags flags[2] = {VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_FACE_BACK_BIT};
    for (int i = 0; i < 2; ++i) {
        const StencilDescriptor& s = *faces[i];
        // Vulkan takes the pass operation before the depth-fail operation, so the order here is
        // fail, pass, depth fail, compare.
        vkCmdSetStencilOp(cmd, flags[i], VkStencilOp(uint32_t(s.stencilFailureOperation) & 7),
                          VkStencilOp(uint32_t(s.depthStencilPassOperation) & 7),
                          VkStencilOp(uint32_t(s.depthFailureOperation) & 7),
                          VkCompareOp(uint32_t(s.stencilCompareFunction) & 7));
        vkCmdSetStencilCompareMask(cmd, flags[i], s.readMask);
        vkCmdSetStencilWriteMask(cmd, flags[i], s.writeMask);
    }
}

void RenderCommandEncoder::setTriangleFillMode(TriangleFillMode mode) {
    // Records nothing by itself: the fill mode selects the pipeline variant, which flush fetches
    // and binds at the next draw.
    static_cast<RenderEncoderVk*>(this)->fillMode = mode;
}

void RenderCommandEncoder::setFrontFacingWinding(Winding winding) {
    // The flipped viewport keeps the on-screen winding, so the enums map one to one.
    auto* e = static_cast<RenderEncoderVk*>(this);
    vkCmdSetFrontFace(e->cb->ctx->cmd, winding == Winding::CounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                            : VK_FRONT_FACE_CLOCKWISE);
}

void RenderCommandEncoder::setCullMode(CullMode mode) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    vkCmdSetCullMode(e->cb->ctx->cmd, mode == CullMode::Back    ? VK_CULL_MODE_BACK_BIT
                                      : mode == CullMode::Front ? VK_CULL_MODE_FRONT_BIT
                                                                : VK_CULL_MODE_NONE);
}

// Only the first viewport is used. The depth range is clamped to 0 to 1, the limits core Vulkan
// sets for it.
void RenderCommandEncoder::setViewports(const Viewport* viewports, uint32_t count) {
    if (!viewports || count == 0)
        return;
    auto* e = static_cast<RenderEncoderVk*>(this);
    const Viewport& v = viewports[0];
    // Negative height: NDC +y points up the framebuffer, as on Metal.
    VkViewport vp{
        float(v.originX), float(v.originY + v.height),          float(v.width),
        float(-v.height), float(std::clamp(v.znear, 0.0, 1.0)), float(std::clamp(v.zfar, 0.0, 1.0))};
    vkCmdSetViewport(e->cb->ctx->cmd, 0, 1, &vp);
}

void RenderCommandEncoder::setScissorRects(const ScissorRect* rects, uint32_t count) {
    if (!rects || count == 0)
        return;
    auto* e = static_cast<RenderEncoderVk*>(this);
    const ScissorRect& r = rects[0];
    // Clips the first rectangle to the render area. In a 100-wide pass, x 80 with width 50 gives
    // 80 to 100, an extent of 20. With x 150 both edges land on 100 and the extent is 0, so
    // nothing is drawn. Using x0 as the lower bound of x1 keeps the extent from going negative.
    int64_t x0 = std::clamp<int64_t>(r.x, 0, e->width), y0 = std::clamp<int64_t>(r.y, 0, e->height);
    int64_t x1 = std::clamp<int64_t>(r.x + int64_t(r.width), x0, e->width);
    int64_t y1 = std::clamp<int64_t>(r.y + int64_t(r.height), y0, e->height);
    VkRect2D sc{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
    vkCmdSetScissor(e->cb->ctx->cmd, 0, 1, &sc);
}

void RenderCommandEncoder::setBlendColor(float red, float green, float blue, float alpha) {
    float c[4] = {red, green, blue, alpha};
    vkCmdSetBlendConstants(static_cast<RenderEncoderVk*>(this)->cb->ctx->cmd, c);
}

void RenderCommandEncoder::setDepthBias(float depthBias, float slopeScale, float clamp) {
    VkCommandBuffer cmd = static_cast<RenderEncoderVk*>(this)->cb->ctx->cmd;
    // A clamp alone does not turn the bias on, since without a constant or slope term there is
    // nothing to limit. In the call below Vulkan expects the clamp before the slope, the reverse
    // of the parameter order here.
    vkCmdSetDepthBiasEnable(cmd, depthBias != 0 || slopeScale != 0);
    vkCmdSetDepthBias(cmd, depthBias, clamp, slopeScale);
}

void RenderCommandEncoder::setStencilReferenceValues(uint32_t front, uint32_t back) {
    VkCommandBuffer cmd = static_cast<RenderEncoderVk*>(this)->cb->ctx->cmd;
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_BIT, front);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_BACK_BIT, back);
}

void RenderCommandEncoder::setVertexBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    // Vertex-stage buffers can serve both as shader bindings and as vertex input, so a change
    // marks both for the next flush. The fragment setter marks only the descriptors.
    if (setBufferSlots(e->cb, e->stages[0], buffers, offsets, range)) {
        e->descriptorsDirty = true;
        e->vertexDirty = 0xFFFFFFFF;
    }
}
void RenderCommandEncoder::setVertexTextures(Texture* const* textures, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    if (setSlots(e->cb, e->stages[0].textures, kTextureSlots, reinterpret_cast<TextureVk* const*>(textures),
                 range))
        e->descriptorsDirty = true;
}
void RenderCommandEncoder::setVertexSamplerStates(SamplerState* const* samplers, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    if (setSlots(e->cb, e->stages[0].samplers, kSamplerSlots, reinterpret_cast<SamplerVk* const*>(samplers),
                 range))
        e->descriptorsDirty = true;
}
void RenderCommandEncoder::setFragmentBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    if (setBufferSlots(e->cb, e->stages[1], buffers, offsets, range))
        e->descriptorsDirty = true;
}
void RenderCommandEncoder::setFragmentTextures(Texture* const* textures, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    if (setSlots(e->cb, e->stages[1].textures, kTextureSlots, reinterpret_cast<TextureVk* const*>(textures),
                 range))
        e->descriptorsDirty = true;
}
void RenderCommandEncoder::setFragmentSamplerStates(SamplerState* const* samplers, Range range) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    if (setSlots(e->cb, e->stages[1].samplers, kSamplerSlots, reinterpret_cast<SamplerVk* const*>(samplers),
                 range))
        e->descriptorsDirty = true;
}

// Brings the Vulkan state up to date before a draw and records only what changed. It needs a
// non-null pipeline, which the draw call checks first. On false the draw must be dropped; dirty
// flags not yet cleared stay set, so the next draw tries again.
bool RenderEncoderVk::flush(PrimitiveType type) {
    VkCommandBuffer cmd = cb->ctx->cmd;
    // A vertex buffer the pipeline reads that is not bound leaves the draw's inputs undefined.
    for (uint32_t idx : pipeline->vertexBufferIndices) {
        if (!stages[0].buffers[idx]) {
            reportSkip(cb, pipeline->layout, "Marrow: draw skipped: no vertex buffer at index %u", idx);
            return false;
        }
        if (stages[0].offsets[idx] >= stages[0].buffers[idx]->size) {
            reportSkip(cb, pipeline->layout,
                       "Marrow: draw skipped: offset %llu is outside the %llu-byte vertex buffer at index %u",
                       (unsigned long long)stages[0].offsets[idx],
                       (unsigned long long)stages[0].buffers[idx]->size, idx);
            return false;
        }
    }
    // The fill mode is part of the variant, so changing it between draws shows up here as a
    // different handle and causes a new bind.
    VkPipeline p = pipeline->pipeline(fillMode);
    if (p != boundPipeline) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        boundPipeline = p;
    }
    VkPrimitiveTopology topo;
    switch (type) {
    case PrimitiveType::Line:
        topo = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
        break;
    case PrimitiveType::LineStrip:
        topo = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
        break;
    case PrimitiveType::Triangle:
        topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        break;
    case PrimitiveType::TriangleStrip:
        topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        break;
    default:
        topo = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        break;
    }
    if (topo != topology) {
        vkCmdSetPrimitiveTopology(cmd, topo);
        topology = topo;
        // Strips restart at the all-ones index, as Metal always does.
        int r = topo == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || topo == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        if (r != restart) {
            vkCmdSetPrimitiveRestartEnable(cmd, VkBool32(r));
            restart = r;
        }
    }
    if (descriptorsDirty) {
        // The third entry is the compute stage, which has no slots in a render pass.
        const StageSlots* slots[3] = {&stages[0], &stages[1], nullptr};
        if (!writeDescriptors(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->layout, slots, "draw"))
            return false;
        descriptorsDirty = false;
    }
    // The mask is used as a single flag: any set bit binds all the vertex buffers again. A
    // pipeline without vertex buffers leaves it set for the next one that has them.
    if (vertexDirty && !pipeline->vertexBufferIndices.empty()) {
        VkBuffer bufs[kMaxBufferIndex];
        VkDeviceSize offs[kMaxBufferIndex];
        uint32_t n = uint32_t(pipeline->vertexBufferIndices.size());
        for (uint32_t i = 0; i < n; ++i) {
            // The Vulkan binding number is the position in this list, not the Metal index. With
            // indices 0 and 3, the buffer in slot 3 goes to binding 1.
            uint32_t idx = pipeline->vertexBufferIndices[i];
            bufs[i] = stages[0].buffers[idx]->buffer;
            offs[i] = stages[0].offsets[idx];
        }
        vkCmdBindVertexBuffers(cmd, 0, n, bufs, offs);
        vertexDirty = 0;
    }
    return true;
}

void RenderCommandEncoder::drawIndexedPrimitives(PrimitiveType type, uint32_t indexCount, IndexType indexType,
                                                 Buffer* indexBuffer, uint64_t indexBufferOffset,
                                                 uint32_t instanceCount, int32_t baseVertex,
                                                 uint32_t baseInstance) {
    auto* e = static_cast<RenderEncoderVk*>(this);
    auto* ib = static_cast<BufferVk*>(indexBuffer);
    // Without a pipeline there is no layout to remember that a message was given, so this case
    // counts and logs directly instead of going through reportSkip.
    if (!e->pipeline || !ib) {
        g_skippedWork.fetch_add(1);
        nsLog(mwCommon::Logger::Error, "Marrow: draw skipped: %s",
              e->pipeline ? "no index buffer" : "no pipeline state");
        return;
    }
    if (!e->flush(type))
        return;
    e->cb->hold(ib);
    VkCommandBuffer cmd = e->cb->ctx->cmd;
    uint32_t indexSize = indexType == IndexType::UInt16 ? 2 : 4;
    // The index buffer is bound at offset 0 and again only when the buffer or the index type
    // changes, so meshes sharing one buffer need a single bind. The null handle set at the start
    // of the pass forces the first one.
    if (ib->buffer != e->indexBuffer || indexType != e->indexType) {
        vkCmdBindIndexBuffer(cmd, ib->buffer, 0,
                             indexType == IndexType::UInt16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        e->indexBuffer = ib->buffer;
        e->indexType = indexType;
    }
    // The byte offset is passed as a first index instead: offset 12 is index 6 with 16-bit indices
    // and index 3 with 32-bit ones.
    vkCmdDrawIndexed(cmd, indexCount, instanceCount, uint32_t(indexBufferOffset / indexSize), baseVertex,
                     baseInstance);
}

void RenderCommandEncoder::waitForFence(Fence* fence, uint32_t) {
    static_cast<RenderEncoderVk*>(this)->cb->hold(fence);
}
void RenderCommandEncoder::updateFence(Fence* fence, uint32_t) {
    if (fence)
        static_cast<FenceVk*>(fence)->updates.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------------
// Compute

ComputeCommandEncoder* CommandBuffer::computeCommandEncoder(DispatchType type) {
    // Starts with no pipeline and empty slots, because the compute encoder object is reused within
    // the command buffer. Clearing dispatched means the first dispatch adds no barrier of its own,
    // as beginEncoder has just recorded one.
    auto* self = static_cast<CommandBufferVk*>(this);
    ComputeEncoderVk& e = self->compute;
    if (!self->beginEncoder(&e))
        return nullptr;
    e.type = type;
    e.pipeline = nullptr;
    e.slots = StageSlots{};
    e.dispatched = false;
    return &e;
}

DispatchType ComputeCommandEncoder::dispatchType() const {
    return static_cast<const ComputeEncoderVk*>(this)->type;
}

void ComputeCommandEncoder::setComputePipelineState(ComputePipelineState* state) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    e->pipeline = static_cast<ComputePipelineVk*>(state);
    e->cb->hold(state);
}
void ComputeCommandEncoder::setBuffers(Buffer* const* buffers, const uint64_t* offsets, Range range) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    // The result is not used: compute keeps no dirty flag, and dispatchThreadgroups writes its
    // descriptors on every call.
    setBufferSlots(e->cb, e->slots, buffers, offsets, range);
}
void ComputeCommandEncoder::setTextures(Texture* const* textures, Range range) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    setSlots(e->cb, e->slots.textures, kTextureSlots, reinterpret_cast<TextureVk* const*>(textures), range);
}
void ComputeCommandEncoder::setSamplerStates(SamplerState* const* samplers, Range range) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    setSlots(e->cb, e->slots.samplers, kSamplerSlots, reinterpret_cast<SamplerVk* const*>(samplers), range);
}

// Checks the request, picks the pipeline variant for the threadgroup size, then binds and
// dispatches. Metal gives the threadgroup size with each dispatch, while in Vulkan it is fixed in
// the pipeline, hence one variant per size.
void ComputeCommandEncoder::dispatchThreadgroups(Size groups, Size threads) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    if (!e->pipeline) {
        g_skippedWork.fetch_add(1);
        nsLog(mwCommon::Logger::Error, "Marrow: dispatch skipped: no pipeline state");
        return;
    }
    const DeviceLimits& l = e->cb->device->lim;
    Size t{std::max(1u, threads.width), std::max(1u, threads.height), std::max(1u, threads.depth)};
    // The product is taken in 64 bits because three 32-bit sizes can overflow. The total needs its
    // own test: with limits of 1024 per axis and 1024 in all, 64 by 64 by 1 passes each axis but
    // has 4096 invocations.
    if (t.width > l.maxThreadsPerThreadgroup.width || t.height > l.maxThreadsPerThreadgroup.height ||
        t.depth > l.maxThreadsPerThreadgroup.depth ||
        uint64_t(t.width) * t.height * t.depth > l.maxThreadgroupInvocations) {
        g_skippedWork.fetch_add(1);
        nsLog(mwCommon::Logger::Error,
              "Marrow: dispatch skipped: %ux%ux%u threads per threadgroup exceed the device", t.width,
              t.height, t.depth);
        return;
    }
    // An empty grid is valid and does nothing, so it is not counted as skipped. The test follows
    // the pipeline and size checks, so those errors are still reported for an empty grid.
    if (groups.width == 0 || groups.height == 0 || groups.depth == 0)
        return;
    VkPipeline p = e->pipeline->variant(t);
    if (!p) { // the failure was logged
        g_skippedWork.fetch_add(1);
        return;
    }
    VkCommandBuffer cmd = e->cb->ctx->cmd;
    // A serial encoder promises that each dispatch sees the results of the one before it.
    // Concurrent encoders get no barrier between dispatches here.
    if (e->dispatched && e->type == DispatchType::Serial)
        fullBarrier(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    const StageSlots* slots[3] = {nullptr, nullptr, &e->slots};
    if (!writeDescriptors(e->cb, VK_PIPELINE_BIND_POINT_COMPUTE, e->pipeline->layout, slots, "dispatch"))
        return;
    vkCmdDispatch(cmd, groups.width, groups.height, groups.depth);
    // Set only after a dispatch has really been recorded, so skipped ones do not cause barriers
    // later.
    e->dispatched = true;
}

void ComputeCommandEncoder::clearTexture(Texture* texture, Range levels, Range slices, ClearColor color) {
    auto* e = static_cast<ComputeEncoderVk*>(this);
    auto* t = static_cast<TextureVk*>(texture);
    if (!t || t->aspect != VK_IMAGE_ASPECT_COLOR_BIT)
        return;
    uint32_t lv =
        std::min(levels.length, t->mipmapLevelCount() - std::min(levels.location, t->mipmapLevelCount()));
    uint32_t ly = std::min(slices.length, t->layers - std::min(slices.location, t->layers));
    if (!lv || !ly)
        return;
    e->cb->hold(t);
    VkCommandBuffer cmd = e->cb->ctx->cmd;
    // Earlier dispatches may still be using the texture, so the clear waits for them even in a
    // concurrent encoder.
    if (e->dispatched)
        fullBarrier(cmd);
    VkClearColorValue v = clearValue(t->desc.pixelFormat, color);
    VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, levels.location, lv, slices.location, ly};
    // A 3D image has one array layer, and clearing it covers all the depth planes of the level, so
    // the slice range is replaced.
    if (t->desc.textureType == TextureType::Type3D)
        r.baseArrayLayer = 0, r.layerCount = 1;
    vkCmdClearColorImage(cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
    // Recorded at once, because the next dispatch adds a barrier only after an earlier dispatch,
    // and a clear does not set that flag.
    fullBarrier(cmd);
}

void ComputeCommandEncoder::waitForFence(Fence* fence) {
    static_cast<ComputeEncoderVk*>(this)->cb->hold(fence);
}
void ComputeCommandEncoder::updateFence(Fence* fence) {
    if (fence)
        static_cast<FenceVk*>(fence)->updates.fetch_add(1);
}

} // namespace mtl
