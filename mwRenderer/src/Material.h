#pragma once

// An effect bound to concrete resources: a render-type id, the dynamic state of its draws, one
// descriptor set per set index of the effect and a cache of what was last written into each binding.
// Descriptor sets are never rewritten in place: every change writes a freshly allocated set and
// releases the previous one, which the descriptor-set pool recycles once no frame in flight uses it.

#include "gfx/CommandBundle.h"
#include "gfx/DescriptorSets.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResource.h"
#include "mwRenderer/src/SharedPtr.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class RenderResourceManager;

class Material final : public RenderResource {
public:
    struct DescriptorSetEntry {
        mwGfx::_MwDescriptorSet* set = nullptr;
        std::uint64_t setIndex = 0;
        bool external = false; // given to the material, never released by it
    };

    // What was last written into one binding; the lists are sized by the binding type.
    struct CachedDescriptorSetDataEntry {
        std::uint64_t binding = 0;
        std::uint64_t descriptorCount = 0;
        std::vector<mwGfx::_MwBuffer*> buffers;
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> sizes;
        std::vector<mwGfx::_MwSampler*> samplers;
        std::vector<mwGfx::_MwImageView*> imageViews;
    };

    explicit Material(RenderResourceManager* manager);
    ~Material();

    // The material holds a reference to its effect, so the effect outlives the descriptor sets that the
    // material returns through it.
    void initialize(Effect* effect, std::uint64_t renderTypeId);

    Effect* getEffect() const { return effect_.get(); }
    std::uint64_t getRenderTypeId() const { return renderTypeId_; }
    mwGfx::_MwDescriptorSet* getDescriptorSet(std::uint64_t set) const;
    std::uint64_t getDescriptorSetCount() const { return sets_.size(); }
    const mwGfx::MwDynamicStateData& getDynamicState() const { return dynamicState_; }
    void setDynamicState(const mwGfx::MwDynamicStateData& state);

    void setDescriptorSet(std::uint64_t set, mwGfx::_MwDescriptorSet* descriptorSet, bool external);
    void releaseDescriptorSet(DescriptorSetEntry& entry);

    // False (logged) when no set could be allocated: the material then holds no set at that index.
    bool allocateAndPopulateDescriptorSet(std::uint64_t set, const MwDescriptorUpdate* updates,
                                          std::uint64_t count);
    bool allocateAndPopulateDescriptorSet(std::uint64_t set, const MwDescriptorUpdate* updates,
                                          std::uint64_t count, bool updateCache);
    void overwriteDescriptorCache(std::uint64_t set, const MwDescriptorUpdate* updates, std::uint64_t count);

    void updateBuffers(std::uint64_t set, std::uint64_t binding, mwGfx::_MwBuffer* const* buffers,
                       const std::uint64_t* offsets, const std::uint64_t* sizes, std::uint64_t count,
                       std::uint64_t firstElement);
    void updateTextures(std::uint64_t set, std::uint64_t binding, mwGfx::_MwImageView* const* views,
                        std::uint64_t count, std::uint64_t firstElement);

    void fetchCachedDescriptorDataEntry(std::uint64_t set, std::uint64_t binding,
                                        const CachedDescriptorSetDataEntry*& entry,
                                        const mwGfx::MwBindingDefinition*& definition) const;
    void fetchCachedImageViewForBinding(std::uint64_t set, std::uint64_t binding, std::uint64_t element,
                                        mwGfx::_MwImageView* const*& views,
                                        mwGfx::_MwSampler* const*& samplers) const;
    void fetchCachedImageViewForSemantic(ShaderResourceSemantic semantic, std::uint64_t element,
                                         mwGfx::_MwImageView* const*& views,
                                         mwGfx::_MwSampler* const*& samplers) const;
    void fetchCachedBufferForBinding(std::uint64_t set, std::uint64_t binding, std::uint64_t element,
                                     mwGfx::_MwBuffer* const*& buffer, std::uint64_t& offset,
                                     std::uint64_t& size) const;
    void fetchCachedBufferForSemantic(ShaderResourceSemantic semantic, std::uint64_t element,
                                      mwGfx::_MwBuffer* const*& buffer, std::uint64_t& offset,
                                      std::uint64_t& size) const;

    static void copyCacheToUpdate(const CachedDescriptorSetDataEntry& entry, MwDescriptorUpdate& update);

    const std::vector<CachedDescriptorSetDataEntry>& getDescriptorCache(std::uint64_t set) const {
        return cache_[set];
    }

    void destroy() override;

private:
    void releaseHeldSet(DescriptorSetEntry& entry);
    // Allocates a new set for the index, writes the updates, releases the old set and stores the new one
    // (null, and false, when none could be allocated).
    bool replaceSet(std::uint64_t set, const MwDescriptorUpdate* updates, std::uint64_t count);
    void rewriteFromCache(std::uint64_t set);

    mwGfx::MwDynamicStateData dynamicState_;
    std::vector<mwGfx::MwViewport> viewports_;
    std::vector<mwGfx::MwRect2D> scissors_;
    std::uint64_t renderTypeId_ = 0;
    RenderResourceManager* manager_ = nullptr;
    SharedPtr<Effect> effect_;
    std::vector<DescriptorSetEntry> sets_;
    std::vector<std::vector<CachedDescriptorSetDataEntry>> cache_;
};

} // namespace mwRenderer
