// Technique selectors: the variant an effect's flags pick, the binding lists the light-based selector
// stores per lighting-input flags (with the routine's own buffers first and its images before the shadow
// map), missing sink records, and the by-name lookups of the routines' effects and materials.

#include "framework_render_sets.h"

#include "mwRenderer/src/renderpipeline/RenderTechniqueDescriptorSelector.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueLookup.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>

namespace {

using namespace rendersettest;
using mwRenderer::RenderTechniqueDescriptorSetHelper;
using mwRenderer::SinglePassRenderTechniqueLightBasedSelector;
using mwRenderer::RenderUtility::DescriptorSetBufferUpdate;
using mwRenderer::RenderUtility::DescriptorSetImageUpdate;
using mwRenderer::RenderUtility::DynamicMappableBuffer;
using mwRenderer::RenderUtility::DynamicNonMappableBuffer;

using Binding = std::pair<std::uint32_t, std::uint32_t>; // binding, descriptor type

// Fixture around one light-based selector wired to three descriptor stores. A test publishes sink
// records, calls postInitialize or a getter, and then reads the stores back through the static
// helpers below. GoogleTest builds a new fixture for each test, so stores and sink start empty.
class TechniqueSelectorTest : public ::testing::Test {
protected:
    TechniqueSelectorTest() {
        for (RenderTechniqueDescriptorSetHelper* h : {&unlit, &lit, &shadowed}) {
            h->setResourceManager(&manager);
        }
        selector.unlitSets = &unlit;
        selector.litSets = &lit;
        selector.litShadowedSets = &shadowed;
        // Each variant points at its own element of viewports, so comparing the address alone
        // tells which technique data the selector returned.
        selector.unlitTechniqueData.viewportState = &viewports[0];
        selector.litTechniqueData.viewportState = &viewports[1];
        selector.litShadowedTechniqueData.viewportState = &viewports[2];
        // A made-up non-null handle with no object behind it, so nothing in these tests may
        // dereference it.
        selector.renderNode = reinterpret_cast<mwGfx::MwRenderNode*>(0x40);

        // The buffers get distinct handles and sizes, so a mixed-up binding shows in the
        // comparisons: 292 must come back as the range of binding 0, and 7184 as the range of
        // binding 5.
        common.buffer = token(1);
        common.size = 292;
        lightParameters = {token(2), nullptr, 64};
        lightArray = {token(3), nullptr, 48 * 256};
        shadowIndices = {token(4), nullptr, 512};
        receiverData = {token(5), nullptr, 7184};
        mwGfx::MwSamplerParams params;
        sampler = manager.createSampler(&params);
        // The recording's slots stand for the tile buffer and the shadow map. The store test
        // expects this handle and 1040 * 40 = 41600 bytes at binding 3, and the view in the shadow
        // map's image entry.
        Recording::get().bufferSlot = {token(6), 0, 1040 * 40};
        Recording::get().imageSlot.view = reinterpret_cast<mwGfx::_MwImageView*>(tokens + 7);
    }

    // Turns the address of an array element into a fake buffer handle. Different indices give
    // different handles, and i must stay within 0 to 7.
    mwGfx::_MwBuffer* token(int i) { return reinterpret_cast<mwGfx::_MwBuffer*>(tokens + i); }

    // Adds the chosen records to the sink. They hold pointers to the fixture's own buffers, not
    // copies, so a later change to a buffer member is visible through the record. Repeated calls
    // append to the owning vectors, which makes back() the record published last.
    void publish(bool commonData, bool lightData, bool shadowData, bool uniformLightArray) {
        if (commonData) {
            auto* entry = sink.createSharedDataEntry<mwRenderer::SinkSharedCommonTechniqueData>();
            entry->buffer = &common;
            commonEntries.emplace_back(entry);
        }
        if (lightData) {
            auto* light = sink.createSharedDataEntry<mwRenderer::SinkSharedCommonLightData>();
            lightEntries.emplace_back(light);
            light->lightParameters = &lightParameters;
            light->lightArray = &lightArray;
            light->shadowIndices = &shadowIndices;
            // Decides the descriptor type expected at binding 2: a uniform buffer when true, a
            // storage buffer when false.
            light->lightArrayIsUniformBuffer = uniformLightArray;
        }
        if (shadowData) {
            auto* shadow = sink.createSharedDataEntry<mwRenderer::SinkSharedShadowMapData>();
            shadowEntries.emplace_back(shadow);
            shadow->receiverData = &receiverData;
            shadow->shadowSampler = sampler;
        }
    }

