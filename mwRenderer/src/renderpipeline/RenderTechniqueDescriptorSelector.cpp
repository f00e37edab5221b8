/*
 * Chooses a descriptor store and technique data for an effect by one of three variants, and fills
 * those stores from the shared-data sink and the render node's slots. postInitialize appends to
 * bufferUpdates and imageUpdates step by step and hands the lists over after each stage, so the
 * unlit store gets the shortest list, the lit one adds light data and the shadowed one adds shadow
 * data on top. The store pointers, node, lighting flags and extra images therefore have to be in
 * place before it runs. Later queries only read an effect's flags and return the matching member.
 */
#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"

#include "foundation/Log.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

namespace mwRenderer {

namespace {

void logMissingEntry(char const* typeName) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                        "SinglePassRenderTechniqueLightBasedSelector: no %s was published; "
                                        "the technique sets that need it stay empty.",
                                        typeName);
}

// B can be any record type with buffer and size members that fit the update. A null record still
// yields an entry for its binding, with a null buffer and range 0, so the caller need not test
// optional buffers first.
template <class B>
RenderUtility::DescriptorSetBufferUpdate bufferBinding(std::uint32_t binding, B const* buffer,
                                                       std::uint32_t type) {
    RenderUtility::DescriptorSetBufferUpdate update;
    update.binding = binding;
    update.buffer = buffer != nullptr ? buffer->buffer : nullptr;
    update.range = buffer != nullptr ? buffer->size : 0;
    update.offset = 0;
    update.descriptorType = type;
    return update;
}

// A null store is skipped, so a variant can be left without one while the update lists go on
// growing for the next stage.
void store(RenderTechniqueDescriptorSetHelper* sets,
           std::vector<RenderUtility::DescriptorSetBufferUpdate> const& buffers,
           std::vector<RenderUtility::DescriptorSetImageUpdate> const& images) {
    if (sets != nullptr) {
        sets->setRenderTechniqueDataContents(static_cast<std::uint32_t>(buffers.size()), buffers.data(),
                                             static_cast<std::uint32_t>(images.size()), images.data());
    }
}

} // namespace

SinglePassRenderTechniqueLightBasedSelector::Variant
SinglePassRenderTechniqueLightBasedSelector::chooseVariant(std::uint32_t effectFlags) {
    // Direct lighting is tested first, so the shadow flag counts only together with it: flags 2
    // give Unlit, 1 gives Lit and 3 gives LitShadowed.
    if ((effectFlags & Effect::EFFECT_FLAG_DIRECT_LIGHTING) == 0) {
        return Variant::Unlit;
    }
    return (effectFlags & Effect::EFFECT_FLAG_SHADOWS) != 0 ? Variant::LitShadowed : Variant::Lit;
}

RenderTechniqueDescriptorSetHelper*
SinglePassRenderTechniqueLightBasedSelector::getTechniqueSets(Effect const* effect) const {
    // A null effect counts as flags 0 and so gets the unlit store.
    switch (chooseVariant(effect != nullptr ? effect->getEffectFlags() : 0)) {
    case Variant::Lit:
        return litSets;
    case Variant::LitShadowed:
        return litShadowedSets;
    case Variant::Unlit:
        break;
    }
    return unlitSets;
}

MwRenderTechniqueData
SinglePassRenderTechniqueLightBasedSelector::getTechniqueData(Effect const* effect) const {
    // Makes the same choice as getTechniqueSets, so the data returned belongs to the same variant
    // as the store for that effect.
    switch (chooseVariant(effect != nullptr ? effect->getEffectFlags() : 0)) {
    case Variant::Lit:
        return litTechniqueData;
    case Variant::LitShadowed:
        return litShadowedTechniqueData;
    case Variant::Unlit:
        break;
    }
    return unlitTechniqueData;
}

void SinglePassRenderTechniqueLightBasedSelector::setAdditionalImageData(
    RenderUtility::DescriptorSetImageUpdate const* images, std::uint64_t count) {
    // Images appended after postInitialize do not reach the stores, because the list is handed
    // over only there.
    for (std::uint64_t i = 0; i < count; ++i) {
        imageUpdates.push_back(images[i]);
    }
}

