/*
 * Each fake function creates, changes or deletes a graphics-layer record and reports to the one
 * shared State, where tests read back the call log, copied upload data and live counts. Scope
 * clears State and swaps the function tables in. The log also numbers the calls: a function that
 * can fail asks failsNext before it logs itself, and logging first would test the wrong number.
 * Queries such as the alignment or the supported features are not logged. After a Scope ends, its
 * log and upload records stay readable until the next reset, but its pipeline records are freed.
 */
#pragma once

// Recording stand-in for the graphics-layer functions that the renderer core calls, for CPU-only tests.
// A fakegfx::Scope installs it as the renderer's function table (mwRenderer::setGfxFunctions) for its
// lifetime, together with recording shader-pipeline functions.
//
// Handles are the graphics layer's own records (so tests can read sizes, usages and descriptor tables),
// allocated and freed here; no device is involved. Every call is appended to a log, a settable frame
// counter drives the descriptor-set reuse rule, mappable buffers get three CPU slots, the buffer
// alignment is 256 and the maximum anisotropy is settable. Allocation blocks and immediate uploads can be
// made to fail as the graphics layer's do (a null block, a false upload), and so can descriptor sets.

#include "gfx/DescriptorSets.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/Resources.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fakegfx {

// Handles are for comparing, not for dereferencing: the object may be deleted by the time a test
// reads the log, and a later object can then get the same address.
struct Call {
    std::string name;
    const void* handle = nullptr; // the object the call created or acted on
};

// The bytes are copied at the call, so the record stays valid after the caller frees or reuses its
// source memory. The buffer pointer is not owned and dangles once the buffer is destroyed.
struct BufferUpload {
    mwGfx::_MwBuffer* buffer = nullptr;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Unlike BufferUpload this keeps only pointers, so the texel data must still be alive when a test
// looks at it. With 3 mips and 2 slices there are 6 entries, and mip 1 starts at index 2.
struct ImageUpload {
    mwGfx::_MwImage* image = nullptr;
    std::uint32_t mips = 0;
    std::uint32_t slices = 0;
    std::vector<const mwGfx::TexelData*> texels; // as passed, mip-major
};

// Whatever an update points to is not copied, so it can be followed only while the caller's data
// lives.
struct DescriptorWrite {
    mwGfx::_MwDescriptorSet* set = nullptr;
    std::vector<MwDescriptorUpdate> updates; // shallow copies
};

// The two lists are copies and outlive the block. Requests that were made to fail leave no entry
// here.
struct AllocBlockRequest {
    mwGfx::_MwAllocBlock* block = nullptr;
    std::vector<mwGfx::_MwBuffer*> buffers;
    std::vector<mwGfx::_MwImage*> images;
};

// A pipeline handle is the address of one of these, cast to the graphics layer's type. Destroying
// the pipeline only sets the flag, so a test can still read the modules and see that the destroy
// happened.
struct PipelineRecord {
    std::uint32_t stageMask = 0; // 0 for a compute pipeline
    std::vector<mwGfx::_MwShaderModule*> modules;
    bool destroyed = false;
};

// Holds everything the fake functions share. Nothing here is locked, so fake calls and test reads
// must not run at the same time on different threads.
class State {
public:
    // The instance is made on first use and lives to the end of the program, so its content
    // carries over from one test to the next unless reset is called. Scope does that on entry.
    static State& get() {
        static State state;
        return state;
    }

    // The manager pointer to hand to the renderer; never dereferenced.
    mwGfx::GPUResourceManager* manager() {
        // Gives a non-null pointer that stays the same for the whole run. The fake functions
        // ignore their manager argument.
        return reinterpret_cast<mwGfx::GPUResourceManager*>(&managerToken_);
    }

    // Forgets the log, the recorded data and the live counts. Frame counter back to 0.
    void reset() {
        // Objects still alive at this point are no longer counted, so destroying one after the
        // reset takes its kind below zero. Finish with the old objects first.
        live_.clear();
        calls.clear();
        bufferUploads.clear();
        imageUploads.clear();
        descriptorWrites.clear();
        allocBlocks.clear();
        samplerParams.clear();
        // The records are owned through raw pointers, so they must be deleted before the vector is
        // cleared. Pipeline handles obtained before a reset are invalid after it.
        for (PipelineRecord* record : pipelines) {
            delete record;
        }
        pipelines.clear();
        frameCounter = 0;
        maxAnisotropy = 16.0f;
        // Planned failures are stored as call numbers, and those numbers mean something only
        // together with the log. Emptying the log alone would restart the count at 0 and move a
        // pending failure to a different call.
        failing_.clear();
    }

