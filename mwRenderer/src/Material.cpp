/*
 * Keeps the descriptor sets of one effect next to a CPU-side copy of what their bindings hold.
 * initialize sizes both tables from the effect's layout and has to run first, because the update
 * methods index them without a bounds check. A partial change is merged into the cache, then the
 * whole set is written again from it through rewriteFromCache and replaceSet. The fetch methods
 * read the cache alone and never query a descriptor set.
 */
#include "mwRenderer/src/Material.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "mwRenderer/src/RenderResourceManager.h"

#include <algorithm>

namespace mwRenderer {

namespace {

// Gives the entry just the lists its descriptor type uses and leaves the others empty. For
// example, a uniform buffer with a count of 3 gets three buffers, offsets and sizes, but no
// samplers or image views. Later writes are clamped to these sizes, so an empty list also keeps
// data of the wrong kind out of the cache.
void sizeCacheEntry(Material::CachedDescriptorSetDataEntry& entry, std::uint32_t type, std::uint64_t count) {
    switch (type) {
    case mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER:
        entry.imageViews.resize(count, nullptr);
        entry.samplers.resize(count, nullptr);
        break;
    case mwGfx::MW_DESCRIPTOR_SAMPLER:
        entry.samplers.resize(count, nullptr);
        break;
    case mwGfx::MW_DESCRIPTOR_SAMPLED_IMAGE:
    case mwGfx::MW_DESCRIPTOR_STORAGE_IMAGE:
        entry.imageViews.resize(count, nullptr);
        break;
    case mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER:
    case mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER:
    case mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER:
    case mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER:
        entry.buffers.resize(count, nullptr);
        entry.offsets.resize(count, 0);
        entry.sizes.resize(count, 0);
        break;
    default:
        break;
    }
}

bool isImageType(std::uint32_t type) {
    return type == mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER || type == mwGfx::MW_DESCRIPTOR_SAMPLER ||
           type == mwGfx::MW_DESCRIPTOR_SAMPLED_IMAGE || type == mwGfx::MW_DESCRIPTOR_STORAGE_IMAGE;
}

// A range test, unlike the list of cases in isImageType: it relies on the buffer types lying
// between these two enumerators with no other type among them.
bool isBufferType(std::uint32_t type) {
    return type >= mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER &&
           type <= mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER;
}

// Copies n elements into the front of the list, never past its end.
template <typename T> void copyInto(std::vector<T>& list, const T* source, std::uint64_t n) {
    // A missing source array leaves the cached values as they are, so an update that brings only
    // image views keeps the samplers cached earlier.
    if (source == nullptr) {
        return;
    }
    // The smaller of the two counts wins: 8 source elements into a list of 4 copy 4, and into an
    // empty list copy none.
    std::copy_n(source, std::min<std::uint64_t>(n, list.size()), list.begin());
}

} // namespace

Material::Material(RenderResourceManager* manager) : manager_(manager) {}

Material::~Material() {
    for (DescriptorSetEntry& entry : sets_) {
        releaseHeldSet(entry);
    }
    viewports_.clear();
    scissors_.clear();
    // The cache holds plain pointers, so clearing it releases no buffer, view or sampler.
    cache_.clear();
    sets_.clear();
    // The effect reference goes last: the sets above were returned through it.
    effect_.reset();
}

// Builds one set slot and one cache list per set index of the effect, which must not be null. No
// descriptor set is allocated here: the slots of a new material hold null until a set is populated
// or handed in.
void Material::initialize(Effect* effect, std::uint64_t renderTypeId) {
    renderTypeId_ = renderTypeId;
    effect_ = effect;
    const std::uint64_t setCount = effect->getDescriptorSetCount();
    sets_.resize(setCount);
    cache_.resize(setCount);
    for (std::uint64_t i = 0; i < setCount; ++i) {
        sets_[i].setIndex = i;
        const std::uint64_t bindingCount = effect->getDescriptorBindingsCount(i);
        std::vector<CachedDescriptorSetDataEntry>& list = cache_[i];
        // Clearing before the resize gives each entry its default state. A resize alone would keep
        // the contents of entries from an earlier layout.
        list.clear();
        list.resize(bindingCount);
        if (bindingCount == 0) {
            continue;
        }
        const mwGfx::MwBindingDefinition* bindings = nullptr;
        std::uint64_t count = 0;
        effect->getDescriptorLayoutDefinition(i, bindings, count);
        // The list was sized by getDescriptorBindingsCount while this loop runs to the layout's
        // own count, so that count must not exceed the first.
        for (std::uint64_t j = 0; j < count; ++j) {
            list[j].binding = bindings[j].binding;
            list[j].descriptorCount = bindings[j].descriptorCount;
            sizeCacheEntry(list[j], bindings[j].type, bindings[j].descriptorCount);
        }
    }
}

// Null means either that the index is out of range or that the slot holds no set at present.
mwGfx::_MwDescriptorSet* Material::getDescriptorSet(std::uint64_t set) const {
    return set < sets_.size() ? sets_[set].set : nullptr;
}

void Material::setDynamicState(const mwGfx::MwDynamicStateData& state) {
    // Takes over the plain fields first. The array pointers copied along with them still refer to
    // the caller's memory and are replaced below by the material's own storage, so the caller's
    // arrays need not outlive the call.
    dynamicState_ = state;
    // A null array counts as empty whatever its count says: null with a count of 2 ends up as a
    // null pointer and a count of 0.
    viewports_.assign(state.viewports,
                      state.viewports + (state.viewports != nullptr ? state.viewportCount : 0));
    scissors_.assign(state.scissors, state.scissors + (state.scissors != nullptr ? state.scissorCount : 0));
    dynamicState_.viewports = viewports_.empty() ? nullptr : viewports_.data();
    dynamicState_.viewportCount = viewports_.size();
    dynamicState_.scissors = scissors_.empty() ? nullptr : scissors_.data();
    dynamicState_.scissorCount = scissors_.size();
}

// Returns a set to the effect only if the material owns it. The entry is not reset here, so
// setDescriptorSet and replaceSet overwrite it straight afterwards, which keeps the same set from
// being returned twice.
void Material::releaseHeldSet(DescriptorSetEntry& entry) {
    if (entry.set != nullptr && !entry.external && effect_) {
        effect_->deallocateDescriptorSets(entry.setIndex, &entry.set, 1);
    }
}

// Puts a ready-made set into the slot after releasing the one the material owned there. The cache
// is not touched, so it does not describe the new set, and a later updateBuffers or updateTextures
// replaces this set with one built from the cached values.
void Material::setDescriptorSet(std::uint64_t set, mwGfx::_MwDescriptorSet* descriptorSet, bool external) {
    releaseHeldSet(sets_[set]);
    sets_[set] = DescriptorSetEntry{descriptorSet, set, external};
}

void Material::releaseDescriptorSet(DescriptorSetEntry& entry) {
    releaseHeldSet(entry);
}

// The new set is allocated and written before the old one is let go. If the allocation fails, the
// old set is released all the same and the slot ends up null, which getDescriptorSet then reports.
bool Material::replaceSet(std::uint64_t set, const MwDescriptorUpdate* updates, std::uint64_t count) {
    mwGfx::_MwDescriptorSet* fresh = nullptr;
    effect_->allocateDescriptorSets(set, &fresh, 1);
    if (fresh == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Material: no descriptor set %llu could be allocated; the "
                                            "material holds none",
                                            static_cast<unsigned long long>(set));
    } else {
        gfx().mwSetDescriptorBindings(manager_->getGPUResourceManager(), fresh, updates, count);
    }
    // The old set would show contents the material no longer has.
    releaseHeldSet(sets_[set]);
    // The new set belongs to the material even where the slot held an external one before, so the
    // external flag is reset.
    sets_[set] = DescriptorSetEntry{fresh, set, false};
    return fresh != nullptr;
}

