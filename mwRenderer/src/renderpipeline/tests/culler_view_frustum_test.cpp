// The view-frustum light culler: which lights land in which bucket for one view, the shadow request it
// sends and the answers it keeps, its behaviour without a provider, the capacity clamp and its
// registration with the light manager.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/renderpipeline/ViewFrustumLightCuller.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <limits>
#include <vector>

using namespace mwRenderer;
using Pair = ShadowMapUpdateData::ShadowMapIndices;

namespace {

// The radius sits in w of `positionRadius`. The cases below use flag value 1 for a shadow-casting
// light and 4 for an excluded one, so 5 is both and the default 0 is a plain light.
struct TestLight {
    glm::vec4 positionRadius;
    std::uint32_t flags = 0;
};

// Light i of the table becomes entry i of the data, so the numbers in the expected lists are
// simply positions in the initializer.
LightData makeData(std::vector<TestLight> const& lights) {
    LightData data;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        data.addEntry(i, lights[i].flags);
        data.positionAndRadius[i] = lights[i].positionRadius;
    }
    return data;
}

// Records each request and answers light i of type t with {100 t + i, t + 1}.
class RecordingProvider : public ShadowMapProvider {
public:
    void updateShadowMapDataForLights(ShadowMapUpdateData& data) override {
        // The stored copy keeps the pointers of the request, not the arrays they point to. The
        // light indices are therefore copied out separately below, and `indices` holds those of
        // the latest request only.
        requests.push_back(data);
        for (std::uint32_t t = 0; t < 3; ++t) {
            indices[t].assign(data.lightIndices[t], data.lightIndices[t] + data.counts[t]);
            for (std::uint64_t i = 0; i < data.counts[t]; ++i) {
                // Written straight into the caller's array, one answer per requested light. The
                // second spot light (t = 1, i = 1) gets {101, 2}.
                data.answers[t][i] = Pair{static_cast<std::uint32_t>(100 * t + i), t + 1};
            }
        }
    }
    std::vector<ShadowMapUpdateData> requests;
    std::vector<std::uint64_t> indices[3];
};

// An orthographic view over x and y from -8 to 8 and z from 0 to -16; powers of two keep every plane
// exact, so touching spheres sit exactly on the boundary.
ViewSetup boxView() {
    ViewSetup view;
    view.cameraProjection = glm::ortho(-8.0f, 8.0f, -8.0f, 8.0f, 0.0f, 16.0f);
    // The mapped projection must not be the one the culler uses.
    view.projection = glm::mat4(0.0f);
    // With an identity view, world positions are view positions, so a test can compare a light's
    // coordinates directly with the planes at 8, -8, 0 and -16.
    view.view = glm::mat4(1.0f);
    return view;
}

class CullerTest : public ::testing::Test {
protected:
    // Hands over the addresses of the fixture's light data. The fixture outlives a culler local to
    // a test body, and a test may edit the data afterwards without delivering it again.
    void deliver(ViewFrustumLightCuller& culler) {
        LightManager::LightUpdate update{};
        update.pointLights = &points;
        update.spotLights = &spots;
        update.directionalLights = &directionals;
        culler.lightsUpdated(update);
    }

    static std::vector<std::uint64_t> list(ViewFrustumLightCuller& culler, Light::LightType type,
                                           bool shadow) {
        // The results start as null and zero, so a type without lights becomes an empty vector.
        // Copying the range keeps the result independent of later updates.
        std::uint64_t* indices = nullptr;
        LightData const* data = nullptr;
        std::uint64_t count = 0;
        if (shadow) {
            culler.getVisibleShadowCastingLights(type, indices, data, count);
        } else {
            culler.getVisibleLights(type, indices, data, count);
        }
        return std::vector<std::uint64_t>(indices, indices + count);
    }

    // The answers run parallel to the shadow-casting list of the same type: entry i belongs to the
    // i-th light of that list, not to light i of the data.
    static std::vector<Pair> answers(ViewFrustumLightCuller& culler, Light::LightType type) {
        Pair* pairs = nullptr;
        std::uint64_t count = 0;
        culler.getShadowMapIndices(type, pairs, count);
        return std::vector<Pair>(pairs, pairs + count);
    }

