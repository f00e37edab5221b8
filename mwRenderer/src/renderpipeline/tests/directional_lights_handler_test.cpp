// The directional-lights-only light handler: light capacity, the split into plain and shadow-casting
// lights, the bytes of the light parameters, light records and shadow pairs it uploads, the request it
// sends to a shadow-map provider, the limits of its buffers, and its registration with the light manager.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/DirectionalLightsOnlyHandler.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;
using Pair = ShadowMapUpdateData::ShadowMapIndices;

namespace {

// One light as a test describes it. deliver gives entry i of its vector the light index i, so the
// index lists expected by the tests are positions in that vector.
struct DirectionalLight {
    glm::vec3 direction;
    glm::vec3 intensity;
    std::uint32_t flags = 0;
};

// Records every request and answers light i with {10 + i, 1}.
class RecordingProvider : public ShadowMapProvider {
public:
    void updateShadowMapDataForLights(ShadowMapUpdateData& data) override {
        // The copy keeps the request's counts but only the pointers to its index lists. The lists
        // belong to the caller and may change later, so the indices themselves are copied below.
        requests.push_back(data);
        for (std::uint64_t t = 0; t < 3; ++t) {
            // assign replaces the old contents, so requestedIndices describes the latest request
            // only, while requests grows with each one. A type without lights has a null list and
            // count 0, which gives an empty range.
            requestedIndices[t].assign(data.lightIndices[t], data.lightIndices[t] + data.counts[t]);
            for (std::uint64_t i = 0; i < data.counts[t]; ++i) {
                // The first number differs per light, so a swapped or misplaced answer shows up in
                // the uploaded pairs: two lights get {10, 1} and {11, 1}.
                data.answers[t][i] = Pair{static_cast<std::uint32_t>(10 + i), 1};
            }
        }
    }
    std::vector<ShadowMapUpdateData> requests;
    // Indexed by light type like the request's own arrays; the directional lights are type 2.
    std::vector<std::uint64_t> requestedIndices[3];
};

class DirectionalLightsHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { manager = std::make_unique<RenderResourceManager>(state().manager()); }

    // A handler over no light manager; the tests deliver the light updates themselves.
    std::unique_ptr<DirectionalLightsOnlyHandler> makeHandler(ShadowMapProvider* provider = nullptr,
                                                              std::uint64_t maxLights = 16) {
        // With a null light manager there is nothing to register with, so a test controls exactly
        // when an update arrives and what it holds.
        auto handler = std::make_unique<DirectionalLightsOnlyHandler>(nullptr, provider, maxLights);
        handler->initialize(manager.get(), sink);
        return handler;
    }

    // Builds the light data for one update, passes it to the handler and leaves only that update's
    // uploads in the fake. Calling it twice therefore simulates two frames, with the second one's
    // uploads left to inspect.
    void deliver(DirectionalLightsOnlyHandler& handler, std::vector<DirectionalLight> const& lights) {
        // Assigning a fresh LightData drops the entries of an earlier delivery but keeps the
        // member's address, which a test compares with the pointer in the provider's request.
        directional = LightData();
        for (std::size_t i = 0; i < lights.size(); ++i) {
            std::uint64_t const e = directional.addEntry(i, lights[i].flags);
            directional.directionIntensityFalloff[e].direction = lights[i].direction;
            directional.directionIntensityFalloff[e].intensity = lights[i].intensity;
            // Falloff and position mean nothing for a directional light. They are filled with
            // non-zero values so that a handler copying them into its records would break the
            // expected zeros.
            directional.directionIntensityFalloff[e].falloff = glm::vec2(0.9f, 0.8f);
            directional.positionAndRadius[e] = glm::vec4(5.0f, 6.0f, 7.0f, 8.0f);
        }
        LightManager::LightUpdate update{};
        update.pointLights = &points;
        update.spotLights = &points;
        update.directionalLights = &directional;
        // Cleared right before the update, so uploads made during set-up or by an earlier delivery
        // don't count.
        state().bufferUploads.clear();
        handler.lightsUpdated(update);
    }

