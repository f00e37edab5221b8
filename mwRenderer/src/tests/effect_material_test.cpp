// Effects (binding and input order, shared layouts, pipeline kinds, semantics) and materials
// (descriptor cache, sets never rewritten in place, dynamic state).

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"
#include "testing/LogCapture.h"

#include <vector>

using namespace mwRenderer;
using fakegfx::state;
using mwGfx::MwBindingDefinition;

namespace {

// Drives effects and materials through the resource manager and reads back what reached a fake
// graphics layer, which records pipelines, descriptor writes and calls by name. Most material
// tests start from makeEffect, initialize a material from it and then follow the material's
// descriptor cache and the sets written from that cache. Releasing the last pointer to a resource
// only queues it, so tests that check the end of a lifetime also call destroyPendingResources.
// Image views, samplers and buffers are made-up addresses that serve only to be compared.
constexpr std::uint32_t kVS = mwGfx::MW_SHADER_STAGE_VERTEX;
constexpr std::uint32_t kFS = mwGfx::MW_SHADER_STAGE_FRAGMENT;

class EffectMaterialTest : public ::testing::Test {
protected:
    // Declared ahead of the manager because the manager's initializer reads the fake's state, and
    // so that the fake is torn down last.
    fakegfx::Scope fake;
    RenderResourceManager manager{state().manager()};

    // The words are just the SPIR-V magic number and a zero, with no entry point or inputs. That
    // is enough where only the slot and the handle of a module matter.
    SharedPtr<ShaderModule> module(const char* name) {
        const std::uint32_t words[2] = {0x07230203u, 0u};
        return manager.createShaderModule(name, words, sizeof(words));
    }

    // Set 0: a uniform buffer at binding 0; set 1 empty; set 2: combined image sampler (2 elements) at
    // binding 0, sampled image at 1, storage buffer at 2.
    SharedPtr<Effect> makeEffect() {
        SharedPtr<ShaderModule> vs = module("vs");
        SharedPtr<ShaderModule> fs = module("fs");
        ShaderPipelineDefinition definition;
        definition.stages[0] = {vs, "main"};
        definition.stages[4] = {fs, "main"};
        // The fields used here are type, stages, descriptor count and, in fourth place, the
        // binding number. Set 2 lists its bindings as 2, 0, 1 on purpose, so that the effect has
        // something to sort.
        static const MwBindingDefinition set0[1] = {{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, kVS, 1, 0, 1}};
        static const MwBindingDefinition set2[3] = {
            {mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER, kFS, 1, 2, 1},
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, kFS, 2, 0, 1},
            {mwGfx::MW_DESCRIPTOR_SAMPLED_IMAGE, kFS, 1, 1, 1},
        };
        const std::uint64_t counts[3] = {1, 0, 3};
        // A set without bindings takes a null array together with a count of 0, but it still keeps
        // its place, so the last set has index 2.
        const MwBindingDefinition* bindings[3] = {set0, nullptr, set2};
        SharedPtr<Effect> effect = manager.createEffect();
        effect->initialize(definition, 3, counts, bindings, nullptr, 0, Effect::EFFECT_FLAG_DIRECT_LIGHTING);
        // Semantic 7 leads to the combined image samplers (set 2, binding 0) and semantic 9 to the
        // storage buffer (set 2, binding 2). The cache tests look descriptors up through these
        // numbers.
        effect->setShaderSemanticMapping(7, 2, 0);
        effect->setShaderSemanticMapping(9, 2, 2);
        return effect;
    }
};

