// Pipeline warm-up. Some drivers (lavapipe among them) compile shaders at the first draw rather than
// at pipeline creation; a pipeline state is expected to be ready to draw once created, so creation
// ends with one draw into 1x1 targets, with placeholder resources bound at every slot it reads.
#include <algorithm>
#include <chrono>

#include "platform/metal/Internal.h"

namespace mtl {

namespace {

// The traits a placeholder texture must share with the shader's declaration. The defaults, a 2D
// float colour image, apply when a binding is not found in the module.
struct ImageShape {
    VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
    FormatInfo::Kind kind = FormatInfo::Float;
    bool depth = false;
};

// The image shape of every (set, binding) the module declares.
std::map<std::pair<uint32_t, uint32_t>, ImageShape> imageShapes(const std::vector<uint32_t>& w) {
    // Filled in one forward pass, which works because SPIR-V declares a scalar type before the
    // image type that uses it.
    std::map<uint32_t, FormatInfo::Kind> scalar;
    std::map<uint32_t, ImageShape> images;
    std::map<uint32_t, uint32_t> alias; // sampled image / array / pointer -> inner type
    std::map<uint32_t, uint32_t> varType, set, binding;
    // The first five words are the module header. A shorter or empty vector skips the loop and
    // yields an empty map.
    for (size_t i = 5; i < w.size();) {
        // An instruction's first word holds the opcode in the low half and the length in words in
        // the high half: 0x0004003B is opcode 59, four words long.
        uint32_t op = w[i] & 0xFFFF, n = w[i] >> 16;
        // A zero length would loop forever and an overlong one would read past the vector, so the
        // walk stops there and keeps what it has gathered.
        if (n == 0 || i + n > w.size())
            break;
        // Operands start after the opcode word, so a[0] is the instruction's second word.
        const uint32_t* a = &w[i + 1];
        switch (op) {
        case 21:
            scalar[a[0]] = a[2] ? FormatInfo::Sint : FormatInfo::Uint;
            break; // OpTypeInt
        case 22:
            scalar[a[0]] = FormatInfo::Float;
            break; // OpTypeFloat
        case 25: { // OpTypeImage
            ImageShape s;
            // Operands after the result id are sampled type, dimension, depth flag and arrayed
            // flag. A sampled type that is neither integer nor float, such as void, counts as
            // Float.
            s.kind = scalar.count(a[1]) ? scalar[a[1]] : FormatInfo::Float;
            bool arrayed = a[4] != 0;
            // The flag may also be 2, for unknown, which is treated as not depth.
            s.depth = a[3] == 1;
            switch (a[2]) {
            case 0:
                s.viewType = arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
                break;
            case 2:
                s.viewType = VK_IMAGE_VIEW_TYPE_3D;
                break;
            case 3:
                s.viewType = arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
                break;
            default:
                s.viewType = arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
                break;
            }
            images[a[0]] = s;
            break;
        }
        case 27:
            alias[a[0]] = a[1];
            break; // OpTypeSampledImage
        case 28:
        case 29:
            alias[a[0]] = a[1];
            break; // OpTypeArray, OpTypeRuntimeArray
        case 32:
            // a[1] is the storage class, so the pointed-to type is one operand further along than
            // in the cases above.
            alias[a[0]] = a[2];
            break; // OpTypePointer
        case 59:
            // OpVariable puts its result type before its result id, the reverse of the type
            // instructions.
            varType[a[1]] = a[0];
            break; // OpVariable
        case 71:   // OpDecorate
            // Decoration 34 is the descriptor set and 33 the binding. The length check ensures
            // that a[2] exists, since decorations without a value have only three words.
            if (n >= 4 && a[1] == 34)
                set[a[0]] = a[2];
            if (n >= 4 && a[1] == 33)
                binding[a[0]] = a[2];
            break;
        default:
            break;
        }
        i += n;
    }
    std::map<std::pair<uint32_t, uint32_t>, ImageShape> out;
    for (auto& [var, type] : varType) {
        // Stage inputs, outputs and other variables without a binding are not descriptors.
        if (!binding.count(var))
            continue;
        uint32_t t = type;
        // A typical chain is pointer, array, sampled image, image: three hops. The limit of eight
        // ends the walk even if malformed ids form a cycle.
        for (int depth = 0; depth < 8 && alias.count(t); ++depth)
            t = alias[t];
        // Buffers resolve to a type that is not an image and drop out here. A missing set
        // decoration counts as set 0.
        if (images.count(t))
            out[{set.count(var) ? set[var] : 0, binding[var]}] = images[t];
    }
    return out;
}

// Placeholders live for one warm-up only: every object holds its device, so a cache in the device
// would keep the device alive forever.
using Placeholders = std::map<uint64_t, Ref<Object>>;

// Returns the object stored under key, calling make only on a miss; a failed make stores nothing,
// so the next call tries again. The cast is unchecked, so a key must belong to one type only. The
// raw pointer is meant for use while keep still holds its entry.
template <class T> T* cached(Placeholders& keep, uint64_t key, const std::function<Ref<T>()>& make) {
    auto it = keep.find(key);
    if (it != keep.end())
        return static_cast<T*>(it->second.get());
    Ref<T> o = make();
    if (!o)
        return nullptr;
    keep[key] = Ref<Object>(o.get());
    return o.get();
}

// Packs every trait that changes the texture into the key: bit 60 marks dummy images, bit 32
// mipmapping, bits from 8 the view type, from 4 the kind, then depth and storage. A 2D view, whose
// value is 1, contributes 0x100. A trait left out would hand one binding a texture made for
// another.
Texture* dummyImage(DeviceVk* d, Placeholders& keep, const ImageShape& s, bool storage, bool mipmapped) {
    uint64_t key = (1ull << 60) | (mipmapped ? 1ull << 32 : 0) | (uint64_t(s.viewType) << 8) |
                   (uint64_t(s.kind) << 4) | (s.depth ? 2 : 0) | (storage ? 1 : 0);
    return cached<Texture>(keep, key, [&] {
        TextureDescriptor td;
        // Depth takes priority over kind. Otherwise the format's numeric type follows the
        // shader's, as Vulkan requires the two to agree.
        td.pixelFormat = s.depth                      ? PixelFormat::Depth32Float
                         : s.kind == FormatInfo::Sint ? PixelFormat::R32Sint
                         : s.kind == FormatInfo::Uint ? PixelFormat::R32Uint
                                                      : PixelFormat::RGBA8Unorm;
        td.usage = TextureUsageShaderRead | (storage ? uint32_t(TextureUsageShaderWrite) : 0u);
        // Equal sides satisfy cube faces, and 4 halves to 2 and 1, which gives the three levels
        // below.
        td.width = td.height = td.depth = 4;
        td.mipmapLevelCount = mipmapped ? 3 : 1;
        switch (s.viewType) {
        case VK_IMAGE_VIEW_TYPE_1D:
            td.textureType = TextureType::Type1D;
            break;
        case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
            td.textureType = TextureType::Type1DArray;
            break;
        case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
            td.textureType = TextureType::Type2DArray;
            break;
        case VK_IMAGE_VIEW_TYPE_CUBE:
            td.textureType = TextureType::TypeCube;
            break;
        case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
            td.textureType = TextureType::TypeCubeArray;
            break;
        case VK_IMAGE_VIEW_TYPE_3D:
            td.textureType = TextureType::Type3D;
            break;
        default:
            td.textureType = TextureType::Type2D;
            break;
        }
        return d->newTexture(td);
    });
}

} // namespace

// Records the draws into a temporary command buffer, submits it directly to the queue and blocks
// until the GPU is done. The pipeline's desc, layout and vertexBufferIndices must be filled in
// beforehand. If a basic placeholder or the encoder can't be had, nothing is submitted and no
// error is returned.
void warmUp(RenderPipelineVk* p) {
    DeviceVk* d = p->device.get();
    auto start = std::chrono::steady_clock::now();
    // Declared at function scope so the placeholders outlast the fence wait below, while the GPU
    // may still read them.
    Placeholders keep;

    auto* cb = new CommandBufferVk;
    cb->device = d;
    cb->name = "pipeline warm-up";
    cb->warmUp = true;
    cb->ctx = d->acquireContext();
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb->ctx->cmd, &bi);