    LightData points;
    LightData spots;
    LightData directionals;
};

using Indices = std::vector<std::uint64_t>;

TEST_F(CullerTest, LightsLandInTheirBuckets) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // Touching is not enough to be kept: light 1 ends at 10 - 2 = 8, right on the plane, while
    // light 2 reaches 9.5 - 2 = 7.5. Light 8 has its centre outside two planes but reaches y =
    // -7.5 and z = -15.5. Comparisons with the NaN distance are false, so a light must be kept on
    // a passed test, not dropped on a failed one.
    points = makeData({
        {{0, 0, -8, 1}},      // 0 inside
        {{10, 0, -8, 2}},     // 1 touches the right plane from outside by exactly its radius
        {{9.5f, 0, -8, 2}},   // 2 reaches in by 0.5
        {{0, 0, 5, 1}},       // 3 behind the camera
        {{nan, 0, -8, 1}},    // 4 NaN
        {{0, 0, -8, 1}, 1},   // 5 shadow-casting
        {{0, 0, -8, 1}, 4},   // 6 excluded
        {{0, 0, -8, 1}, 5},   // 7 shadow-casting but excluded
        {{0, -9, -17, 1.5f}}, // 8 overlaps the bottom and far planes
    });
    spots = makeData({
        {{0, 0, -1, 0.5f}, 1}, // 0
        {{20, 0, -8, 1}, 1},   // 1 outside
        {{0, 0, -4, 1}, 1},    // 2
        {{0, 7, -8, 1}},       // 3
    });
    // Directional lights skip the plane test, so position and zero radius do not matter, but the
    // exclusion flag still applies to them.
    directionals = makeData({
        {{1000, 1000, 1000, 0}}, // 0 far outside, still kept
        {{0, 0, 0, 0}, 5},       // 1 excluded
        {{-1000, 0, 0, 0}, 1},   // 2
    });

    RecordingProvider provider;
    ViewFrustumLightCuller culler(nullptr, &provider);
    deliver(culler);
    culler.update(boxView());

    // The two lists of a type are disjoint: light 5 shows up only in the shadow-casting one, and
    // light 7 in neither because exclusion wins over shadow casting.
    EXPECT_EQ(list(culler, Light::Point, false), (Indices{0, 2, 8}));
    EXPECT_EQ(list(culler, Light::Point, true), (Indices{5}));
    EXPECT_EQ(list(culler, Light::Spot, false), (Indices{3}));
    EXPECT_EQ(list(culler, Light::Spot, true), (Indices{0, 2}));
    EXPECT_EQ(list(culler, Light::Directional, false), (Indices{0}));
    EXPECT_EQ(list(culler, Light::Directional, true), (Indices{2}));

    std::uint64_t* indices = nullptr;
    LightData const* data = nullptr;
    std::uint64_t count = 0;
    culler.getVisibleLights(Light::Spot, indices, data, count);
    // The returned data is the delivered object itself, not a compacted copy, so the visible
    // indices address the original entries.
    EXPECT_EQ(data, &spots);

    // One update sends a single request that covers all three light types.
    ASSERT_EQ(provider.requests.size(), 1u);
    EXPECT_EQ(provider.indices[0], (Indices{5}));
    EXPECT_EQ(provider.indices[1], (Indices{0, 2}));
    EXPECT_EQ(provider.indices[2], (Indices{2}));
    std::vector<Pair> const spotAnswers = answers(culler, Light::Spot);
    ASSERT_EQ(spotAnswers.size(), 2u);
    // Entry 1 answers spot light 2, the second in the list {0, 2}: 100 * 1 + 1 = 101 and 1 + 1 =
    // 2.
    EXPECT_EQ(spotAnswers[1].firstFrustum, 101u);
    EXPECT_EQ(spotAnswers[1].frustumCount, 2u);
}

