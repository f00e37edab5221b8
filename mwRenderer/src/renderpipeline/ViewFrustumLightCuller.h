#pragma once

// Decides once a frame which lights matter for one view: point and spot lights whose bounding sphere
// touches the view frustum, and every directional light. The kept lights are split into lights with and
// without shadow (flag bit 0), lights with flag bit 2 are left out, and a shadow-map provider, when
// there is one, is asked which shadow frusta the shadow-casting lights get.
//
// The consumer may give the capacities of its buffers (setCapacities); lights beyond them are dropped
// with a warning. Main thread only; the returned pointers stay valid until the next update.

#include "mwRenderer/src/Light.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/renderpipeline/ShadowMapProvider.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class ViewFrustumLightCuller : public LightManager::LightsChangedListener {
public:
    static constexpr std::uint32_t kShadowCastingFlag = 1;
    static constexpr std::uint32_t kExcludedFlag = 4;
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t(0);

    // Registers with the light manager (which may be null: then only lightsUpdated delivers lights).
    // The provider may be null: then no shadow frusta are requested.
    ViewFrustumLightCuller(LightManager* lights, ShadowMapProvider* shadows);
    ~ViewFrustumLightCuller() override;
    ViewFrustumLightCuller(ViewFrustumLightCuller const&) = delete;
    ViewFrustumLightCuller& operator=(ViewFrustumLightCuller const&) = delete;

    // Keeps the update's light data of the three types.
    void lightsUpdated(LightManager::LightUpdate const& update) override;

    // maxLights bounds all kept lights together, maxShadowCastingLights the shadow-casting ones. Beyond
    // them the lights with the highest indices are dropped: first shadow-casting lights beyond their
    // bound (point, then spot, then directional last), then, for the total, plain point lights, plain
    // spot lights, plain directional lights and shadow-casting point, spot and directional lights, in
    // that order. Both default to unlimited.
    void setCapacities(std::uint64_t maxLights, std::uint64_t maxShadowCastingLights);

    // cullLightsToBuckets, then updateShadowCastingLights.
    void update(ViewSetup const& view);
    // Fills the lists from the view's camera projection x view matrix (depth in [-1, 1]).
    void cullLightsToBuckets(ViewSetup const& view);
    // Sizes each type's answer array to its shadow-casting list and asks the provider; without a provider
    // the answers are left as they are.
    void updateShadowCastingLights();

    void getVisibleLights(Light::LightType type, std::uint64_t*& indices, LightData const*& data,
                          std::uint64_t& count);
    void getVisibleShadowCastingLights(Light::LightType type, std::uint64_t*& indices, LightData const*& data,
                                       std::uint64_t& count);
    void getShadowMapIndices(Light::LightType type, ShadowMapUpdateData::ShadowMapIndices*& indices,
                             std::uint64_t& count);

private:
    void clampToCapacities();

    LightManager* lights_ = nullptr;
    ShadowMapProvider* shadows_ = nullptr;
    LightData const* lightData_[Light::c_lightTypeCount] = {nullptr, nullptr, nullptr};
    std::vector<std::uint64_t> pointCandidates_;
    std::vector<std::uint64_t> spotCandidates_;
    std::vector<std::uint64_t> visible_[Light::c_lightTypeCount];
    std::vector<std::uint64_t> visibleShadowCasting_[Light::c_lightTypeCount];
    std::vector<ShadowMapUpdateData::ShadowMapIndices> shadowMapIndices_[Light::c_lightTypeCount];
    std::uint64_t maxLights_ = kUnlimited;
    std::uint64_t maxShadowCastingLights_ = kUnlimited;
    // Lights dropped by the last clamp, to warn only when the excess changes.
    std::uint64_t droppedLights_ = 0;
    std::uint64_t droppedShadowCastingLights_ = 0;
};

} // namespace mwRenderer
