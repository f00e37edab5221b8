// Effects and materials of the asset loader.

#include "src/loader/AssetLoader.h"

#include "src/loader/AssetLoaderTables.h"
#include "src/loader/LoaderLog.h"

#include <array>
#include <map>
#include <tuple>

namespace mw {

using namespace mwRenderer;

namespace {

// Counts binding records, not descriptors: a record whose block.count is 4 still adds one. The
// lighting flags below depend on this number.
uint64_t setZeroBindingCount(const QarMaterialDescriptor& descriptor) {
    uint64_t n = 0;
    for (const QarMaterialBinding& b : descriptor.bindings) {
        n += b.block.setIndex == 0 ? 1 : 0;
    }
    return n;
}

} // namespace

// Has to run before generateMaterials, which indexes both tables without checking their length.
// The first loop gives each material its render type, and the second derives effect flags from
// those types. A material without an extra record keeps the default type, and if two records name
// the same material the later one wins.
void AssetLoader::generateExtraMaterialAndEffectData() {
    materialExtraData_.assign(records_.materials.size(), MaterialExtraData{});
    for (const MaterialExtraDataBlock& extra : records_.materialExtras) {
        materialExtraData_[extra.materialIndex].renderTypeId =
            manager_->getRenderTypeIDForName(records_.name(extra.renderTypeNameIndex).c_str());
    }
    // One entry per descriptor, not per material. Assigning fresh entries also clears the flags of
    // an earlier run, which matters because the loop below only adds bits.
    effectExtraData_.assign(records_.materialDescriptors.size(), EffectExtraData{});
    const uint64_t opaque = manager_->getRenderTypeIDForName("OPAQUE");
    const uint64_t foliage = manager_->getRenderTypeIDForName("FOLIAGE");
    const uint64_t transparent = manager_->getRenderTypeIDForName("TRANSPARENT");
    const uint64_t translucent = manager_->getRenderTypeIDForName("TRANSLUCENT");
    for (size_t m = 0; m < records_.materials.size(); ++m) {
        const uint32_t d = records_.materials[m].head.descriptorIndex;
        const uint64_t n = setZeroBindingCount(records_.materialDescriptors[d]);
        const uint64_t type = materialExtraData_[m].renderTypeId;
        // A reference into the table, so materials that share a descriptor add up their flags.
        // With five set 0 bindings, a TRANSLUCENT material adds direct lighting alone and an
        // OPAQUE one adds shadows too; the effect then has both, in either order.
        uint32_t& flags = effectExtraData_[d].effectFlags;
        if (type == opaque || type == foliage || type == transparent) {
            // Up to two bindings set no flag. The three that the transparentLit contract lists in
            // set 0 give direct lighting, and the seven of the clustered lit passes give shadows
            // as well.
            if (n == 3 || n == 4) {
                flags |= Effect::EFFECT_FLAG_DIRECT_LIGHTING;
            } else if (n >= 5) {
                flags |= Effect::EFFECT_FLAG_DIRECT_LIGHTING | Effect::EFFECT_FLAG_SHADOWS;
            }
        } else if (type == translucent) {
            // The limits lie two higher than above, in line with the two extra set 0 bindings of
            // the translucent contract, the scene chain and its level count. That contract has
            // nine in set 0, which gives both flags; four or fewer give none.
            if (n == 5 || n == 6) {
                flags |= Effect::EFFECT_FLAG_DIRECT_LIGHTING;
            } else if (n >= 7) {
                flags |= Effect::EFFECT_FLAG_DIRECT_LIGHTING | Effect::EFFECT_FLAG_SHADOWS;
            }
        }
    }
}

// Works in three passes that depend on each other: effects, descriptor set reservations,
// materials. Effects are appended in descriptor order, so effects_ must be empty at the start for
// a descriptor index to find its effect. The first failure ends the load, and what was appended
// before it stays in the lists.
bool AssetLoader::generateMaterials() {
    // Effects: one per material descriptor.
    effects_.reserve(records_.materialDescriptors.size());
    // Scratch lists, one per set number, emptied for each descriptor. They are indexed directly by
    // setIndex, which must not exceed kQarMaxSetIndex.
    std::array<std::vector<mwGfx::MwBindingDefinition>, kQarMaxSetIndex + 1> setBindings;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> semantics; // semantic, set, binding
    for (size_t d = 0; d < records_.materialDescriptors.size(); ++d) {
        const QarMaterialDescriptor& descriptor = records_.materialDescriptors[d];
        for (auto& list : setBindings) {
            list.clear();
        }
        semantics.clear();
        for (const QarMaterialBinding& binding : descriptor.bindings) {
            const MaterialBindingBlock& b = binding.block;
            // Semantic 0 means that the binding has none. The others are collected here and
            // applied once the effect is initialized.
            if (b.semantic != 0) {
                semantics.emplace_back(b.semantic, b.setIndex, b.binding);
            }
            setBindings[b.setIndex].push_back({qarBindingType(b.kind), qarStageFlags(b.stageMask), b.count,
                                               b.binding, qarAccessFlags(b.access)});
        }

        const bool named = descriptor.head.nameIndex != kQarNoIndex;
        const std::string& name = records_.name(descriptor.head.nameIndex);
        SharedPtr<Effect> effect = named ? manager_->createEffect(name) : manager_->createEffect();

        // Sets keep their numbers: an empty set before a used one stays in place, without a layout.
        uint64_t setCount = 0;
        // setCount is the highest used set plus one. With bindings in sets 0 and 2 only, it
        // becomes 3, counts[1] is 0 and lists[1] is null. The list pointers refer into
        // setBindings, which must stay unchanged until initialize has returned.
        std::array<uint64_t, kQarMaxSetIndex + 1> counts{};
        std::array<const mwGfx::MwBindingDefinition*, kQarMaxSetIndex + 1> lists{};
        for (uint32_t s = 0; s <= kQarMaxSetIndex; ++s) {
            counts[s] = setBindings[s].size();
            lists[s] = setBindings[s].empty() ? nullptr : setBindings[s].data();
            if (counts[s] != 0) {
                setCount = s + 1;
            }
        }

        ShaderPipelineDefinition definition;
        for (const ShaderStageEntry& stage : descriptor.stages) {
            const int slot = qarStageSlot(stage.stage);
            // A stage without a slot is logged and left out, and the effect is still built from
            // the remaining stages.
            if (slot < 0) {
                loaderLog(mwCommon::Logger::FatalError,
                          "Error converting ShaderBlockHeader::Stage to shaderstage flag %s: %d",
                          "src/loader/AssetLoader", 894);
                continue;
            }
            definition.stages[slot] = {shaderModules_[stage.shaderIndex], "main"};
        }

        uint32_t flags = effectExtraData_[d].effectFlags;
        const Effect::VertexShaderInput* inputs = qarEffectInputs(records_, descriptor);
        // The contract of this effect has only two set 0 bindings, below the three at which the
        // count gives direct lighting, so the flag is added by name.
        if (named && name == "opaqueLitExplicitSRGB") {
            flags |= Effect::EFFECT_FLAG_DIRECT_LIGHTING;
        }
        // The count was checked against the table's length.
        const uint32_t inputCount = qarEffectInputCount(records_, descriptor);
        if (!effect->initialize(definition, setCount, counts.data(), lists.data(), inputs, inputCount,
                                flags)) {
            return fail(
                "effect \"%s\" (material descriptor %zu) cannot be set up: its vertex shader reads an "
                "input that its vertex layout %u does not give",
                name.c_str(), d, descriptor.head.vertexLayoutIndex);
        }
        for (const auto& [semantic, set, binding] : semantics) {
            effect->setShaderSemanticMapping(semantic, set, binding);
        }
        effects_.push_back(std::move(effect));
    }

    // Descriptor sets: reserved per effect, for the set of its last material.
    std::map<size_t, std::pair<uint32_t, uint64_t>> uses; // descriptor -> (set index, material count)
    for (const QarMaterial& material : records_.materials) {
        // The first use of a descriptor creates a zeroed entry. Three materials that use set 2 of
        // one descriptor end as the pair 2 and 3, which reserves three sets of that layout.
        auto& use = uses[material.head.descriptorIndex];
        use.first = material.head.setIndex;
        ++use.second;
    }
    for (const auto& [d, use] : uses) {
        Effect* effect = effects_[d].get();
        if (effect->getDescriptorBindingsCount(use.first) != 0) {
            manager_->getDescriptorSetPool()->reserve(effect->getDescriptorSetLayoutHandle(use.first),
                                                      use.second);
        }
    }

    // Materials: one per material record.
    Effect* opaqueLitDefault = nullptr;
    Effect* opaqueLitExplicitSRGB = nullptr;
    Effect* transparentUnlit = nullptr;
    Effect* transparentUnlitExplicitSRGB = nullptr;
    // Without explicitSRGB_ the four pointers stay null and are not read. They own nothing and
    // serve only to compare and replace effects below.
    if (explicitSRGB_) {
        opaqueLitDefault = manager_->getEffectForName("opaqueLitDefault").get();
        opaqueLitExplicitSRGB = manager_->getEffectForName("opaqueLitExplicitSRGB").get();
        transparentUnlit = manager_->getEffectForName("transparentUnlit").get();
        transparentUnlitExplicitSRGB = manager_->getEffectForName("transparentUnlitExplicitSRGB").get();
    }
    materials_.reserve(records_.materials.size());
    for (size_t j = 0; j < records_.materials.size(); ++j) {
        const QarMaterial& record = records_.materials[j];
        const QarMaterialDescriptor& descriptor = records_.materialDescriptors[record.head.descriptorIndex];
        Effect* effect = effects_[record.head.descriptorIndex].get();
        if (explicitSRGB_) {
            // Only to an effect that exists.
            if (opaqueLitDefault != nullptr && effect == opaqueLitDefault) {
                // The match is by effect object, not by name. If the sRGB variant is not loaded,
                // the material keeps the effect of its descriptor.
                if (opaqueLitExplicitSRGB != nullptr) {
                    effect = opaqueLitExplicitSRGB;
                }
            } else if (transparentUnlitExplicitSRGB != nullptr && effect == transparentUnlit) {
                effect = transparentUnlitExplicitSRGB;
            }
        }

        const std::string& name = records_.name(record.head.nameIndex);
        SharedPtr<Material> material =
            name.empty() ? manager_->createMaterial() : manager_->createMaterial(name);
        material->initialize(effect, materialExtraData_[j].renderTypeId);

        const uint32_t set = record.head.setIndex;
        // Asks the effect that was finally chosen, which may be the sRGB variant. If it has no
        // bindings in this set, the material gets no descriptor set.
        if (effect->getDescriptorBindingsCount(set) != 0) {
            // One entry per reference, sized before the first update points into them. The references
            // were checked against the set of the material's own descriptor; an sRGB variant whose set
            // the descriptor does not have gets an unwritten set.
            const bool checked = effects_[record.head.descriptorIndex]->getDescriptorBindingsCount(set) != 0;
            const size_t count = checked ? record.uniformDataIndices.size() : 0;
            std::vector<mwGfx::_MwImageView*> views(count, nullptr);
            std::vector<mwGfx::_MwSampler*> samplers(count, nullptr);
            std::vector<MwDescriptorUpdate> updates;
            updates.reserve(count);
            // k counts references, not updates. If the second of three references is a buffer,
            // views[1] and samplers[1] stay null, no update points at them, and updates ends with
            // two elements.
            for (size_t k = 0; k < count; ++k) {
                const QarUniformData& u = records_.uniformData[record.uniformDataIndices[k]];
                const MaterialBindingBlock& b = descriptor.bindings[u.head.bindingIndex].block;
                Texture* texture = nullptr;
                // The first word of the data is an index into textures_ for kinds 1 and 2 and into
                // cubemaps_ for kind 3; the second word picks the sampler for all of them.
                if (b.kind == 1 || b.kind == 2) {
                    texture = textures_[u.words[0]].get();
                } else if (b.kind == 3) {
                    texture = cubemaps_[u.words[0]].get();
                    // Only a material with exactly this name supplies the sky texture, and only
                    // while the manager has none, so a sky that is already set is kept.
                    if (name == "sky_material" && !manager_->getTextureWithSemantic(TEXTURE_SEMANTIC_SKY)) {
                        manager_->setTextureForSemantic(TEXTURE_SEMANTIC_SKY,
                                                        TextureHandle(texture->getId()));
                    }
                } else {
                    continue; // buffers and storage images are not material resources
                }
                views[k] = texture->getImageView()->getMwImageView();
                samplers[k] = samplers_[u.words[1]]->getMwSampler();
                MwDescriptorUpdate update;
                update.samplers = &samplers[k];
                update.imageViews = &views[k];
                update.descriptorCount = 1;
                update.binding = b.binding;
                updates.push_back(update);
            }
            // The updates point into views and samplers, so this call must come before the two
            // vectors go out of scope. With no updates the set is still requested.
            if (!material->allocateAndPopulateDescriptorSet(set, updates.data(), updates.size())) {
                return fail("material %zu \"%s\" got no descriptor set %u from the graphics layer", j,
                            name.c_str(), set);
            }
        }
        // One material is appended per record, in record order, so materials_ lines up with
        // records_.materials if it was empty before.
        materials_.push_back(std::move(material));
    }
    return true;
}

} // namespace mw