    // The uploads into one buffer since the last delivery.
    std::vector<fakegfx::BufferUpload> uploadsInto(mwGfx::_MwBuffer* buffer) const {
        std::vector<fakegfx::BufferUpload> out;
        for (fakegfx::BufferUpload const& u : state().bufferUploads) {
            if (u.buffer == buffer) {
                out.push_back(u);
            }
        }
        return out;
    }

    static std::vector<float> floatsOf(std::vector<std::uint8_t> const& bytes) {
        // Whole floats only: a 48-byte light record gives 12 floats, and leftover bytes would be
        // dropped. Copying with memcpy avoids reading the byte array through a float pointer.
        std::vector<float> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }

    // The parameter buffer is mappable and written through its mapping, so its bytes are read from
    // the mapped slot and not from the recorded uploads. The 64 bytes copied are the whole buffer.
    std::vector<std::uint8_t> mappedParameters(DirectionalLightsOnlyHandler const& handler) {
        std::uint8_t const* slot = state().mapSlot(handler.getLightParametersBuffer().buffer, 0);
        return std::vector<std::uint8_t>(slot, slot + 64);
    }

    // Declared first, so it is built before the manager and destroyed after it; both SetUp and the
    // manager's destruction need the fake's state.
    fakegfx::Scope fake;
    std::unique_ptr<RenderResourceManager> manager;
    SharedDataSink sink;
    LightData directional;
    LightData points; // point and spot lights, which the handler must ignore
};

TEST_F(DirectionalLightsHandlerTest, CapacityIsAtLeast256AndSizesTheLightArray) {
    struct Case {
        std::uint64_t requested;
        std::uint64_t capacity;
    };
    // Requests below the minimum, including 0, are raised to 256, the exact minimum stays, and
    // 1000 shows that larger requests are not cut.
    for (Case c : {Case{16, 256}, Case{0, 256}, Case{256, 256}, Case{1000, 1000}}) {
        SCOPED_TRACE(c.requested);
        auto handler = makeHandler(nullptr, c.requested);
        EXPECT_EQ(handler->getLightCapacity(), c.capacity);
        ASSERT_NE(handler->getLightArrayBuffer().buffer, nullptr);
        // A light record takes 48 bytes, so the smallest array has 256 * 48 = 12288 bytes and the
        // largest one here 48000.
        EXPECT_EQ(handler->getLightArrayBuffer().buffer->size, c.capacity * 48);
    }
}

// A light buffer that gets no memory: the light data is not published (its users then fail their
// set-up), and light updates upload nothing.
TEST_F(DirectionalLightsHandlerTest, LightBuffersWithoutMemoryAreNotPublished) {
    // Each round fails a different allocation call. The expectations are the same in all three:
    // one failure is enough to withhold all three buffers, not just the one without memory.
    for (std::uint64_t failing : {0u, 1u, 2u}) {
        SCOPED_TRACE(failing);
        state().failCall("mwCreateAllocBlock", failing);
        LogCapture log;
        // The sink is a fixture member, so without a new one each round could find the record
        // published by the round before.
        SharedDataSink fresh;
        sink = std::move(fresh);
        auto handler = makeHandler();
        EXPECT_TRUE(log.contains("the light buffers got no GPU memory", "[ERROR] ")) << log.text();
        SinkSharedCommonLightData const* record = sink.getSharedDataEntry<SinkSharedCommonLightData>();
        // The record itself must exist even on failure; users recognise the missing buffers by its
        // null pointers.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->lightParameters, nullptr);
        EXPECT_EQ(record->lightArray, nullptr);
        EXPECT_EQ(record->shadowIndices, nullptr);
        deliver(*handler, {DirectionalLight{glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f)}});
        EXPECT_TRUE(state().bufferUploads.empty());
    }
}