TEST_F(EffectMaterialTest, BindingsAreSortedAndShareLayouts) {
    SharedPtr<Effect> effect = makeEffect();
    const MwBindingDefinition* sorted = nullptr;
    std::uint64_t count = 0;
    effect->getDescriptorLayoutDefinition(2, sorted, count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sorted[0].binding, 0u);
    EXPECT_EQ(sorted[1].binding, 1u);
    EXPECT_EQ(sorted[2].binding, 2u);
    EXPECT_EQ(effect->getDescriptorSetCount(), 3u);
    EXPECT_EQ(effect->getDescriptorBindingsCount(1), 0u);
    // An empty set inside the range has no layout object at all, so whoever reads the handle has
    // to expect null.
    EXPECT_EQ(effect->getDescriptorSetLayoutHandle(1), nullptr);
    EXPECT_EQ(effect->getDescriptorBindingsCount(3), 0u); // past the set count

    // The same bindings given in sorted order reach the same layout.
    const MwBindingDefinition inOrder[3] = {sorted[0], sorted[1], sorted[2]};
    const std::uint64_t counts[3] = {0, 0, 3};
    const MwBindingDefinition* bindings[3] = {nullptr, nullptr, inOrder};
    SharedPtr<Effect> other = manager.createEffect();
    other->initialize(ShaderPipelineDefinition{}, 3, counts, bindings, nullptr, 0, 0);
    // The layout handles are equal although makeEffect listed the bindings as 2, 0, 1 and this
    // effect as 0, 1, 2, and although this effect has no shaders.
    EXPECT_EQ(other->getDescriptorSetLayoutHandle(2), effect->getDescriptorSetLayoutHandle(2));
    EXPECT_EQ(effect->getEffectFlags(), 1u);
}

TEST_F(EffectMaterialTest, InputsAreSortedByLocation) {
    // Each entry is semantic, then location. The locations arrive as 2, 0, 1, so semantic 0x10005
    // has to move from last place to the middle.
    const Effect::VertexShaderInput inputs[3] = {{2, 2}, {0, 0}, {0x10005, 1}};
    SharedPtr<Effect> effect = manager.createEffect();
    // An effect may have no shaders and no sets; with a set count of 0 the count and binding
    // arrays may be null.
    effect->initialize(ShaderPipelineDefinition{}, 0, nullptr, nullptr, inputs, 3, 0);
    const Effect::VertexShaderInput* sorted = nullptr;
    std::uint64_t count = 0;
    effect->getVertexInputLayout(sorted, count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sorted[0].location, 0u);
    EXPECT_EQ(sorted[1].location, 1u);
    EXPECT_EQ(sorted[1].semantic, 0x10005u);
    EXPECT_EQ(sorted[2].location, 2u);
}

