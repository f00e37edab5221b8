/*
 * Rebuilds, for one view per update, index lists into the light arrays last handed over by
 * lightsUpdated. Culling collects point and spot candidates, the light flags sort them and the
 * directional lights into plain and shadow-casting lists, and the clamp shortens those lists to
 * the capacities. The shadow request comes last because its answer arrays are sized to the clamped
 * lists. The lists hold indices, not lights, so the getters hand out the matching LightData
 * pointer beside them.
 */
#include "mwRenderer/src/renderpipeline/ViewFrustumLightCuller.h"

#include "foundation/Frustum.h"
#include "foundation/Log.h"

#include <glm/geometric.hpp>

namespace mwRenderer {

namespace {

// The radius is compared directly with the plane value, which needs planes with unit-length
// normals pointing inwards. A centre 3 behind a plane passes with radius 4 (-3 > -4) and fails
// with radius 2 or exactly 3. The test is conservative: near a frustum corner a sphere can pass
// all planes and still lie outside. Written as a negated >, it also rejects NaN.
bool sphereTouchesFrustum(mwMath::Frustum const& frustum, glm::vec4 const& sphere) {
    glm::vec3 const centre(sphere);
    for (glm::vec4 const& plane : frustum.planes) {
        if (!(glm::dot(glm::vec3(plane), centre) + plane.w > -sphere.w)) {
            return false;
        }
    }
    return true;
}

// Drops up to excess indices from the end of list; returns how many are still to drop.
std::uint64_t dropFromEnd(std::vector<std::uint64_t>& list, std::uint64_t excess) {
    // Capped at the list's size, so the resize cannot underflow: a list of 3 with an excess of 5
    // is emptied and 2 is returned for the next list.
    std::uint64_t const dropped = excess < list.size() ? excess : list.size();
    list.resize(list.size() - dropped);
    return excess - dropped;
}

} // namespace

ViewFrustumLightCuller::ViewFrustumLightCuller(LightManager* lights, ShadowMapProvider* shadows)
    : lights_(lights), shadows_(shadows) {
    // The destructor calls the manager again, so a non-null manager has to outlive this object.
    if (lights_ != nullptr) {
        lights_->addLightsChangedListener(this);
    }
}

ViewFrustumLightCuller::~ViewFrustumLightCuller() {
    if (lights_ != nullptr) {
        lights_->removeLightsChangedListener(this);
    }
}

// Just the pointers are kept: the arrays behind them must stay alive until the next delivery,
// since each cull and getter call goes back to them.
void ViewFrustumLightCuller::lightsUpdated(LightManager::LightUpdate const& update) {
    lightData_[Light::Point] = update.pointLights;
    lightData_[Light::Spot] = update.spotLights;
    lightData_[Light::Directional] = update.directionalLights;
}

void ViewFrustumLightCuller::setCapacities(std::uint64_t maxLights, std::uint64_t maxShadowCastingLights) {
    maxLights_ = maxLights;
    maxShadowCastingLights_ = maxShadowCastingLights;
}

void ViewFrustumLightCuller::update(ViewSetup const& view) {
    cullLightsToBuckets(view);
    updateShadowCastingLights();
}

void ViewFrustumLightCuller::cullLightsToBuckets(ViewSetup const& view) {
    pointCandidates_.clear();
    spotCandidates_.clear();
    for (std::uint32_t t = 0; t < Light::c_lightTypeCount; ++t) {
        visible_[t].clear();
        visibleShadowCasting_[t].clear();
    }

    mwMath::Frustum frustum;
    frustum.calculateFromMatrix(view.cameraProjection * view.view);

    // Indexed by light type, so this relies on Point and Spot having the values 0 and 1.
    std::vector<std::uint64_t>* const candidates[2] = {&pointCandidates_, &spotCandidates_};
    for (std::uint32_t t = Light::Point; t <= Light::Spot; ++t) {
        LightData const* data = lightData_[t];
        if (data == nullptr) {
            continue;
        }
        for (std::uint64_t k = 0; k < data->positionAndRadius.size(); ++k) {
            if (sphereTouchesFrustum(frustum, data->positionAndRadius[k])) {
                candidates[t]->push_back(k);
            }
        }
    }

    // The excluded flag is tested first and wins: flags 5 (4 + 1) put a light in neither list, 1
    // in the shadow-casting one, 0 in the plain one. There is no null check on the light data
    // here; callers pass indices taken from non-null data.
    auto split = [this](std::uint32_t type, std::uint64_t k) {
        std::uint32_t const flags = lightData_[type]->flags[k];
        if ((flags & kExcludedFlag) != 0) {
            return;
        }
        if ((flags & kShadowCastingFlag) != 0) {
            visibleShadowCasting_[type].push_back(k);
        } else {
            visible_[type].push_back(k);
        }
    };
    for (std::uint64_t k : pointCandidates_) {
        split(Light::Point, k);
    }
    for (std::uint64_t k : spotCandidates_) {
        split(Light::Spot, k);
    }
    if (LightData const* directional = lightData_[Light::Directional]) {
        for (std::uint64_t k = 0; k < directional->size(); ++k) {
            split(Light::Directional, k);
        }
    }
    clampToCapacities();
}

void ViewFrustumLightCuller::clampToCapacities() {
    mwCommon::Logger& log = mwCommon::Logger::getInstance();

    std::uint64_t shadowCasting = 0;
    for (auto const& list : visibleShadowCasting_) {
        shadowCasting += list.size();
    }
    // Compared before subtracting because the counts are unsigned and a negative difference would
    // wrap to a huge excess.
    std::uint64_t const shadowExcess =
        shadowCasting > maxShadowCastingLights_ ? shadowCasting - maxShadowCastingLights_ : 0;
    if (shadowExcess != droppedShadowCastingLights_ && shadowExcess > 0) {
        log.Log(mwCommon::Logger::Warning, 2048,
                "ViewFrustumLightCuller: %llu visible shadow casting lights exceed the capacity of %llu; "
                "%llu dropped",
                static_cast<unsigned long long>(shadowCasting),
                static_cast<unsigned long long>(maxShadowCastingLights_),
                static_cast<unsigned long long>(shadowExcess));
    }
    // Stored even when it is 0, so that an overflow which ends and later returns is reported
    // again.
    droppedShadowCastingLights_ = shadowExcess;
    std::uint64_t remaining = shadowExcess;
    // With 3 point and 2 spot shadow casters and a capacity of 1 the excess is 4: the point list
    // is emptied, one spot light goes, and one spot light remains.
    for (std::uint32_t t = 0; t < Light::c_lightTypeCount && remaining > 0; ++t) {
        remaining = dropFromEnd(visibleShadowCasting_[t], remaining);
    }

    // Shadow casters already dropped above no longer count towards the total.
    std::uint64_t total = shadowCasting - shadowExcess;
    for (auto const& list : visible_) {
        total += list.size();
    }
    std::uint64_t const excess = total > maxLights_ ? total - maxLights_ : 0;
    if (excess != droppedLights_ && excess > 0) {
        log.Log(mwCommon::Logger::Warning, 2048,
                "ViewFrustumLightCuller: %llu visible lights exceed the capacity of %llu; %llu dropped",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(maxLights_),
                static_cast<unsigned long long>(excess));
    }
    droppedLights_ = excess;
    remaining = excess;
    // Plain lights go first: 6 plain and 4 shadow-casting lights with room for 8 lose 2 plain
    // ones; with room for 3, all 6 plain lights and 1 shadow caster.
    for (std::uint32_t t = 0; t < Light::c_lightTypeCount && remaining > 0; ++t) {
        remaining = dropFromEnd(visible_[t], remaining);
    }
    for (std::uint32_t t = 0; t < Light::c_lightTypeCount && remaining > 0; ++t) {
        remaining = dropFromEnd(visibleShadowCasting_[t], remaining);
    }
}

void ViewFrustumLightCuller::updateShadowCastingLights() {
    if (shadows_ == nullptr) {
        return;
    }
    ShadowMapUpdateData request;
    for (std::uint32_t t = 0; t < Light::c_lightTypeCount; ++t) {
        std::vector<std::uint64_t> const& list = visibleShadowCasting_[t];
        // Answer k belongs to entry k of the shadow-casting list. The resize has to come before
        // data() is taken below, as it may reallocate.
        shadowMapIndices_[t].resize(list.size());
        request.lightData[t] = lightData_[t];
        if (!list.empty()) {
            request.lightIndices[t] = list.data();
            request.answers[t] = shadowMapIndices_[t].data();
            request.counts[t] = list.size();
        }
    }
    shadows_->updateShadowMapDataForLights(request);
}

void ViewFrustumLightCuller::getVisibleLights(Light::LightType type, std::uint64_t*& indices,
                                              LightData const*& data, std::uint64_t& count) {
    // For an empty list count is 0 and the pointer may be null.
    indices = visible_[type].data();
    data = lightData_[type];
    count = visible_[type].size();
}

void ViewFrustumLightCuller::getVisibleShadowCastingLights(Light::LightType type, std::uint64_t*& indices,
                                                           LightData const*& data, std::uint64_t& count) {
    indices = visibleShadowCasting_[type].data();
    data = lightData_[type];
    count = visibleShadowCasting_[type].size();
}

void ViewFrustumLightCuller::getShadowMapIndices(Light::LightType type,
                                                 ShadowMapUpdateData::ShadowMapIndices*& indices,
                                                 std::uint64_t& count) {
    indices = shadowMapIndices_[type].data();
    count = shadowMapIndices_[type].size();
}

} // namespace mwRenderer