    // Reduces a store to binding and type pairs in stored order, so comparing the result with a
    // list checks the order as well as the content.
    static std::vector<Binding> bindings(RenderTechniqueDescriptorSetHelper const& h) {
        std::vector<Binding> out;
        for (DescriptorSetBufferUpdate const& u : h.bufferUpdates) {
            out.emplace_back(u.binding, u.descriptorType);
        }
        return out;
    }
    static std::vector<std::uint32_t> images(RenderTechniqueDescriptorSetHelper const& h) {
        std::vector<std::uint32_t> out;
        for (DescriptorSetImageUpdate const& u : h.imageUpdates) {
            out.push_back(u.binding);
        }
        return out;
    }
    // Returns the first update with binding b, or null if there is none. The pointer refers into
    // h.bufferUpdates and goes stale once that vector changes.
    static DescriptorSetBufferUpdate const* find(RenderTechniqueDescriptorSetHelper const& h,
                                                 std::uint32_t b) {
        for (DescriptorSetBufferUpdate const& u : h.bufferUpdates) {
            if (u.binding == b) {
                return &u;
            }
        }
        return nullptr;
    }

    // Member order matters here: the fake device must exist before manager is built from its
    // state, and reverse destruction releases sampler, manager and recording before the fake goes
    // away.
    fakegfx::Scope fake;
    ScopedRecording recording;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    RenderTechniqueDescriptorSetHelper unlit, lit, shadowed;
    SinglePassRenderTechniqueLightBasedSelector selector;
    MwViewportState viewports[3];
    mwRenderer::SharedDataSink sink;
    // Only the addresses of these elements are used, as handles; their values play no part.
    int tokens[8] = {};
    DynamicMappableBuffer common, lightParameters;
    DynamicNonMappableBuffer lightArray, shadowIndices, receiverData;
    mwRenderer::SharedPtr<mwRenderer::Sampler> sampler;
    // The test publishes the records, so it owns them.
    std::vector<std::unique_ptr<mwRenderer::SinkSharedCommonTechniqueData>> commonEntries;
    std::vector<std::unique_ptr<mwRenderer::SinkSharedCommonLightData>> lightEntries;
    std::vector<std::unique_ptr<mwRenderer::SinkSharedShadowMapData>> shadowEntries;
};

// The value 1 selects lit, and 2 counts only together with it: 1 gives lit, 3 gives shadowed.
// Store and viewport are both compared, so the two getters must agree on the variant.
TEST_F(TechniqueSelectorTest, EffectFlagsPickTheVariant) {
    RenderSetFixture effects;
    struct Case {
        std::uint32_t flags;
        RenderTechniqueDescriptorSetHelper* sets;
        MwViewportState const* state;
    };
    // Flags 2 (shadows without direct lighting) is unlit.
    for (Case const& c : {Case{0, &unlit, &viewports[0]}, Case{1, &lit, &viewports[1]},
                          Case{2, &unlit, &viewports[0]}, Case{3, &shadowed, &viewports[2]}}) {
        SCOPED_TRACE(c.flags);
        mwRenderer::SharedPtr<mwRenderer::Effect> e = effects.effect(c.flags);
        EXPECT_EQ(selector.getTechniqueSets(e.get()), c.sets);
        EXPECT_EQ(selector.getTechniqueData(e.get()).viewportState, c.state);
    }
    // The plain selector answers every effect with its one store.
    mwRenderer::RenderTechniqueDescriptorSelector plain;
    // Flags 3 would give the shadowed store in the light-based selector; here the single store
    // comes back regardless.
    plain.techniqueSets = &lit;
    EXPECT_EQ(plain.getTechniqueSets(effects.effect(3).get()), &lit);
}

// One row of the store test: the lighting inputs to set, then the exact contents expected in each
// store. An empty list means that the store must stay empty.
struct StoreCase {
    char const* name;
    std::uint32_t lightingFlags;
    bool uniformLightArray;
    std::vector<Binding> unlit, lit, shadowed;
    std::vector<std::uint32_t> shadowedImages;
};
// GoogleTest finds this by argument lookup and prints the case name in its messages instead of the
// raw bytes of the struct.
void PrintTo(StoreCase const& c, std::ostream* os) {
    *os << c.name;
}

// A separate class, so that the store test runs once per StoreCase while the plain TEST_F tests on
// the base fixture run only once.
class TechniqueSelectorStoreTest : public TechniqueSelectorTest,
                                   public ::testing::WithParamInterface<StoreCase> {};

constexpr std::uint32_t kDyn = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
constexpr std::uint32_t kUbo = mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER;
constexpr std::uint32_t kSsbo = mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;

// All three records are published in every case, so differences between the stores come from
// lightingFlags and the light array's type, not from absent data.
TEST_P(TechniqueSelectorStoreTest, StoresTheBindingsTheLightingInputsProvide) {
    StoreCase const& c = GetParam();
    publish(true, true, true, c.uniformLightArray);
    selector.lightingFlags = c.lightingFlags;
    // The routine's own buffer and image come first.
    DescriptorSetBufferUpdate own;
    // Binding 9 is higher than the 0 to 5 that the selector adds, so its place at the front cannot
    // result from sorting by binding number. Image binding 7 ahead of the shadow map's 6 works the
    // same way.
    own.binding = 9;
    own.descriptorType = kUbo;
    selector.bufferUpdates.push_back(own);
    DescriptorSetImageUpdate extra;
    extra.binding = 7;
    extra.entries.push_back({reinterpret_cast<mwGfx::_MwImageView*>(tokens), nullptr});
    selector.setAdditionalImageData(&extra, 1);

    LogCapture log;
    EXPECT_TRUE(selector.postInitialize(sink, 3, 4));
    EXPECT_FALSE(log.contains("[ERROR] ")) << log.text();
    EXPECT_EQ(bindings(unlit), c.unlit);
    EXPECT_EQ(bindings(lit), c.lit);
    EXPECT_EQ(bindings(shadowed), c.shadowed);
    // The routine's own image reaches the unlit store in every case, even with no lighting inputs.
    EXPECT_EQ(images(unlit), std::vector<std::uint32_t>{7});
    EXPECT_EQ(images(shadowed), c.shadowedImages);

    // The assertion ends the test on null, before the pointer is dereferenced below.
    DescriptorSetBufferUpdate const* binding0 = find(unlit, 0);
    ASSERT_NE(binding0, nullptr);
    EXPECT_EQ(binding0->buffer, common.buffer);
    EXPECT_EQ(binding0->range, 292u);
    EXPECT_EQ(binding0->offset, 0u);
    // Cases without tiles have no binding 3 and skip this block. A binding that is wrongly absent
    // is still caught by the list comparison above.
    if (DescriptorSetBufferUpdate const* tiles = find(lit, 3)) {
        EXPECT_EQ(tiles->buffer, Recording::get().bufferSlot.buffer);
        EXPECT_EQ(tiles->range, Recording::get().bufferSlot.size);
    }
    // Only the case with tiles and shadows gets here. The size is asserted before indexing, and
    // index 1 is the shadow map because the routine's own image takes index 0.
    if (DescriptorSetBufferUpdate const* receivers = find(shadowed, 5)) {
        EXPECT_EQ(receivers->buffer, receiverData.buffer);
        EXPECT_EQ(receivers->range, 7184u);
        ASSERT_EQ(shadowed.imageUpdates.size(), 2u);
        DescriptorSetImageUpdate const& map = shadowed.imageUpdates[1];
        ASSERT_EQ(map.entries.size(), 1u);
        EXPECT_EQ(map.entries[0].imageView, Recording::get().imageSlot.view);
        EXPECT_EQ(map.entries[0].sampler, sampler->getMwSampler());
    }
}

// Going by the expected lists, 1 brings light buffers with tiles, 2 brings light buffers alone,
// and 4 adds shadows to lights that are present. The default 5 is 1 + 4, so it fills all three
// stores. The closing lambda turns each case name into a test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    LightingFlags, TechniqueSelectorStoreTest,
    ::testing::Values(
        StoreCase{"NoLightInputs", 0, false, {{9, kUbo}, {0, kDyn}}, {}, {}, {}},
        // The directional-only handler: light buffers without tiles, the light array as a uniform buffer.
        StoreCase{"LightBuffersOnly",
                  2,
                  true,
                  {{9, kUbo}, {0, kDyn}},
                  {{9, kUbo}, {0, kDyn}, {1, kDyn}, {2, kUbo}},
                  {},
                  {}},
        StoreCase{"TilesWithoutShadows",
                  1,
                  false,
                  {{9, kUbo}, {0, kDyn}},
                  {{9, kUbo}, {0, kDyn}, {1, kDyn}, {2, kSsbo}, {3, kSsbo}},
                  {},
                  {}},
        // The default pipelines.
        StoreCase{"TilesAndShadows",
                  5,
                  false,
                  {{9, kUbo}, {0, kDyn}},
                  {{9, kUbo}, {0, kDyn}, {1, kDyn}, {2, kSsbo}, {3, kSsbo}},
                  {{9, kUbo}, {0, kDyn}, {1, kDyn}, {2, kSsbo}, {3, kSsbo}, {4, kUbo}, {5, kUbo}},
                  {7, 6}},
        // Shadows need light inputs: without them the lit stores stay empty.
        StoreCase{"ShadowsWithoutLights", 4, false, {{9, kUbo}, {0, kDyn}}, {}, {}, {}}),
    [](::testing::TestParamInfo<StoreCase> const& info) { return std::string(info.param.name); });