TEST_F(EffectMaterialTest, StagesDecideThePipelineKind) {
    struct Case {
        const char* what;
        std::vector<int> slots;     // ShaderPipelineDefinition slots with a module
        std::uint32_t graphicsMask; // 0: no graphics pipeline
        bool compute;
    };
    // The mask is the sum of 1 << slot over slots 0 to 4: {0, 4} gives 1 + 16 = 17 and all five
    // give 31. Slot 5 is compute and never enters the mask, so {0, 4, 5} gives 17 as well.
    const Case cases[] = {
        {"compute only", {5}, 0, true},
        {"vertex and fragment", {0, 4}, 17, false},
        {"depth only", {0}, 1, false},
        {"all graphics stages", {0, 1, 2, 3, 4}, 31, false},
        {"graphics and compute", {0, 4, 5}, 17, true},
        {"none", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShaderPipelineDefinition definition;
        for (int slot : c.slots) {
            definition.stages[slot].module = module("m");
        }
        // The fake keeps the pipelines of all cases in one list, so each case looks only at the
        // records added after this point.
        const std::uint64_t before = state().pipelines.size();
        SharedPtr<Effect> effect = manager.createEffect();
        effect->initialize(definition, 0, nullptr, nullptr, nullptr, 0, 0);
        EXPECT_EQ(effect->getGraphicsShaderPipeline() != nullptr, c.graphicsMask != 0);
        EXPECT_EQ(effect->getComputeShaderPipeline() != nullptr, c.compute);
        for (std::uint64_t i = before; i < state().pipelines.size(); ++i) {
            const fakegfx::PipelineRecord* record = state().pipelines[i];
            // A mask of 0 marks a compute record. The case with both kinds adds two records, and
            // this test tells them apart without relying on their order.
            if (record->stageMask != 0) {
                EXPECT_EQ(record->stageMask, c.graphicsMask);
                EXPECT_EQ(record->modules[0],
                          c.graphicsMask & 1 ? definition.stages[0].module->getMwShaderModule() : nullptr);
            } else {
                // A compute record keeps its module at index 0, although the module sits in slot 5
                // of the definition.
                EXPECT_EQ(record->modules[0], definition.stages[5].module->getMwShaderModule());
            }
        }
    }
}

// A vertex shader that reads an input location no vertex input of its effect gives would read undefined
// values: the effect gets no graphics pipeline, and the refusal names the effect and the location.
TEST_F(EffectMaterialTest, VertexShaderReadingAnInputTheEffectLacksGetsNoPipeline) {
    // Locations 0 (position), 1 and 2 (the two columns of a matrix); the vertex index is built in.
    const char* source =
        "#version 450\n"
        "layout(location = 0) in vec3 position;\n"
        "layout(location = 1) in mat2 basis;\n"
        "void main() {\n"
        "    gl_Position = vec4(position + vec3(basis[0], basis[1].x + float(gl_VertexIndex)), 1.0);\n"
        "}\n";
    // This test needs real SPIR-V, because the input locations are read from the vertex module and
    // the two words of module() declare none.
    std::vector<std::uint32_t> words;
    ASSERT_TRUE(ShaderUtility::parseToSpirv(mwGfx::MW_SHADER_STAGE_VERTEX, source, nullptr, 0, nullptr, 0,
                                            nullptr, 0, words, nullptr));
    // The size is in bytes, four for each word.
    SharedPtr<ShaderModule> vs = manager.createShaderModule("reader.vert", words.data(), words.size() * 4);
    // Semantic, then location: the first three entries cover locations 0 to 2, and the fourth
    // gives location 3, which the shader does not read.
    const Effect::VertexShaderInput all[4] = {{0, 0}, {5, 1}, {1, 2}, {2, 3}};
    struct Case {
        const char* what;
        const char* name;         // null: unnamed
        std::uint64_t inputCount; // the first entries of `all`
        const char* refusal;      // null: the pipeline is made
    };
    // The mat2 takes locations 1 and 2, so with two inputs (locations 0 and 1) location 2 is
    // missing. With no inputs all three are missing and the message names the lowest, 0. An input
    // that the shader does not read is no reason to refuse.
    const Case cases[] = {
        {"every location given", "reader", 3, nullptr},
        {"more inputs than read", "reader", 4, nullptr},
        {"the matrix's second column missing", "reader", 2,
         "Effect \"reader\": its vertex shader \"reader.vert\" reads input location 2, which the effect's 2 "
         "vertex inputs do not give"},
        {"no vertex inputs", nullptr, 0,
         "Effect (unnamed): its vertex shader \"reader.vert\" reads input location 0, which the effect's 0 "
         "vertex inputs do not give"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShaderPipelineDefinition definition;
        definition.stages[0] = {vs, "main"};
        definition.stages[4] = {module("fs"), "main"};
        SharedPtr<Effect> effect = c.name != nullptr ? manager.createEffect(c.name) : manager.createEffect();
        const std::uint64_t pipelinesBefore = state().pipelines.size();
        // A new capture for each case, so a refusal logged by one case cannot show up in the next.
        LogCapture log;
        EXPECT_EQ(effect->initialize(definition, 0, nullptr, nullptr, all, c.inputCount, 0),
                  c.refusal == nullptr);
        EXPECT_EQ(effect->getGraphicsShaderPipeline() != nullptr, c.refusal == nullptr);
        // A refused effect must not have made a pipeline at all, not even one that is destroyed
        // again afterwards.
        EXPECT_EQ(state().pipelines.size() - pipelinesBefore, c.refusal == nullptr ? 1u : 0u);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.contains(c.refusal, "[ERROR] ")) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST_F(EffectMaterialTest, PipelinesGoAtOnceAndTheEffectAtTheEndOfTheFrame) {
    SharedPtr<Effect> effect = makeEffect();
    // Saved now, because the pointer is empty after the reset and the id is the only way left to
    // find the effect.
    const std::uint32_t id = effect->id;
    // The fake's pipeline handles point to its own records, which stay readable after the pipeline
    // is destroyed, so the flag can be checked below.
    auto* pipeline = reinterpret_cast<fakegfx::PipelineRecord*>(effect->getGraphicsShaderPipeline());
    effect.reset();
    EXPECT_TRUE(pipeline->destroyed);
    // Until the pass over pending resources runs, the id still finds the effect, but an effect
    // without its pipeline.
    SharedPtr<Effect> found = manager.getEffect(EffectHandle(id));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getGraphicsShaderPipeline(), nullptr);
    // The lookup made a new holder, which has to go before the pass can free the effect.
    found.reset();
    manager.destroyPendingResources();
    EXPECT_FALSE(manager.getEffect(EffectHandle(id)));
    // Exactly one call: releasing the looked-up pointer does not destroy the pipeline a second
    // time.
    EXPECT_EQ(state().count("mwDestroyGraphicsShaderPipeline"), 1u);
}

TEST_F(EffectMaterialTest, StageLookupAndSemantics) {
    LogCapture log;
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<ShaderModule> gs = module("gs");
    effect->setShaderModule(mwGfx::MW_SHADER_STAGE_GEOMETRY, gs.get(), "main");
    EXPECT_EQ(effect->getShader(mwGfx::MW_SHADER_STAGE_GEOMETRY), gs.get());
    // The value 3 is two stage bits at once, 1 and 2, and so names no single slot. The call logs
    // at fatal level but returns, and the test goes on.
    effect->setShaderModule(static_cast<mwGfx::MwShaderStageFlags>(3), gs.get(), nullptr);
    EXPECT_TRUE(log.contains("Invalid shaderstage specified for setShader mwRenderer/src/Effect:276",
                             "[FATAL ERROR] "));
    // Transfer is a pipeline stage without a shader slot, so the lookup logs and gives null.
    EXPECT_EQ(effect->getShader(mwGfx::MW_SHADER_STAGE_TRANSFER), nullptr);
    EXPECT_TRUE(log.contains("Invalid shaderstage specified for getShader mwRenderer/src/Effect:165"));

    // The value 42 shows whether a failed lookup writes to its outputs; the set index has to come
    // back unchanged.
    std::uint64_t set = 42;
    std::uint64_t binding = 42;
    EXPECT_FALSE(effect->getShaderSemanticMapping(3, set, binding));
    EXPECT_EQ(set, 42u);
    effect->setShaderSemanticMapping(3, 1, 4);
    // Mapping a semantic again replaces the earlier entry: the lookup gives set 2, binding 1 and
    // no longer set 1, binding 4.
    effect->setShaderSemanticMapping(3, 2, 1);
    ASSERT_TRUE(effect->getShaderSemanticMapping(3, set, binding));
    EXPECT_EQ(set, 2u);
    EXPECT_EQ(binding, 1u);
}

// ---- Materials ----

TEST_F(EffectMaterialTest, CacheIsSizedByBindingType) {
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 5);
    EXPECT_EQ(material->getRenderTypeId(), 5u);
    // No set exists before the first populate call. Indices 3 and 4 lie past the effect's three
    // sets and also give null.
    for (std::uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(material->getDescriptorSet(i), nullptr) << i;
    }
    struct Expect {
        std::uint64_t binding, views, samplers, buffers;
    };
    // The combined binding has two elements, each with a view and a sampler. The sampled image
    // needs a view only, and the storage buffer needs one buffer with one offset.
    const Expect expected[3] = {{0, 2, 2, 0}, {1, 1, 0, 0}, {2, 0, 0, 1}};
    const auto& cache = material->getDescriptorCache(2);
    ASSERT_EQ(cache.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cache[i].binding, expected[i].binding);
        EXPECT_EQ(cache[i].imageViews.size(), expected[i].views);
        EXPECT_EQ(cache[i].samplers.size(), expected[i].samplers);
        EXPECT_EQ(cache[i].buffers.size(), expected[i].buffers);
        EXPECT_EQ(cache[i].offsets.size(), expected[i].buffers);
    }
    EXPECT_TRUE(material->getDescriptorCache(1).empty());
}