    // Makes a later call of that name fail as the graphics layer's would: the next one, or the one after
    // `later` more. Only mwCreateAllocBlock (null), mwUploadImageArray and mwUploadBuffer (false) and
    // mwAllocateDescriptorSets (every set null, as an exhausted pool gives) fail.
    void failCall(const std::string& name, std::uint64_t later = 0) {
        // Calls are numbered from 0, so the count of logged calls is the number of the next one.
        // With 2 uploads logged, a `later` of 0 stores 2, the next call, and a `later` of 1 stores
        // 3, the one after it. Several failures can be pending for one name, and setting the same
        // one twice has no further effect.
        failing_[name].insert(count(name) + later);
    }
    // True when the call of that name about to be made was set to fail.
    bool failsNext(const std::string& name) const {
        // Compares the number of the coming call with the stored ones and changes nothing. The
        // failure is used up by logging the call, which moves the count past it, so a failing
        // function must log too or it would fail again on each retry.
        auto it = failing_.find(name);
        return it != failing_.end() && it->second.count(count(name)) != 0;
    }

    // Counts by exact name over the whole log, failed calls included.
    std::uint64_t count(const std::string& name) const {
        return static_cast<std::uint64_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
    }
    // Names of the logged calls whose name is one of the given ones, in call order.
    std::vector<std::string> sequence(std::initializer_list<const char*> filter = {}) const {
        // An empty filter lets every call through. Otherwise the names are compared by content, so
        // the filter strings need not be the ones used for logging.
        std::vector<std::string> out;
        for (const Call& c : calls) {
            if (filter.size() == 0 ||
                std::any_of(filter.begin(), filter.end(), [&](const char* f) { return c.name == f; })) {
                out.push_back(c.name);
            }
        }
        return out;
    }
    // The handles of the logged calls of one name, in call order.
    std::vector<const void*> handles(const std::string& name) const {
        // Failed block creations appear as null entries, which keeps the positions in line with
        // the call numbers that failCall uses.
        std::vector<const void*> out;
        for (const Call& c : calls) {
            if (c.name == name) {
                out.push_back(c.handle);
            }
        }
        return out;
    }
    // Objects created and not yet destroyed, by kind ("buffer", "image", "block", "view", "sampler",
    // "module", "layout", "pool").
    std::int64_t live(const std::string& kind) const {
        // Looks the kind up without adding it. A kind never seen gives 0, and so does a misspelt
        // one, so a leak check with a wrong name passes silently.
        auto it = live_.find(kind);
        return it == live_.end() ? 0 : it->second;
    }

    // Every logged call moves the numbering that failCall relies on, so a fake function must log
    // itself exactly once per call.
    void log(const char* name, const void* handle) { calls.push_back(Call{name, handle}); }
    // The kind must be spelled the same here, in destroyed and in live, since the text is the only
    // link between them.
    void created(const char* kind) { ++live_[kind]; }
    void destroyed(const char* kind) { --live_[kind]; }

    // The three per-frame CPU copies behind a mappable buffer.
    std::uint8_t* mapSlot(mwGfx::_MwBuffer* buffer, std::uint64_t slot) {
        // The first use of a buffer adds three empty slots. A slot is then grown to the buffer's
        // size with zeros and never shrunk, so bytes written earlier are still there when the slot
        // comes round again. The slot index must be below 3, as the array access is not checked.
        auto& slots = mapped_[buffer];
        if (slots[slot].size() < buffer->size) {
            slots[slot].resize(buffer->size, 0);
        }
        return slots[slot].data();
    }
    // Needed when a buffer dies because the map is keyed by address: a new buffer at the same
    // address would otherwise start with the old one's bytes.
    void forgetMapped(mwGfx::_MwBuffer* buffer) { mapped_.erase(buffer); }