TEST_F(DirectionalLightsHandlerTest, PublishesThreeBuffersAsAUniformLightArray) {
    auto handler = makeHandler();
    SinkSharedCommonLightData const* record = sink.getSharedDataEntry<SinkSharedCommonLightData>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, handler->getSharedRecord());
    EXPECT_TRUE(record->lightArrayIsUniformBuffer);
    // Addresses are compared, not contents: the record points at the handler's own buffer members,
    // so it is usable only while the handler lives.
    ASSERT_EQ(record->lightParameters, &handler->getLightParametersBuffer());
    ASSERT_EQ(record->lightArray, &handler->getLightArrayBuffer());
    ASSERT_EQ(record->shadowIndices, &handler->getShadowIndexBuffer());

    mwGfx::_MwBuffer const* parameters = record->lightParameters->buffer;
    EXPECT_EQ(parameters->size, 64u);
    EXPECT_EQ(parameters->usage,
              std::uint32_t(mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE));
    EXPECT_EQ(record->lightArray->buffer->usage,
              std::uint32_t(mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_UPLOAD));
    // Room for two pairs of two 32-bit numbers, which is what limits the handler to two
    // shadow-casting lights.
    EXPECT_EQ(record->shadowIndices->buffer->size, 16u);
    // Three pools of their own, none of them the caller's.
    EXPECT_NE(record->lightParameters->pool, record->lightArray->pool);
    EXPECT_NE(record->lightArray->pool, record->shadowIndices->pool);
    EXPECT_TRUE(record->lightArray->pool->isAllocated());
}

TEST_F(DirectionalLightsHandlerTest, OnePlainLightGivesItsRecordAndClearedParameters) {
    auto handler = makeHandler();
    deliver(*handler, {{glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f, 1.0f, 1.0f), 0}});

    std::vector<std::uint8_t> const bytes = mappedParameters(*handler);
    std::uint32_t words[16];
    std::memcpy(words, bytes.data(), 64);
    // The single 1 is word 2, the plain count of the directional type. The counts of the other
    // types and all remaining words must be zero.
    std::uint32_t const expected[16] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(words[i], expected[i]) << "word " << i; // no stale bytes reach the shaders
    }

    auto uploads = uploadsInto(handler->getLightArrayBuffer().buffer);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].offset, 0u);
    // Floats 4 to 6 hold the negated direction, so (0, -1, 0) becomes (0, 1, 0), and floats 8 to
    // 10 the intensity. Negating a zero gives -0.0, which still compares equal to 0.
    EXPECT_EQ(floatsOf(uploads[0].bytes), (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0}));
    EXPECT_TRUE(uploadsInto(handler->getShadowIndexBuffer().buffer).empty());
}