TEST_F(EffectMaterialTest, SetsAreNeverRewrittenInPlace) {
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    // The counter stays at 1 for the whole test, so every release falls in the same frame and a
    // released set cannot come back as the next new one. The handle comparisons below depend on
    // that.
    state().frameCounter = 1;

    auto* v0 = reinterpret_cast<mwGfx::_MwImageView*>(0x100);
    auto* v1 = reinterpret_cast<mwGfx::_MwImageView*>(0x200);
    auto* v2 = reinterpret_cast<mwGfx::_MwImageView*>(0x300);
    auto* s0 = reinterpret_cast<mwGfx::_MwSampler*>(0x10);
    auto* s1 = reinterpret_cast<mwGfx::_MwSampler*>(0x20);
    auto* b0 = reinterpret_cast<mwGfx::_MwBuffer*>(0x1000);
    mwGfx::_MwImageView* views[2] = {v0, v1};
    mwGfx::_MwSampler* samplers[2] = {s0, s1};
    mwGfx::_MwImageView* single[1] = {v2};
    mwGfx::_MwBuffer* buffers[1] = {b0};
    const std::uint64_t offsets[1] = {256};
    const std::uint64_t sizes[1] = {64};
    // Each update fills only the arrays its binding type uses: views and samplers for binding 0,
    // views for binding 1, buffers with offsets and sizes for binding 2.
    MwDescriptorUpdate updates[3];
    updates[0].binding = 0;
    updates[0].descriptorCount = 2;
    updates[0].imageViews = views;
    updates[0].samplers = samplers;
    updates[1].binding = 1;
    updates[1].descriptorCount = 1;
    updates[1].imageViews = single;
    updates[2].binding = 2;
    updates[2].descriptorCount = 1;
    updates[2].buffers = buffers;
    updates[2].offsets = offsets;
    updates[2].sizes = sizes;
    material->allocateAndPopulateDescriptorSet(2, updates, 3);
    mwGfx::_MwDescriptorSet* first = material->getDescriptorSet(2);
    ASSERT_NE(first, nullptr);
    // Three updates reach the graphics layer as one write to one set.
    ASSERT_EQ(state().descriptorWrites.size(), 1u);
    EXPECT_EQ(state().descriptorWrites[0].set, first);

    // Populating again writes a fresh set and releases the first one, which is not handed out in
    // this frame.
    material->allocateAndPopulateDescriptorSet(2, updates, 3);
    mwGfx::_MwDescriptorSet* second = material->getDescriptorSet(2);
    EXPECT_NE(second, first);
    EXPECT_EQ(state().descriptorWrites.back().set, second);
    EXPECT_EQ(state().handles("mwSignalDescriptorSetUnused"), (std::vector<const void*>{first}));

    // Changing one texture element rewrites every binding of the set into a new set.
    material->updateTextures(2, 0, single, 1, 1);
    mwGfx::_MwDescriptorSet* third = material->getDescriptorSet(2);
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    const fakegfx::DescriptorWrite& write = state().descriptorWrites.back();
    EXPECT_EQ(write.set, third);
    ASSERT_EQ(write.updates.size(), 3u);
    // The call replaced element 1 of binding 0 only: element 0 is still v0 and element 1 is now
    // v2. The samplers and the buffer come from the material's cache.
    EXPECT_EQ(write.updates[0].imageViews[0], v0);
    EXPECT_EQ(write.updates[0].imageViews[1], v2);
    EXPECT_EQ(write.updates[0].samplers[1], s1);
    EXPECT_EQ(write.updates[2].buffers[0], b0);
    EXPECT_EQ(write.updates[2].offsets[0], 256u);

    // A buffer update keeps the images.
    auto* b1 = reinterpret_cast<mwGfx::_MwBuffer*>(0x2000);
    mwGfx::_MwBuffer* newBuffers[1] = {b1};
    const std::uint64_t newOffsets[1] = {512};
    material->updateBuffers(2, 2, newBuffers, newOffsets, sizes, 1, 0);
    mwGfx::_MwBuffer* const* cachedBuffer = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Semantic 9 was mapped to set 2, binding 2 by makeEffect. The size is still 64 because the
    // same sizes array was passed again.
    material->fetchCachedBufferForSemantic(9, 0, cachedBuffer, offset, size);
    ASSERT_NE(cachedBuffer, nullptr);
    EXPECT_EQ(*cachedBuffer, b1);
    EXPECT_EQ(offset, 512u);
    EXPECT_EQ(size, 64u);
    // The v2 of the earlier texture change is still there, so each write starts from the current
    // cache and not from the updates first passed in.
    EXPECT_EQ(state().descriptorWrites.back().updates[0].imageViews[1], v2);

    // Destroying the material releases its current set.
    const std::uint64_t signalsBefore = state().count("mwSignalDescriptorSetUnused");
    material.reset();
    manager.destroyPendingResources();
    // Only one more signal, because the earlier sets were given back as they were replaced.
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), signalsBefore + 1);
}