    std::vector<Call> calls;
    std::vector<BufferUpload> bufferUploads;
    std::vector<ImageUpload> imageUploads;
    std::vector<DescriptorWrite> descriptorWrites;
    std::vector<AllocBlockRequest> allocBlocks;
    std::vector<mwGfx::MwSamplerParams> samplerParams; // as passed to mwCreateSampler
    std::vector<PipelineRecord*> pipelines;            // owned until destroyed; records stay readable
    // Nothing in the fake advances this; the test does. It picks the mapped slot and decides when
    // a released descriptor set may be reused.
    std::uint64_t frameCounter = 0;
    float maxAnisotropy = 16.0f;

private:
    // By call name, the numbers (from 0, in call order) of the calls that fail. A failing call is logged
    // (a block with a null handle) and records nothing else.
    std::map<std::string, std::set<std::uint64_t>> failing_;
    // Only its address is used, as the manager pointer.
    int managerToken_ = 0;
    std::map<std::string, std::int64_t> live_;
    // Filled on the first map of a buffer and erased when the buffer is destroyed.
    std::map<mwGfx::_MwBuffer*, std::array<std::vector<std::uint8_t>, 3>> mapped_;
};

// Shorthand for the fake functions and for tests; it returns the same object as State::get.
inline State& state() {
    return State::get();
}

// Shader pipeline stand-ins: the pipeline handles are PipelineRecord pointers.
inline mwGfx::_MwGraphicsShaderPipeline* createGraphicsPipeline(mwGfx::GPUResourceManager*,
                                                                std::uint32_t mask,
                                                                mwGfx::_MwShaderModule* const* modules) {
    // Five module pointers are copied whatever the mask says, so the caller's array must have five
    // entries. Null entries are kept, and a module's index in the record is its index in that
    // array.
    auto* record =
        new PipelineRecord{mask, std::vector<mwGfx::_MwShaderModule*>(modules, modules + 5), false};
    state().pipelines.push_back(record);
    state().log("mwCreateGraphicsShaderPipeline", record);
    return reinterpret_cast<mwGfx::_MwGraphicsShaderPipeline*>(record);
}
inline void destroyGraphicsPipeline(mwGfx::GPUResourceManager*, mwGfx::_MwGraphicsShaderPipeline* pipeline) {
    // The record is not deleted here: State still lists it and frees it in reset or when
    // ScopedPipelineFunctions ends. Deleting it here would lead to a second delete there.
    reinterpret_cast<PipelineRecord*>(pipeline)->destroyed = true;
    state().log("mwDestroyGraphicsShaderPipeline", pipeline);
}
inline mwGfx::_MwComputeShaderPipeline* createComputePipeline(mwGfx::GPUResourceManager*,
                                                              mwGfx::_MwShaderModule* module) {
    // The zero mask tells this record from a graphics one made with a non-zero mask, as both kinds
    // share one list.
    auto* record = new PipelineRecord{0, {module}, false};
    state().pipelines.push_back(record);
    state().log("mwCreateComputeShaderPipeline", record);
    return reinterpret_cast<mwGfx::_MwComputeShaderPipeline*>(record);
}
inline void destroyComputePipeline(mwGfx::GPUResourceManager*, mwGfx::_MwComputeShaderPipeline* pipeline) {
    reinterpret_cast<PipelineRecord*>(pipeline)->destroyed = true;
    state().log("mwDestroyComputeShaderPipeline", pipeline);
}

// Installs the pipeline stand-ins for the test's lifetime.
struct ScopedPipelineFunctions {
    // Only the function table is set here. The records go to the shared State, so two of these
    // alive at once would share them, and the first to end would free them all.
    ScopedPipelineFunctions() {
        mwRenderer::ShaderPipelineFunctions functions;
        functions.createGraphics = &createGraphicsPipeline;
        functions.destroyGraphics = &destroyGraphicsPipeline;
        functions.createCompute = &createComputePipeline;
        functions.destroyCompute = &destroyComputePipeline;
        mwRenderer::setShaderPipelineFunctions(&functions);
    }
    // Unhooks the functions first, then frees the records, including those of pipelines that were
    // never destroyed. Tests must read the pipeline records before this runs.
    ~ScopedPipelineFunctions() {
        mwRenderer::setShaderPipelineFunctions(nullptr);
        for (PipelineRecord* record : state().pipelines) {
            delete record;
        }
        state().pipelines.clear();
    }
};

} // namespace fakegfx