TEST_F(CullerTest, RequestShapeAndAnswersAcrossFrames) {
    points = makeData({{{0, 0, -8, 1}, 1}, {{1, 0, -8, 1}, 1}});
    spots = makeData({{{0, 0, -8, 1}, 1}});
    directionals = makeData({});

    RecordingProvider provider;
    ViewFrustumLightCuller culler(nullptr, &provider);
    deliver(culler);
    culler.update(boxView());

    ASSERT_EQ(provider.requests.size(), 1u);
    // This reference points into the provider's vector. The second update appends to that vector
    // and may move its elements, so `r` must not be used after it.
    ShadowMapUpdateData const& r = provider.requests[0];
    EXPECT_EQ(r.counts[0], 2u);
    EXPECT_EQ(r.counts[1], 1u);
    EXPECT_EQ(r.counts[2], 0u);
    // A type without visible shadow-casting lights is requested with null arrays and a zero count,
    // yet its light data pointer is still filled in.
    EXPECT_EQ(r.lightIndices[2], nullptr);
    EXPECT_EQ(r.answers[2], nullptr);
    EXPECT_EQ(r.lightData[0], &points);
    EXPECT_EQ(r.lightData[2], &directionals);
    EXPECT_EQ(answers(culler, Light::Point).size(), 2u);
    EXPECT_EQ(answers(culler, Light::Spot).size(), 1u);
    EXPECT_TRUE(answers(culler, Light::Directional).empty());

    // The next frame the second point light leaves the view: one answer remains, the same as before.
    points.positionAndRadius[1] = glm::vec4(50, 0, -8, 1);
    // No second delivery is needed: the culler reads the moved position through the pointer it
    // already holds. The sphere now begins at x = 50 - 1 = 49, well past the plane at 8.
    culler.update(boxView());
    ASSERT_EQ(provider.requests.size(), 2u);
    EXPECT_EQ(provider.requests[1].counts[0], 1u);
    std::vector<Pair> const pointAnswers = answers(culler, Light::Point);
    ASSERT_EQ(pointAnswers.size(), 1u);
    EXPECT_EQ(pointAnswers[0].firstFrustum, 0u);
    EXPECT_EQ(pointAnswers[0].frustumCount, 1u);
}

TEST_F(CullerTest, WithoutProviderTheListsFillAndTheAnswersStay) {
    points = makeData({{{0, 0, -8, 1}, 1}, {{0, 0, -8, 1}}});
    ViewFrustumLightCuller culler(nullptr, nullptr);
    deliver(culler);
    culler.update(boxView());
    EXPECT_EQ(list(culler, Light::Point, true), (Indices{0}));
    EXPECT_EQ(list(culler, Light::Point, false), (Indices{1}));
    // The shadow-casting list has one light but there are no answers, so a reader must take the
    // answer count from `getShadowMapIndices` and not from the length of the list.
    EXPECT_TRUE(answers(culler, Light::Point).empty());
}

// `update` may run before the first `lightsUpdated`, when the culler has no light data yet; the
// getters must then report zero lights.
TEST_F(CullerTest, BeforeAnyLightUpdateNothingIsKept) {
    RecordingProvider provider;
    ViewFrustumLightCuller culler(nullptr, &provider);
    culler.update(boxView());
    for (Light::LightType t : {Light::Point, Light::Spot, Light::Directional}) {
        EXPECT_TRUE(list(culler, t, false).empty());
        EXPECT_TRUE(list(culler, t, true).empty());
    }
}