TEST_F(EffectMaterialTest, CacheReads) {
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    auto* v0 = reinterpret_cast<mwGfx::_MwImageView*>(0x100);
    auto* v1 = reinterpret_cast<mwGfx::_MwImageView*>(0x200);
    auto* s0 = reinterpret_cast<mwGfx::_MwSampler*>(0x10);
    mwGfx::_MwImageView* views[2] = {v0, v1};
    mwGfx::_MwSampler* samplers[2] = {s0, s0};
    MwDescriptorUpdate update;
    update.binding = 0;
    update.descriptorCount = 2;
    update.imageViews = views;
    update.samplers = samplers;
    // An update list may name fewer bindings than the set has; here only binding 0 is given.
    material->allocateAndPopulateDescriptorSet(2, &update, 1);

    // An update without samplers keeps the cached ones.
    mwGfx::_MwImageView* other[2] = {v1, v0};
    update.imageViews = other;
    update.samplers = nullptr;
    material->allocateAndPopulateDescriptorSet(2, &update, 1);

    mwGfx::_MwImageView* const* cachedViews = nullptr;
    mwGfx::_MwSampler* const* cachedSamplers = nullptr;
    // Semantic 7 stands for set 2, binding 0. Element 1 of the swapped array is v0, while the
    // sampler is the one from the first call.
    material->fetchCachedImageViewForSemantic(7, 1, cachedViews, cachedSamplers);
    ASSERT_NE(cachedViews, nullptr);
    EXPECT_EQ(*cachedViews, v0);
    EXPECT_EQ(*cachedSamplers, s0);

    struct Case {
        const char* what;
        ShaderResourceSemantic semantic;
        std::uint64_t element;
    };
    // Semantic 1 was never mapped, semantic 9 leads to a storage buffer without views, and binding
    // 0 has only elements 0 and 1.
    const Case misses[] = {
        {"unmapped semantic", 1, 0}, {"buffer binding", 9, 0}, {"element past the count", 7, 2}};
    for (const Case& c : misses) {
        SCOPED_TRACE(c.what);
        // Filled with an arbitrary non-null address, so a null afterwards proves that a miss
        // clears both outputs. The pointers are compared and not followed.
        cachedViews = reinterpret_cast<mwGfx::_MwImageView* const*>(&update);
        cachedSamplers = reinterpret_cast<mwGfx::_MwSampler* const*>(&update);
        material->fetchCachedImageViewForSemantic(c.semantic, c.element, cachedViews, cachedSamplers);
        EXPECT_EQ(cachedViews, nullptr);
        EXPECT_EQ(cachedSamplers, nullptr);
    }

    const Material::CachedDescriptorSetDataEntry* entry = nullptr;
    const MwBindingDefinition* definition = nullptr;
    // Takes a set and a binding. The entry exists although binding 1 was never given a view,
    // because the cache is laid out when the material is initialized.
    material->fetchCachedDescriptorDataEntry(2, 1, entry, definition);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(definition->type, mwGfx::MW_DESCRIPTOR_SAMPLED_IMAGE);
    // Set 2 has no binding 3. Both outputs still point to the previous result, so the call itself
    // has to set them to null.
    material->fetchCachedDescriptorDataEntry(2, 3, entry, definition);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(definition, nullptr);
    material->fetchCachedDescriptorDataEntry(5, 0, entry, definition);
    EXPECT_EQ(definition, nullptr);
}