TEST_F(DirectionalLightsHandlerTest, ExcludedLightsAreSkippedAndShadowCastersFollowThePlainLights) {
    RecordingProvider provider;
    auto handler = makeHandler(&provider);
    glm::vec3 const one(1.0f);
    // Flags: 0 plain, 1 shadow, 4 excluded, 5 excluded although shadow-casting.
    deliver(*handler, {{glm::vec3(1, 0, 0), one * 1.0f, 0},
                       {glm::vec3(2, 0, 0), one * 2.0f, 1},
                       {glm::vec3(3, 0, 0), one * 3.0f, 4},
                       {glm::vec3(4, 0, 0), one * 4.0f, 5},
                       {glm::vec3(5, 0, 0), one * 5.0f, 1},
                       {glm::vec3(6, 0, 0), one * 6.0f, 0}});
    // Both lists hold indices into the delivered light data, not positions in the uploaded array:
    // the last light keeps index 5 although its record is the second one.
    EXPECT_EQ(handler->getPlainLights(), (std::vector<std::uint64_t>{0, 5}));
    EXPECT_EQ(handler->getShadowCastingLights(), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(handler->getParameterBlock().plainCounts[2], 2u);
    EXPECT_EQ(handler->getParameterBlock().shadowCounts[2], 2u);

    auto uploads = uploadsInto(handler->getLightArrayBuffer().buffer);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].bytes.size(), 4u * 48);
    std::vector<float> const f = floatsOf(uploads[0].bytes);
    float const order[4] = {1, 6, 2, 5}; // light i has direction (i + 1, 0, 0) and intensity i + 1
    // A record spans 12 floats, so for r = 1 the test reads f[16] = -6 and f[20] = 6, the values
    // of light 5, the second plain light.
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(f[r * 12 + 4], -order[r]) << r;
        EXPECT_EQ(f[r * 12 + 8], order[r]) << r;
    }

    // The provider sees directional lights only, and the answers go to the shadow-index buffer.
    ASSERT_EQ(provider.requests.size(), 1u);
    ShadowMapUpdateData const& request = provider.requests[0];
    EXPECT_EQ(request.counts[0], 0u);
    EXPECT_EQ(request.counts[1], 0u);
    EXPECT_EQ(request.lightIndices[0], nullptr);
    EXPECT_EQ(request.lightIndices[1], nullptr);
    EXPECT_EQ(request.lightData[2], &directional);
    EXPECT_EQ(provider.requestedIndices[2], (std::vector<std::uint64_t>{1, 4}));
    auto indexUploads = uploadsInto(handler->getShadowIndexBuffer().buffer);
    ASSERT_EQ(indexUploads.size(), 1u);
    std::uint32_t pairs[4];
    ASSERT_EQ(indexUploads[0].bytes.size(), sizeof(pairs));
    std::memcpy(pairs, indexUploads[0].bytes.data(), sizeof(pairs));
    // Answers are matched by position: the first shadow-casting record (light 1) owns {10, 1} and
    // the second (light 4) {11, 1}. Another order here would give the lights each other's shadows.
    EXPECT_EQ(std::vector<std::uint32_t>(pairs, pairs + 4), (std::vector<std::uint32_t>{10, 1, 11, 1}));
}

TEST_F(DirectionalLightsHandlerTest, WithoutProviderAShadowCasterGetsAZeroPair) {
    auto handler = makeHandler();
    deliver(*handler, {{glm::vec3(0, -1, 0), glm::vec3(1), 1}});
    // The light stays in the shadow-casting group and keeps its slot in the index buffer; a
    // frustum count of 0 is what tells that it has no shadow map.
    ASSERT_EQ(handler->getIndexStaging().size(), 1u);
    EXPECT_EQ(handler->getIndexStaging()[0].firstFrustum, 0u);
    EXPECT_EQ(handler->getIndexStaging()[0].frustumCount, 0u);
    auto indexUploads = uploadsInto(handler->getShadowIndexBuffer().buffer);
    ASSERT_EQ(indexUploads.size(), 1u);
    EXPECT_EQ(indexUploads[0].bytes, std::vector<std::uint8_t>(8, 0));
}