// Flags 5 request lights, tiles and shadows, so each record is needed by some store. The counts
// follow from that with no routine buffers added: unlit holds binding 0, lit holds bindings 0 to
// 3. Without shadow data those 1 and 4 remain and only the shadowed store is empty; without common
// data all three are.
TEST_F(TechniqueSelectorTest, AMissingSinkRecordIsReportedAndLeavesItsStoresEmpty) {
    struct Case {
        char const* name;
        bool commonData, lightData, shadowData;
        char const* error;
        std::size_t unlit, lit, shadowed;
        // Cases that leave this value out of their braces get false.
        bool lightBuffersMissing = false; // the light entry is published without its buffers
    };
    for (Case const& c :
         {Case{"NoCommonData", false, true, true, "SinkSharedCommonTechniqueData", 0, 0, 0},
          Case{"NoLightData", true, false, true, "SinkSharedCommonLightData", 1, 0, 0},
          Case{"LightDataWithoutBuffers", true, true, true, "SinkSharedCommonLightData", 1, 0, 0, true},
          Case{"NoShadowData", true, true, false, "SinkSharedShadowMapData", 1, 4, 0}}) {
        SCOPED_TRACE(c.name);
        mwRenderer::SharedDataSink fresh;
        // Replacing the sink drops the records of the previous iteration, which would otherwise
        // hide the one missing now. The records themselves live on in the owning vectors until the
        // test ends.
        sink = std::move(fresh);
        RenderTechniqueDescriptorSetHelper u, l, s;
        SinglePassRenderTechniqueLightBasedSelector sel;
        sel.unlitSets = &u;
        sel.litSets = &l;
        sel.litShadowedSets = &s;
        sel.lightingFlags = 5;
        publish(c.commonData, c.lightData, c.shadowData, false);
        // Must follow publish, since back() has to be this iteration's record; a case that sets
        // the flag therefore needs lightData true as well. A record with null buffers is expected
        // to give the same error and counts as no record.
        if (c.lightBuffersMissing) {
            lightEntries.back()->lightParameters = nullptr;
            lightEntries.back()->lightArray = nullptr;
            lightEntries.back()->shadowIndices = nullptr;
        }
        LogCapture log;
        EXPECT_FALSE(sel.postInitialize(sink, 0, 0));
        EXPECT_TRUE(log.contains(c.error, "[ERROR] ")) << log.text();
        EXPECT_EQ(u.bufferUpdates.size(), c.unlit);
        EXPECT_EQ(l.bufferUpdates.size(), c.lit);
        EXPECT_EQ(s.bufferUpdates.size(), c.shadowed);
    }
}