TEST_F(EffectMaterialTest, ExternalSetsAreNeverReleasedByTheMaterial) {
    SharedPtr<Effect> effect = makeEffect();
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    mwGfx::_MwDescriptorSet* given = nullptr;
    // Allocated through the effect and not by the material, so the test remains the owner of this
    // set.
    effect->allocateDescriptorSets(0, &given, 1);
    // The last argument marks the set as external: the material uses it but must not give it back.
    material->setDescriptorSet(0, given, true);
    // Replaces the external set with one of the material's own, written without any updates. No
    // signal may follow, since the replaced set was not the material's.
    material->allocateAndPopulateDescriptorSet(0, nullptr, 0);
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), 0u);
    material->setDescriptorSet(0, given, true); // releases the material's own set
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), 1u);
    material.reset();
    manager.destroyPendingResources();
    // The material was holding the external set when it was destroyed, so the count stays at 1.
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), 1u);
}

TEST_F(EffectMaterialTest, MaterialKeepsItsEffectAlive) {
    SharedPtr<Material> material = manager.createMaterial();
    {
        SharedPtr<Effect> effect = makeEffect();
        material->initialize(effect.get(), 0);
    }
    manager.destroyPendingResources(); // the effect has no other holder now
    ASSERT_NE(material->getEffect(), nullptr);
    // The first call allocates a set and the second replaces it, which gives the first signal.
    // Destroying the material gives back the remaining set, which makes two.
    material->allocateAndPopulateDescriptorSet(0, nullptr, 0);
    material->allocateAndPopulateDescriptorSet(0, nullptr, 0);
    material.reset();
    manager.destroyPendingResources(); // returns its set through the effect, then the effect goes
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), 2u);
    EXPECT_EQ(state().count("mwDestroyGraphicsShaderPipeline"), 1u);
    // One pass is enough for both: freeing the material drops the last pointer to the effect, and
    // the effect is handled in the same pass.
    EXPECT_EQ(manager.getPendingCount(), 0u);
}