// Works in stages from unlit to shadowed, and a failure leaves the stages already stored in place.
// Nothing clears the lists, so a second call would append the same bindings again.
bool SinglePassRenderTechniqueLightBasedSelector::postInitialize(SharedDataSink& sink,
                                                                 std::uint64_t shadowMapImageSlot,
                                                                 std::uint64_t lightDataBufferSlot) {
    SinkSharedCommonTechniqueData* common = sink.getSharedDataEntry<SinkSharedCommonTechniqueData>();
    if (common == nullptr || common->buffer == nullptr) {
        logMissingEntry("SinkSharedCommonTechniqueData");
        return false;
    }
    bufferUpdates.push_back(bufferBinding(0, common->buffer, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER));
    store(unlitSets, bufferUpdates, imageUpdates);

    // Either light input is enough to go on. With neither, the result is true even if the shadow
    // flag is set, and the lit and shadowed stores are left untouched.
    if ((lightingFlags & (LIGHTING_INPUT_TILED_LIGHT_LISTS | LIGHTING_INPUT_LIGHT_BUFFERS)) == 0) {
        return true;
    }
    SinkSharedCommonLightData* light = sink.getSharedDataEntry<SinkSharedCommonLightData>();
    // A producer whose light buffers got no memory publishes the entry without them.
    if (light == nullptr || light->lightParameters == nullptr || light->lightArray == nullptr) {
        logMissingEntry("SinkSharedCommonLightData");
        return false;
    }
    bufferUpdates.push_back(
        bufferBinding(1, light->lightParameters, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER));
    // The descriptor type has to match the kind of buffer the producer made, which the record
    // reports in lightArrayIsUniformBuffer.
    bufferUpdates.push_back(bufferBinding(2, light->lightArray,
                                          light->lightArrayIsUniformBuffer
                                              ? mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER
                                              : mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER));
    // Binding 3 is present only with tiled light lists. Its buffer comes from a slot of renderNode
    // and not from the sink.
    if ((lightingFlags & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
        mwGfx::MwBufferSlotResource const slot =
            renderTechniqueRecording().bufferSlotDefinition(renderNode, lightDataBufferSlot);
        RenderUtility::DescriptorSetBufferUpdate update;
        update.binding = 3;
        update.buffer = slot.buffer;
        update.range = slot.size;
        update.offset = 0;
        update.descriptorType = mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;
        bufferUpdates.push_back(update);
    }
    // Stored before the shadow record is looked up, so lit effects keep their bindings even when
    // that record is missing.
    store(litSets, bufferUpdates, imageUpdates);

    if ((lightingFlags & LIGHTING_INPUT_SHADOWS) == 0) {
        return true;
    }
    SinkSharedShadowMapData* shadow = sink.getSharedDataEntry<SinkSharedShadowMapData>();
    if (shadow == nullptr) {
        logMissingEntry("SinkSharedShadowMapData");
        return false;
    }
    // The shadow indices come from the light record, the receiver data from the shadow record. If
    // either pointer is null, its binding is still listed, with a null buffer.
    bufferUpdates.push_back(bufferBinding(4, light->shadowIndices, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER));
    bufferUpdates.push_back(bufferBinding(5, shadow->receiverData, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER));
    RenderUtility::DescriptorSetImageUpdate shadowMap;
    shadowMap.binding = 6;
    mwGfx::MwImageSlotResource const image =
        renderTechniqueRecording().imageSlotDefinition(renderNode, shadowMapImageSlot);
    // Without a shadow sampler the entry carries the image view and a null sampler.
    shadowMap.entries.push_back(
        {image.view, shadow->shadowSampler ? shadow->shadowSampler->getMwSampler() : nullptr});
    // Added only after the unlit and lit stores were filled, so image 6 reaches the shadowed store
    // alone.
    imageUpdates.push_back(shadowMap);
    store(litShadowedSets, bufferUpdates, imageUpdates);
    return true;
}

} // namespace mwRenderer