namespace fakegfx {

using mwGfx::GPUResourceManager;

// The buffer has its size from the start, but its allocated size is filled in only when it is put
// into an allocation block.
inline mwGfx::_MwBuffer* mwCreateBuffer(GPUResourceManager*, std::uint32_t usage, std::uint64_t size) {
    auto* buffer = new mwGfx::_MwBuffer();
    buffer->usage = usage;
    buffer->size = size;
    state().created("buffer");
    state().log("mwCreateBuffer", buffer);
    return buffer;
}

// The mapped slots are dropped while the pointer is still a valid key, and the record is deleted
// last. Pointers obtained from mapping the buffer die with the slots.
inline void mwDestroyBuffer(GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    state().log("mwDestroyBuffer", buffer);
    state().destroyed("buffer");
    state().forgetMapped(buffer);
    delete buffer;
}

// The usage makes no difference, and the query is not logged. A test can rely on fixed offsets:
// 300 bytes rounded up to this alignment take 512.
inline std::uint64_t mwGetBufferMinimumAlignment(GPUResourceManager*, std::uint32_t) {
    return 256;
}

inline mwGfx::_MwImage* mwCreateImage(GPUResourceManager*, mwGfx::MwImageType type, std::uint32_t usage,
                                      mwGfx::MwFormat format, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t depth, std::uint32_t layers, std::uint32_t mips) {
    auto* image = new mwGfx::_MwImage();
    image->type = type;
    image->usage = usage;
    image->format = format;
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->layerCount = layers;
    image->mipCount = mips;
    state().created("image");
    state().log("mwCreateImage", image);
    return image;
}

inline void mwDestroyImage(GPUResourceManager*, mwGfx::_MwImage* image) {
    state().log("mwDestroyImage", image);
    state().destroyed("image");
    delete image;
}

inline mwGfx::_MwAllocBlock* mwCreateAllocBlock(GPUResourceManager*, mwGfx::_MwBuffer* const* buffers,
                                                std::uint64_t bufferCount, mwGfx::_MwImage* const* images,
                                                std::uint64_t imageCount) {
    // On failure nothing but the log entry changes: no request is recorded, no block is counted
    // and the buffers keep their allocated size, so a test can check how the caller cleans up.
    if (state().failsNext("mwCreateAllocBlock")) {
        state().log("mwCreateAllocBlock", nullptr);
        return nullptr;
    }
    auto* block = new mwGfx::_MwAllocBlock();
    block->bufferRecords.assign(buffers, buffers + bufferCount);
    block->imageRecords.assign(images, images + imageCount);
    state().allocBlocks.push_back(
        {block, block->bufferRecords, std::vector<mwGfx::_MwImage*>(images, images + imageCount)});
    // Marks the buffers as backed by memory. The value is the exact size, without rounding up to
    // the alignment.
    for (std::uint64_t i = 0; i < bufferCount; ++i) {
        buffers[i]->allocatedSize = buffers[i]->size;
    }
    state().created("block");
    state().log("mwCreateAllocBlock", block);
    return block;
}

// Frees the block record alone. Its buffers and images have their own destroy calls.
inline void mwDestroyAllocBlock(GPUResourceManager*, mwGfx::_MwAllocBlock* block) {
    state().log("mwDestroyAllocBlock", block);
    state().destroyed("block");
    delete block;
}

// The end values are exclusive: layers 2 to 5 give a count of 3. The counts are unsigned, so an
// end below its first value would wrap to a huge number. The view only points at its image and
// does not keep it alive.
inline mwGfx::_MwImageView* mwCreateImageView(GPUResourceManager*, mwGfx::_MwImage* image,
                                              std::uint32_t firstLayer, std::uint32_t endLayer,
                                              std::uint32_t firstMip, std::uint32_t endMip) {
    auto* view = new mwGfx::_MwImageView();
    view->image = image;
    view->firstLayer = firstLayer;
    view->layerCount = endLayer - firstLayer;
    view->firstMip = firstMip;
    view->mipCount = endMip - firstMip;
    state().created("view");
    state().log("mwCreateImageView", view);
    return view;
}

inline void mwDestroyImageView(GPUResourceManager*, mwGfx::_MwImageView* view) {
    state().log("mwDestroyImageView", view);
    state().destroyed("view");
    delete view;
}

// The parameters are read at once and must not be null. Sampler creation cannot be made to fail,
// so after a reset the n-th recorded parameters belong to the n-th logged mwCreateSampler handle.
inline mwGfx::_MwSampler* mwCreateSampler(GPUResourceManager*, mwGfx::MwSamplerParams const* params) {
    auto* sampler = new mwGfx::_MwSampler();
    state().samplerParams.push_back(*params);
    state().created("sampler");
    state().log("mwCreateSampler", sampler);
    return sampler;
}

inline void mwDestroySampler(GPUResourceManager*, mwGfx::_MwSampler* sampler) {
    state().log("mwDestroySampler", sampler);
    state().destroyed("sampler");
    delete sampler;
}

inline mwGfx::_MwShaderModule* mwCreateShaderModuleFromSPIRV(GPUResourceManager*, const char*,
                                                             const std::uint32_t* code, std::uint64_t size) {
    auto* module = new mwGfx::_MwShaderModule();
    // The size is in bytes and the code in 32-bit words, so 20 bytes give 5 words and a remainder
    // below 4 bytes is dropped. Without code the module is still created and counted.
    if (code != nullptr) {
        module->code.assign(code, code + size / 4);
    }
    state().created("module");
    state().log("mwCreateShaderModuleFromSPIRV", module);
    return module;
}

inline void mwDestroyShaderModule(GPUResourceManager*, mwGfx::_MwShaderModule* module) {
    state().log("mwDestroyShaderModule", module);
    state().destroyed("module");
    delete module;
}

inline bool mwUploadBuffer(GPUResourceManager*, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                           const void* bytes, std::uint64_t size) {
    // Must be asked before the log line below, which would already count this call. A failed
    // upload is logged but adds no BufferUpload, so after a failure the positions in the log and
    // in bufferUploads no longer match.
    const bool fails = state().failsNext("mwUploadBuffer");
    state().log("mwUploadBuffer", buffer);
    if (fails) {
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    state().bufferUploads.push_back({buffer, offset, std::vector<std::uint8_t>(p, p + size)});
    return true;
}

// Shares the record list with mwUploadBuffer, in call order, but has its own name in the log. It
// has no failure path, so failCall has no effect on it, and the bytes do not reach the mapped
// slots.
inline void mwUploadBufferForThisFrame(GPUResourceManager*, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                                       const void* bytes, std::uint64_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    state().bufferUploads.push_back({buffer, offset, std::vector<std::uint8_t>(p, p + size)});
    state().log("mwUploadBufferForThisFrame", buffer);
}

inline void* mwMapBufferForThisFrame(GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    state().log("mwMapBufferForThisFrame", buffer);
    // Frames 0, 1 and 2 get different memory and frame 3 gets that of frame 0 again. Writes
    // through the pointer are not recorded as uploads; a test reads them with mapSlot and the same
    // remainder.
    return state().mapSlot(buffer, state().frameCounter % 3);
}

inline bool mwUploadImageArray(GPUResourceManager*, mwGfx::_MwImage* image, std::uint32_t mips,
                               std::uint32_t slices, mwGfx::TexelData const* const* texels) {
    const bool fails = state().failsNext("mwUploadImageArray");
    state().log("mwUploadImageArray", image);
    if (fails) {
        return false;
    }
    // The caller's array must hold mips times slices pointers. The product is formed in 64 bits so
    // that it cannot overflow 32.
    state().imageUploads.push_back(
        {image, mips, slices,
         std::vector<const mwGfx::TexelData*>(texels, texels + std::uint64_t(mips) * slices)});
    return true;
}

// Batches have no state and are not checked for pairing. They only leave marks in the log, so a
// test can use sequence to see whether uploads fall between a begin and an end.
inline void mwBeginUploadBatch(GPUResourceManager*) {
    state().log("mwBeginUploadBatch", nullptr);
}
inline void mwEndUploadBatch(GPUResourceManager*) {
    state().log("mwEndUploadBatch", nullptr);
}

inline bool mwSupportsSampledImageFormat(GPUResourceManager*, mwGfx::MwFormat, std::string*) {
    return true; // the fake samples every format
}

inline mwGfx::MwSupportedFeatures mwGetSupportedFeatures(GPUResourceManager*) {
    mwGfx::MwSupportedFeatures features;
    // Read from State at each call, so a test that wants another limit must set it before the
    // renderer asks, and after Scope is created, whose reset puts it back to 16.
    features.maxSamplerAnisotropy = state().maxAnisotropy;
    return features;
}

// The binding definitions are copied, so the caller's array may go away after the call.
inline mwGfx::_MwDescriptorSetLayout*
mwCreateDescriptorSetLayout(GPUResourceManager*, mwGfx::MwBindingDefinition const* definitions,
                            std::uint64_t count) {
    auto* layout = new mwGfx::_MwDescriptorSetLayout();
    layout->bindings.assign(definitions, definitions + count);
    state().created("layout");
    state().log("mwCreateDescriptorSetLayout", layout);
    return layout;
}

inline void mwDestroyDescriptorSetLayout(GPUResourceManager*, mwGfx::_MwDescriptorSetLayout* layout) {
    state().log("mwDestroyDescriptorSetLayout", layout);
    state().destroyed("layout");
    delete layout;
}

inline mwGfx::_MwDescriptorPool* mwCreateDescriptorPool(GPUResourceManager*, std::uint64_t const* setCounts,
                                                        mwGfx::_MwDescriptorSetLayout* const*,
                                                        std::uint64_t entryCount) {
    auto* pool = new mwGfx::_MwDescriptorPool();
    // Set counts of 4 and 2 give one pool of 6 sets. The layouts are ignored, so the sets are not
    // divided among them, and a request for one layout can use up the room meant for another.
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        total += setCounts[i];
    }
    // Sized once and not changed later by the fake, which matters because allocated sets are
    // handed out as pointers into this vector.
    pool->sets.resize(total);
    state().created("pool");
    state().log("mwCreateDescriptorPool", pool);
    return pool;
}

// The sets live inside the pool, so all set pointers taken from it become invalid here.
inline void mwDestroyDescriptorPool(GPUResourceManager*, mwGfx::_MwDescriptorPool* pool) {
    state().log("mwDestroyDescriptorPool", pool);
    state().destroyed("pool");
    delete pool;
}

inline void mwAllocateDescriptorSets(GPUResourceManager*, mwGfx::_MwDescriptorPool* pool,
                                     mwGfx::_MwDescriptorSetLayout* layout, mwGfx::_MwDescriptorSet** sets,
                                     std::uint64_t count) {
    const bool fails = state().failsNext("mwAllocateDescriptorSets");
    // Sets are handed out in order and never returned to the pool. If one of 4 is left and 2 are
    // asked for, the first is given and the second is null, so callers must check each entry. A
    // planned failure gives only nulls and takes nothing from the pool. In both cases the logged
    // handle is the pool.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!fails && pool->nextFreeIndex < pool->sets.size()) {
            mwGfx::_MwDescriptorSet* set = &pool->sets[pool->nextFreeIndex++];
            set->layout = layout;
            sets[i] = set;
        } else {
            sets[i] = nullptr;
        }
    }
    state().log("mwAllocateDescriptorSets", pool);
}