bool Material::allocateAndPopulateDescriptorSet(std::uint64_t set, const MwDescriptorUpdate* updates,
                                                std::uint64_t count) {
    return allocateAndPopulateDescriptorSet(set, updates, count, true);
}

// With updateCache false the contents reach the set but not the cache, so the next updateBuffers
// or updateTextures on this set index loses them.
bool Material::allocateAndPopulateDescriptorSet(std::uint64_t set, const MwDescriptorUpdate* updates,
                                                std::uint64_t count, bool updateCache) {
    const bool written = replaceSet(set, updates, count);
    // The cache is brought up to date even when no set could be allocated, so a later update can
    // still build a set with these contents.
    if (updateCache) {
        overwriteDescriptorCache(set, updates, count);
    }
    return written;
}

void Material::overwriteDescriptorCache(std::uint64_t set, const MwDescriptorUpdate* updates,
                                        std::uint64_t count) {
    std::vector<CachedDescriptorSetDataEntry>& list = cache_[set];
    for (std::uint64_t u = 0; u < count; ++u) {
        const MwDescriptorUpdate& update = updates[u];
        auto it = std::find_if(list.begin(), list.end(), [&](const CachedDescriptorSetDataEntry& entry) {
            return entry.binding == update.binding;
        });
        // An update of a binding the set does not have is written to the set but not cached.
        if (it == list.end()) {
            continue;
        }
        it->binding = update.binding;
        it->descriptorCount = update.descriptorCount;
        const std::uint64_t n = update.descriptorCount;
        // No switch on the type is needed: lists that the binding type left empty take nothing,
        // and arrays absent from the update are skipped.
        copyInto(it->buffers, update.buffers, n);
        copyInto(it->offsets, update.offsets, n);
        copyInto(it->sizes, update.sizes, n);
        copyInto(it->samplers, update.samplers, n);
        copyInto(it->imageViews, update.imageViews, n);
    }
}