TEST_F(CullerTest, LightsBeyondTheCapacitiesAreDroppedWithAWarning) {
    glm::vec4 const inside(0, 0, -8, 1);
    points = makeData({{inside}, {inside, 1}, {inside}, {inside, 1}, {inside, 1}});
    spots = makeData({{inside}, {inside, 1}});
    directionals = makeData({{inside}, {inside, 1}});
    // Kept before the clamp: plain point {0, 2}, spot {0}, directional {0}; shadow-casting point
    // {1, 3, 4}, spot {1}, directional {1}: 9 lights, 5 of them shadow-casting.

    struct Case {
        // `maxShadow` limits the shadow-casting lights alone and is applied first; `maxLights`
        // then limits what is left of both kinds together. With {9, 2}, three of the five
        // shadow-casting lights go, and the remaining 4 + 2 = 6 fit into 9, so only the first
        // limit warns.
        std::uint64_t maxLights, maxShadow;
        Indices plain[3], shadow[3];
        char const* warning; // text of the expected warning, or null for none
    };
    // Reaching a capacity exactly, as {9, 5} does, drops nothing. With {2, 64} seven lights must
    // go: the four plain ones first, then the three shadow-casting points, which leaves one spot
    // and one directional light.
    Case const cases[] = {
        {ViewFrustumLightCuller::kUnlimited,
         ViewFrustumLightCuller::kUnlimited,
         {{0, 2}, {0}, {0}},
         {{1, 3, 4}, {1}, {1}},
         nullptr},
        {9, 5, {{0, 2}, {0}, {0}}, {{1, 3, 4}, {1}, {1}}, nullptr},
        // Shadow-casting point lights go first, the directional one last.
        {9,
         2,
         {{0, 2}, {0}, {0}},
         {{}, {1}, {1}},
         "5 visible shadow casting lights exceed the capacity of 2"},
        // Then the plain lights, point first.
        {5, 5, {{}, {}, {}}, {{1, 3, 4}, {1}, {1}}, "9 visible lights exceed the capacity of 5; 4 dropped"},
        {6, 5, {{}, {}, {0}}, {{1, 3, 4}, {1}, {1}}, "9 visible lights exceed the capacity of 6; 3 dropped"},
        {2, 64, {{}, {}, {}}, {{}, {1}, {1}}, "9 visible lights exceed the capacity of 2; 7 dropped"},
        {0, 0, {{}, {}, {}}, {{}, {}, {}}, "visible shadow casting lights exceed the capacity of 0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacities " << c.maxLights << ", " << c.maxShadow);
        RecordingProvider provider;
        // A new culler for each case, because it remembers an excess it has already reported and
        // would stay silent in the next case.
        ViewFrustumLightCuller culler(nullptr, &provider);
        culler.setCapacities(c.maxLights, c.maxShadow);
        deliver(culler);
        LogCapture log;
        culler.update(boxView());
        for (Light::LightType t : {Light::Point, Light::Spot, Light::Directional}) {
            EXPECT_EQ(list(culler, t, false), c.plain[t]) << "plain type " << t;
            EXPECT_EQ(list(culler, t, true), c.shadow[t]) << "shadow type " << t;
            // The request must carry the clamped counts, so the clamp has to run before the
            // provider is asked; otherwise shadow maps would be requested for dropped lights.
            EXPECT_EQ(provider.requests[0].counts[t], c.shadow[t].size()) << "requested type " << t;
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning, "[WARNING] ")) << log.text();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.text();
        }
        // The same excess next frame is not reported again.
        log.clear();
        culler.update(boxView());
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
}

TEST(CullerRegistrationTest, ListensToTheLightManagerWhileItLives) {
    LightManager lights;
    Light* light = lights.createLight(Light::Point, true);
    light->setPositionAndRadius(glm::vec4(0, 0, -8, 1));
    {
        ViewFrustumLightCuller culler(&lights, nullptr);
        // Constructing the culler with a manager registers it, and exactly once.
        ASSERT_EQ(std::count(lights.listeners.begin(), lights.listeners.end(), &culler), 1);
        // The manager's update has to come first: it passes the light data to its listeners, and
        // without it the culler would have nothing to test.
        lights.update();
        culler.update(boxView());
        std::uint64_t* indices = nullptr;
        LightData const* data = nullptr;
        std::uint64_t count = 0;
        culler.getVisibleShadowCastingLights(Light::Point, indices, data, count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(data, &lights.lightData[Light::Point]);
    }
    // The culler has left the scope above, and its destructor must have removed it from the list.
    // An entry left behind would be a dangling pointer at the manager's next update.
    EXPECT_TRUE(lights.listeners.empty());
    lights.destroyLight(light);
}

} // namespace