TEST_F(EffectMaterialTest, DynamicStateKeepsItsOwnArrays) {
    SharedPtr<Material> material = manager.createMaterial();
    std::vector<mwGfx::MwViewport> viewports(2);
    viewports[1].width = 640.0f;
    mwGfx::MwRect2D scissor{0, 0, 64, 32};
    // This local hides the fake's state() function for the rest of the test.
    mwGfx::MwDynamicStateData state;
    state.viewports = viewports.data();
    state.viewportCount = 2;
    state.scissors = &scissor;
    state.scissorCount = 1;
    state.blendConstants[2] = 0.5f;
    material->setDynamicState(state);
    // Storing the same state twice has to replace the kept arrays and not add to them, so the
    // viewport count below is still 2.
    material->setDynamicState(state);
    // Overwrites the caller's array with default viewports in the same storage. A material that
    // had kept only the pointer would no longer show the width of 640.
    viewports.assign(2, mwGfx::MwViewport{});
    const mwGfx::MwDynamicStateData& stored = material->getDynamicState();
    EXPECT_NE(stored.viewports, viewports.data());
    EXPECT_EQ(stored.viewportCount, 2u);
    EXPECT_EQ(stored.viewports[1].width, 640.0f);
    EXPECT_EQ(stored.scissors[0].height, 32u);
    EXPECT_EQ(stored.blendConstants[2], 0.5f);
}

} // namespace