// Writes all bindings of the set, not just the changed one, because the replacement set takes
// nothing over from its predecessor. The updates point into the cache lists, which must stay
// unchanged until replaceSet returns.
void Material::rewriteFromCache(std::uint64_t set) {
    const std::vector<CachedDescriptorSetDataEntry>& list = cache_[set];
    std::vector<MwDescriptorUpdate> updates(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        copyCacheToUpdate(list[i], updates[i]);
    }
    replaceSet(set, updates.data(), updates.size());
}

// Changes a run of array elements in one binding and then replaces the set, even when no cached
// binding matched. A failed allocation is not returned to the caller, but shows as a null
// getDescriptorSet.
void Material::updateBuffers(std::uint64_t set, std::uint64_t binding, mwGfx::_MwBuffer* const* buffers,
                             const std::uint64_t* offsets, const std::uint64_t* sizes, std::uint64_t count,
                             std::uint64_t firstElement) {
    for (CachedDescriptorSetDataEntry& entry : cache_[set]) {
        if (entry.binding != binding) {
            continue;
        }
        // Elements past the end of the list are dropped: with firstElement 2, count 4 and a list
        // of 5, elements 2, 3 and 4 are written and the fourth value is ignored.
        for (std::uint64_t k = 0; k < count && firstElement + k < entry.buffers.size(); ++k) {
            entry.buffers[firstElement + k] = buffers[k];
            entry.offsets[firstElement + k] = offsets[k];
            entry.sizes[firstElement + k] = sizes[k];
        }
    }
    rewriteFromCache(set);
}

// Works like updateBuffers for image views. Samplers are left alone, so a combined image sampler
// keeps the ones it had.
void Material::updateTextures(std::uint64_t set, std::uint64_t binding, mwGfx::_MwImageView* const* views,
                              std::uint64_t count, std::uint64_t firstElement) {
    for (CachedDescriptorSetDataEntry& entry : cache_[set]) {
        if (entry.binding != binding) {
            continue;
        }
        for (std::uint64_t k = 0; k < count && firstElement + k < entry.imageViews.size(); ++k) {
            entry.imageViews[firstElement + k] = views[k];
        }
    }
    rewriteFromCache(set);
}

// Both results are null if the set or binding is out of range or there is no effect. The
// definition can be found while the entry stays null, so callers test both. The entry points into
// the cache itself, so later updates show through it.
void Material::fetchCachedDescriptorDataEntry(std::uint64_t set, std::uint64_t binding,
                                              const CachedDescriptorSetDataEntry*& entry,
                                              const mwGfx::MwBindingDefinition*& definition) const {
    entry = nullptr;
    definition = nullptr;
    if (set >= sets_.size() || !effect_ || binding >= effect_->getDescriptorBindingsCount(set)) {
        return;
    }
    const mwGfx::MwBindingDefinition* bindings = nullptr;
    std::uint64_t count = 0;
    effect_->getDescriptorLayoutDefinition(set, bindings, count);
    definition = &bindings[binding];
    for (const CachedDescriptorSetDataEntry& candidate : cache_[set]) {
        if (candidate.binding == binding) {
            entry = &candidate;
            break;
        }
    }
}