    // Large enough for every block the shaders read: a placeholder too short would skip the draw.
    uint64_t zerosBytes = 65536;
    // An entry of 100000 bytes raises the size to 100000; one of 256 leaves it at 65536.
    for (const LayoutEntry& e : p->layout.entries)
        zerosBytes = std::max(zerosBytes, e.size);
    // The small keys 1, 2 and 3 can't meet the texture keys, which have bit 60 or 61 set.
    Buffer* zeros =
        cached<Buffer>(keep, 1, [&] { return d->newBuffer(zerosBytes, ResourceStorageModeShared); });
    // Sixteen bytes hold four 32-bit indices; the draws below read at most three.
    Buffer* indices = cached<Buffer>(keep, 2, [&] { return d->newBuffer(16, ResourceStorageModeShared); });
    SamplerState* sampler = cached<SamplerState>(keep, 3, [&] {
        SamplerDescriptor sd;
        // With the default, NotMipmapped, the mipmapped round would not exercise mip selection.
        sd.mipFilter = SamplerMipFilter::Nearest;
        return d->newSamplerState(sd);
    });
    RenderPassDescriptor rp;
    auto target = [&](PixelFormat f) {
        // Keyed by format under bit 61, apart from the dummy images. The descriptor's default size
        // supplies the 1x1 extent.
        return cached<Texture>(keep, (2ull << 60) | uint64_t(f), [&] {
            TextureDescriptor td;
            td.pixelFormat = f;
            td.usage = TextureUsageRenderTarget;
            return d->newTexture(td);
        });
    };
    // Slot numbers are kept, gaps included: formats at 0 and 2 leave slot 1 empty, so the pass
    // matches the pipeline's attachments.
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
        PixelFormat f = p->desc.colorAttachments[i].pixelFormat;
        if (f == PixelFormat::Invalid)
            continue;
        rp.colorAttachments[i].texture = target(f);
        rp.colorAttachments[i].storeAction = StoreAction::DontCare;
    }
    if (p->desc.depthAttachmentPixelFormat != PixelFormat::Invalid) {
        rp.depthAttachment.texture = target(p->desc.depthAttachmentPixelFormat);
        rp.depthAttachment.storeAction = StoreAction::DontCare;
    }

    bool ok = zeros && indices && sampler;
    RenderCommandEncoder* enc = ok ? cb->renderCommandEncoder(rp) : nullptr;
    if (enc) {
        enc->setRenderPipelineState(p);
        // Vertex input buffers don't vary with mipmapping, so they are bound once, ahead of both
        // rounds.
        for (uint32_t idx : p->vertexBufferIndices)
            enc->setVertexBuffers(&zeros, nullptr, {idx, 1});
        // Index 0 is the vertex stage and 1 the fragment stage. A pipeline without a fragment
        // function leaves its map empty.
        std::map<std::pair<uint32_t, uint32_t>, ImageShape> shapes[2];
        for (int s = 0; s < 2; ++s) {
            auto* f = static_cast<FunctionVk*>(s == 0 ? p->desc.vertexFunction.get()
                                                      : p->desc.fragmentFunction.get());
            if (f)
                shapes[s] = imageShapes(f->library->src.spirv);
        }
        bool images = false;
        for (const LayoutEntry& e : p->layout.entries)
            images |= e.kind == DescriptorKind::CombinedImageSampler ||
                      e.kind == DescriptorKind::SampledImage || e.kind == DescriptorKind::StorageImage;
        // The driver keys shader variants on texture state: cover mipmapped and single-level textures.
        for (bool mipmapped : {true, false}) {
            // Without images the second round would repeat the first, so such a pipeline gets one
            // draw and the others two.
            if (!mipmapped && !images)
                break;
            for (const LayoutEntry& e : p->layout.entries) {
                // Every stage other than Fragment is bound through the vertex setters.
                int s = e.stage == ShaderStage::Fragment ? 1 : 0;
                auto bufs = [&](uint32_t i) {
                    s ? enc->setFragmentBuffers(&zeros, nullptr, {i, 1})
                      : enc->setVertexBuffers(&zeros, nullptr, {i, 1});
                };
                auto tex = [&](uint32_t i, Texture* t) {
                    s ? enc->setFragmentTextures(&t, {i, 1}) : enc->setVertexTextures(&t, {i, 1});
                };
                auto samp = [&](uint32_t i) {
                    s ? enc->setFragmentSamplerStates(&sampler, {i, 1})
                      : enc->setVertexSamplerStates(&sampler, {i, 1});
                };
                ImageShape shape;
                auto it = shapes[s].find({e.set, e.binding});
                if (it != shapes[s].end())
                    shape = it->second;
                switch (e.kind) {
                case DescriptorKind::UniformBuffer:
                case DescriptorKind::StorageBuffer:
                    bufs(e.metalIndex);
                    break;
                case DescriptorKind::Sampler:
                    samp(e.metalIndex);
                    break;
                case DescriptorKind::CombinedImageSampler:
                    // A combined descriptor is one Vulkan binding but two Metal slots, so sampler
                    // and texture each use their own index.
                    samp(e.metalSamplerIndex);
                    tex(e.metalIndex, dummyImage(d, keep, shape, false, mipmapped));
                    break;
                case DescriptorKind::SampledImage:
                    tex(e.metalIndex, dummyImage(d, keep, shape, false, mipmapped));
                    break;
                case DescriptorKind::StorageImage:
                    // The storage flag adds shader-write usage and also gives the texture its own
                    // key, apart from a sampled one of the same shape.
                    tex(e.metalIndex, dummyImage(d, keep, shape, true, mipmapped));
                    break;
                }
            }
            // Draw with the pipeline's own topology class: a line or point pipeline may not be
            // driven with triangles.
            const PrimitiveTopologyClass topo = p->desc.inputPrimitiveTopology;
            // A line needs two indices. Unspecified falls through to the triangle draw.
            if (topo == PrimitiveTopologyClass::Line)
                enc->drawIndexedPrimitives(PrimitiveType::Line, 2, IndexType::UInt32, indices, 0);
            else if (topo == PrimitiveTopologyClass::Point)
                enc->drawIndexedPrimitives(PrimitiveType::Point, 3, IndexType::UInt32, indices, 0);
            else
                enc->drawIndexedPrimitives(PrimitiveType::Triangle, 3, IndexType::UInt32, indices, 0);
        }
        // The pass has to be closed first, because Vulkan forbids ending a command buffer inside
        // an active rendering scope.
        enc->endEncoding();
    }
    // Runs even without an encoder, so the context is not recycled with its command buffer still
    // recording.
    vkEndCommandBuffer(cb->ctx->cmd);
    if (enc) {
        VkFenceCreateInfo fci{};
        fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        vkCreateFence(d->dev, &fci, nullptr, &fence);
        VkResult r;
        {
            // Vulkan requires access to a queue to be serialised. The lock also spans
            // recordInitLocked, and is released before the wait so that other threads can submit
            // meanwhile.
            std::lock_guard<std::mutex> q(d->queueMutex);
            VkCommandBufferSubmitInfo cmds[2]{};
            uint32_t n = 0;
            // When there is initialisation work, its commands go in slot 0, ahead of the draws,
            // and n ends at 2; otherwise the draws take slot 0 and n is 1.
            if (d->recordInitLocked(cb->ctx)) {
                cmds[n].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
                cmds[n++].commandBuffer = cb->ctx->initCmd;
            }
            cmds[n].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
            cmds[n++].commandBuffer = cb->ctx->cmd;
            VkSubmitInfo2 si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            si.commandBufferInfoCount = n;
            si.pCommandBufferInfos = cmds;
            r = vkQueueSubmit2(d->queue, 1, &si, fence);
        }
        // After a failed submission nothing would signal the fence, and this unlimited wait would
        // never return.
        if (r == VK_SUCCESS)
            vkWaitForFences(d->dev, 1, &fence, VK_TRUE, UINT64_MAX);
        vkDestroyFence(d->dev, fence, nullptr);
    }
    // Teardown comes after the wait, since the GPU may use these resources until then. The ctx
    // pointer is cleared before release, so the command buffer no longer refers to a context
    // already handed back.
    cb->keep.clear();
    d->recycleContext(cb->ctx);
    cb->ctx = nullptr;
    cb->release();
    // Covers placeholder creation, recording and the GPU wait, and is also set when no draw was
    // submitted.
    p->warmUpMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace mtl