TEST_F(DirectionalLightsHandlerTest, ShadowCastersBeyondTwoAreLitWithoutShadowAndReportedOnce) {
    RecordingProvider provider;
    auto handler = makeHandler(&provider);
    std::vector<DirectionalLight> lights(4, DirectionalLight{glm::vec3(0, -1, 0), glm::vec3(1), 1});
    LogCapture log;
    deliver(*handler, lights);
    // The second delivery repeats the overflow, so the count of 1 below shows that the message is
    // not logged again on later updates.
    deliver(*handler, lights);
    EXPECT_EQ(log.count("at most 2 can have shadows"), 1u) << log.text();

    // The first two casters in delivery order keep their shadows. The others join the plain list,
    // so that all four still get a light record.
    EXPECT_EQ(handler->getShadowCastingLights(), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(handler->getPlainLights(), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(provider.requests.back().counts[2], 2u);
    auto indexUploads = uploadsInto(handler->getShadowIndexBuffer().buffer);
    ASSERT_EQ(indexUploads.size(), 1u);
    EXPECT_EQ(indexUploads[0].bytes.size(), 16u); // never past the 16-byte buffer
    EXPECT_EQ(uploadsInto(handler->getLightArrayBuffer().buffer).at(0).bytes.size(), 4u * 48);
}

TEST_F(DirectionalLightsHandlerTest, LightsBeyondTheCapacityAreLeftOutWithAWarning) {
    auto handler = makeHandler();
    LogCapture log;
    deliver(*handler,
            std::vector<DirectionalLight>(300, DirectionalLight{glm::vec3(0, -1, 0), glm::vec3(1), 0}));
    // 300 lights against a capacity of 256 leave 44 without a record.
    EXPECT_TRUE(log.contains("44 are left out")) << log.text();
    EXPECT_EQ(handler->getPlainLights().size(), 256u);
    EXPECT_EQ(uploadsInto(handler->getLightArrayBuffer().buffer).at(0).bytes.size(), 256u * 48);
}

TEST_F(DirectionalLightsHandlerTest, NoLightStillUploadsOneRecord) {
    auto handler = makeHandler();
    deliver(*handler, {{glm::vec3(0, -1, 0), glm::vec3(1), 4}}); // excluded: no light left
    EXPECT_EQ(handler->getParameterBlock().plainCounts[2], 0u);
    EXPECT_EQ(handler->getParameterBlock().shadowCounts[2], 0u);
    auto uploads = uploadsInto(handler->getLightArrayBuffer().buffer);
    ASSERT_EQ(uploads.size(), 1u);
    // With no light the upload is still one 48-byte record and not an empty range. Both counts are
    // 0, so the record's contents are not checked.
    EXPECT_EQ(uploads[0].bytes.size(), 48u);
    EXPECT_TRUE(uploadsInto(handler->getShadowIndexBuffer().buffer).empty());
}

TEST_F(DirectionalLightsHandlerTest, ListensToTheLightManagerUntilDestroyedAndReturnsItsBuffers) {
    LightManager lights;
    auto handler = std::make_unique<DirectionalLightsOnlyHandler>(&lights, nullptr, 16);
    handler->initialize(manager.get(), sink);
    Light* sun = lights.createLight(Light::Directional, false);
    sun->setDirection(glm::vec3(0.0f, 0.0f, -1.0f));
    sun->setIntensity(glm::vec3(2.0f, 3.0f, 4.0f));
    Light* lamp = lights.createLight(Light::Point, false);
    lamp->setIntensity(glm::vec3(9.0f));
    // Set-up may have uploaded already; only what the light manager's update causes should count.
    state().bufferUploads.clear();
    lights.update();

    auto uploads = uploadsInto(handler->getLightArrayBuffer().buffer);
    ASSERT_EQ(uploads.size(), 1u);
    // The sun's direction (0, 0, -1) is stored negated as (0, 0, 1). The point light's intensity
    // of 9 must not appear, and a second record would make the vector longer.
    EXPECT_EQ(floatsOf(uploads[0].bytes), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 0, 2, 3, 4, 0}));

    std::int64_t const buffersBefore = state().live("buffer");
    handler.reset();
    // Fatal on purpose: if the handler were still registered, the update further down would call
    // into freed memory.
    ASSERT_TRUE(lights.listeners.empty());
    // Releasing the handler only queues its buffers for destruction. The live count drops by three
    // once the pending resources are destroyed.
    manager->destroyPendingResources();
    EXPECT_EQ(state().live("buffer"), buffersBefore - 3);
    lights.update(); // reaches no deleted handler
    lights.destroyLight(sun);
    lights.destroyLight(lamp);
}

} // namespace