TEST_F(TechniqueSelectorTest, LookupsByNameNameWhatIsMissing) {
    mwRenderer::SharedPtr<mwRenderer::Effect> effect = manager.createEffect("environmentDefault");
    mwRenderer::SharedPtr<mwRenderer::Material> material = manager.createMaterial("sky_material");
    {
        // The inner block ends this capture before the loop below starts its own. A successful
        // lookup must log nothing at all.
        LogCapture log;
        EXPECT_EQ(mwRenderer::findEffectForRoutine(&manager, "SkyRoutine", "environmentDefault"), effect);
        EXPECT_EQ(mwRenderer::findMaterialForRoutine(&manager, "SkyRoutine", "sky_material"), material);
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
    struct Case {
        bool effect;
        mwRenderer::RenderResourceManager* manager;
        char const* name;
        char const* message;
    };
    // The last case asks for an effect that does exist in the fixture's manager but passes a null
    // manager, which must give the ordinary not-found message instead of a crash.
    for (Case const& c :
         {Case{true, &manager, "zPrePass", "ZPrePassRoutine: effect \"zPrePass\" not found."},
          Case{false, &manager, "ui_material", "ZPrePassRoutine: material \"ui_material\" not found."},
          Case{true, nullptr, "environmentDefault",
               "ZPrePassRoutine: effect \"environmentDefault\" not found."}}) {
        LogCapture log;
        // The two lookups return different pointer types, so each is converted to bool to give the
        // conditional a common type.
        bool const found =
            c.effect ? bool(mwRenderer::findEffectForRoutine(c.manager, "ZPrePassRoutine", c.name))
                     : bool(mwRenderer::findMaterialForRoutine(c.manager, "ZPrePassRoutine", c.name));
        EXPECT_FALSE(found);
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
    }
}

} // namespace