// The write is only recorded; the set itself is not changed, and it is not checked whether the set
// may be updated yet.
inline void mwSetDescriptorBindings(GPUResourceManager*, mwGfx::_MwDescriptorSet* set,
                                    MwDescriptorUpdate const* updates, std::uint64_t count) {
    state().descriptorWrites.push_back({set, std::vector<MwDescriptorUpdate>(updates, updates + count)});
    state().log("mwSetDescriptorBindings", set);
}

// Stamps the set with the current frame, which mwIsDescriptorSetUpdatable later compares with the
// frame counter.
inline void mwSignalDescriptorSetUnused(GPUResourceManager*, mwGfx::_MwDescriptorSet* set) {
    set->unusedSinceCounter = state().frameCounter;
    state().log("mwSignalDescriptorSetUnused", set);
}

// The graphics layer's reuse rule, on the fake frame counter.
inline bool mwIsDescriptorSetUpdatable(GPUResourceManager*, mwGfx::_MwDescriptorSet* set) {
    // A set released in frame 4 is not updatable in frame 4 but is from frame 5 on. Zero counts as
    // not released, so a set released while the counter is 0 stays blocked; tests of reuse must
    // advance the counter before the release.
    return set->unusedSinceCounter != 0 && set->unusedSinceCounter < state().frameCounter;
}