void Material::fetchCachedImageViewForBinding(std::uint64_t set, std::uint64_t binding, std::uint64_t element,
                                              mwGfx::_MwImageView* const*& views,
                                              mwGfx::_MwSampler* const*& samplers) const {
    views = nullptr;
    samplers = nullptr;
    const CachedDescriptorSetDataEntry* entry = nullptr;
    const mwGfx::MwBindingDefinition* definition = nullptr;
    fetchCachedDescriptorDataEntry(set, binding, entry, definition);
    if (entry == nullptr || definition == nullptr || element >= definition->descriptorCount ||
        !isImageType(definition->type)) {
        return;
    }
    // The pointers address the requested element inside the cached lists. For element 2 of a
    // sampled image array, views points at index 2, while samplers comes from an empty list and
    // must not be read.
    views = entry->imageViews.data() + (element < entry->imageViews.size() ? element : 0);
    samplers = entry->samplers.data() + (element < entry->samplers.size() ? element : 0);
}

void Material::fetchCachedImageViewForSemantic(ShaderResourceSemantic semantic, std::uint64_t element,
                                               mwGfx::_MwImageView* const*& views,
                                               mwGfx::_MwSampler* const*& samplers) const {
    // Reset here as well, since an effect without this semantic returns before the binding lookup
    // could clear them.
    views = nullptr;
    samplers = nullptr;
    std::uint64_t set = 0;
    std::uint64_t binding = 0;
    if (!effect_ || !effect_->getShaderSemanticMapping(semantic, set, binding)) {
        return;
    }
    fetchCachedImageViewForBinding(set, binding, element, views, samplers);
}

// A null buffer means that nothing was found. A non-null one points at a cached slot, and the
// handle in that slot is still null if the element was never written.
void Material::fetchCachedBufferForBinding(std::uint64_t set, std::uint64_t binding, std::uint64_t element,
                                           mwGfx::_MwBuffer* const*& buffer, std::uint64_t& offset,
                                           std::uint64_t& size) const {
    buffer = nullptr;
    offset = 0;
    size = 0;
    const CachedDescriptorSetDataEntry* entry = nullptr;
    const mwGfx::MwBindingDefinition* definition = nullptr;
    fetchCachedDescriptorDataEntry(set, binding, entry, definition);
    if (entry == nullptr || definition == nullptr || element >= definition->descriptorCount ||
        !isBufferType(definition->type) || element >= entry->buffers.size()) {
        return;
    }
    buffer = entry->buffers.data() + element;
    offset = entry->offsets[element];
    size = entry->sizes[element];
}

void Material::fetchCachedBufferForSemantic(ShaderResourceSemantic semantic, std::uint64_t element,
                                            mwGfx::_MwBuffer* const*& buffer, std::uint64_t& offset,
                                            std::uint64_t& size) const {
    buffer = nullptr;
    offset = 0;
    size = 0;
    std::uint64_t set = 0;
    std::uint64_t binding = 0;
    if (!effect_ || !effect_->getShaderSemanticMapping(semantic, set, binding)) {
        return;
    }
    fetchCachedBufferForBinding(set, binding, element, buffer, offset, size);
}

// Lends the entry's lists to the update without copying them, so the update is usable only while
// the entry lives and its lists are not resized.
void Material::copyCacheToUpdate(const CachedDescriptorSetDataEntry& entry, MwDescriptorUpdate& update) {
    update.buffers = entry.buffers.data();
    update.samplers = entry.samplers.data();
    update.imageViews = entry.imageViews.data();
    update.descriptorCount = entry.descriptorCount;
    update.binding = entry.binding;
    update.firstArrayElement = 0;
    update.offsets = entry.offsets.data();
    update.sizes = entry.sizes.data();
}

void Material::destroy() {
    manager_->destroyMaterial(this);
}

} // namespace mwRenderer