// Installs the stand-in (and the recording pipeline functions) for its lifetime and starts from a clean
// record. The previous tables are restored at the end.
class Scope {
public:
    // The pipeline functions are already installed when this body runs, because members are
    // constructed first. The reset then clears what earlier tests left in State.
    Scope() {
        state().reset();
        mwRenderer::GfxFunctions f;
        f.mwUploadImageArray = &fakegfx::mwUploadImageArray;
        f.mwUploadBuffer = &fakegfx::mwUploadBuffer;
        f.mwBeginUploadBatch = &fakegfx::mwBeginUploadBatch;
        f.mwEndUploadBatch = &fakegfx::mwEndUploadBatch;
        f.mwUploadBufferForThisFrame = &fakegfx::mwUploadBufferForThisFrame;
        f.mwMapBufferForThisFrame = &fakegfx::mwMapBufferForThisFrame;
        f.mwCreateImage = &fakegfx::mwCreateImage;
        f.mwDestroyImage = &fakegfx::mwDestroyImage;
        f.mwCreateBuffer = &fakegfx::mwCreateBuffer;
        f.mwDestroyBuffer = &fakegfx::mwDestroyBuffer;
        f.mwCreateAllocBlock = &fakegfx::mwCreateAllocBlock;
        f.mwDestroyAllocBlock = &fakegfx::mwDestroyAllocBlock;
        f.mwCreateImageView = &fakegfx::mwCreateImageView;
        f.mwDestroyImageView = &fakegfx::mwDestroyImageView;
        f.mwCreateSampler = &fakegfx::mwCreateSampler;
        f.mwDestroySampler = &fakegfx::mwDestroySampler;
        f.mwCreateShaderModuleFromSPIRV = &fakegfx::mwCreateShaderModuleFromSPIRV;
        f.mwDestroyShaderModule = &fakegfx::mwDestroyShaderModule;
        f.mwGetSupportedFeatures = &fakegfx::mwGetSupportedFeatures;
        f.mwSupportsSampledImageFormat = &fakegfx::mwSupportsSampledImageFormat;
        f.mwGetBufferMinimumAlignment = &fakegfx::mwGetBufferMinimumAlignment;
        f.mwCreateDescriptorSetLayout = &fakegfx::mwCreateDescriptorSetLayout;
        f.mwDestroyDescriptorSetLayout = &fakegfx::mwDestroyDescriptorSetLayout;
        f.mwCreateDescriptorPool = &fakegfx::mwCreateDescriptorPool;
        f.mwDestroyDescriptorPool = &fakegfx::mwDestroyDescriptorPool;
        f.mwAllocateDescriptorSets = &fakegfx::mwAllocateDescriptorSets;
        f.mwSetDescriptorBindings = &fakegfx::mwSetDescriptorBindings;
        f.mwSignalDescriptorSetUnused = &fakegfx::mwSignalDescriptorSetUnused;
        f.mwIsDescriptorSetUpdatable = &fakegfx::mwIsDescriptorSetUpdatable;
        // The current table has to be saved before the next line replaces it, or the destructor
        // would put the fake back.
        saved_ = mwRenderer::gfx();
        mwRenderer::setGfxFunctions(&f);
    }
    // The saved table goes back first; the pipeline member is destroyed after this body, which
    // unhooks its functions and frees the records. Renderer objects that release resources through
    // the table must be gone before the Scope, or their destroy calls miss the fake.
    ~Scope() { mwRenderer::setGfxFunctions(&saved_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    // The table that was in use when the Scope was made. Nested scopes must end in reverse order
    // for it to be right.
    mwRenderer::GfxFunctions saved_;
    ScopedPipelineFunctions pipelines_;
};

} // namespace fakegfx
