/*
 * Turns the light manager's directional lights into GPU data whenever the manager reports an
 * update. lightsUpdated stores the pointer to the light data, filterLights sorts light indices
 * into a plain and a shadow-casting list and fetches the shadow pairs, and updateData builds the
 * records from those lists and sends them to the buffers. The order matters, because updateData
 * trusts the lists and the index staging to match the current light data. initialize creates the
 * buffers and publishes them; without them the CPU side is still built, but nothing is uploaded.
 */
#include "mwRenderer/src/renderpipeline/DirectionalLightsOnlyHandler.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <algorithm>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

// The %llu format needs exactly unsigned long long, while std::uint64_t is unsigned long on some
// platforms.
unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

} // namespace

DirectionalLightsOnlyHandler::DirectionalLightsOnlyHandler(LightManager* lights, ShadowMapProvider* shadows,
                                                           std::uint64_t maxLights)
    : lightManager_(lights), shadowProvider_(shadows),
      lightCapacity_(std::max(maxLights, kMinimumLightCapacity)) {
    // Resized rather than reserved, because updateData writes records by index and touches record
    // 0 even when there are no lights.
    lightStaging_.resize(lightCapacity_);
    indexStaging_.reserve(kShadowIndexCapacity);
    if (lightManager_ != nullptr) {
        lightManager_->addLightsChangedListener(this);
    }
}

DirectionalLightsOnlyHandler::~DirectionalLightsOnlyHandler() {
    // Unregistering comes first, so the manager holds no pointer to a handler whose buffers are
    // being released.
    if (lightManager_ != nullptr) {
        lightManager_->removeLightsChangedListener(this);
    }
    if (manager_ != nullptr) {
        RenderUtility::deallocateMappableBuffer(manager_, lightParameters_);
        RenderUtility::deallocateNonMappableBuffer(manager_, lightArray_);
        RenderUtility::deallocateNonMappableBuffer(manager_, shadowIndices_);
    }
    delete sharedRecord_;
}

void DirectionalLightsOnlyHandler::initialize(RenderResourceManager* manager, SharedDataSink& sink) {
    manager_ = manager;
    bool buffersMade = false;
    if (manager_ != nullptr) {
        buffersMade = RenderUtility::allocateMappableBuffer(manager_, kLightParametersSize, lightParameters_,
                                                            mwGfx::MW_BUFFER_USAGE_UNIFORM);
        // The allocation stands to the left of &&, so it runs even after an earlier failure, and
        // buffersMade ends up true only if all three succeeded.
        buffersMade = RenderUtility::allocateNonMappableBuffer(
                          manager_, lightCapacity_ * kLightRecordSize, lightArray_,
                          mwGfx::MW_BUFFER_USAGE_UPLOAD | mwGfx::MW_BUFFER_USAGE_UNIFORM) &&
                      buffersMade;
        buffersMade = RenderUtility::allocateNonMappableBuffer(
                          manager_, kShadowIndexCapacity * 8u, shadowIndices_,
                          mwGfx::MW_BUFFER_USAGE_UPLOAD | mwGfx::MW_BUFFER_USAGE_UNIFORM) &&
                      buffersMade;
        if (!buffersMade) {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                                "DirectionalLightsOnlyHandler: the light buffers got no GPU "
                                                "memory; the light data is not published.");
        }
    } else {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "DirectionalLightsOnlyHandler: no render resource manager; the "
                                            "light data has no buffers.");
    }
    lightStaging_.resize(lightCapacity_);
    indexStaging_.reserve(kShadowIndexCapacity);
    // A second initialize publishes a new record; the handler keeps only its latest.
    delete sharedRecord_;
    sharedRecord_ = sink.createSharedDataEntry<SinkSharedCommonLightData>();
    // All or nothing: one failed allocation publishes three null pointers, so readers never see a
    // partial set.
    sharedRecord_->lightParameters = buffersMade ? &lightParameters_ : nullptr;
    sharedRecord_->lightArray = buffersMade ? &lightArray_ : nullptr;
    sharedRecord_->shadowIndices = buffersMade ? &shadowIndices_ : nullptr;
    sharedRecord_->lightArrayIsUniformBuffer = true;
}

void DirectionalLightsOnlyHandler::lightsUpdated(LightManager::LightUpdate const& update) {
    // Only the pointer is kept, so the light data must stay alive while filterLights and
    // updateData read it.
    directionalLights_ = update.directionalLights;
    filterLights();
    updateData();
}

void DirectionalLightsOnlyHandler::filterLights() {
    plainLights_.clear();
    shadowCastingLights_.clear();
    std::uint64_t demoted = 0;
    std::uint64_t dropped = 0;
    std::uint64_t const count = directionalLights_ != nullptr ? directionalLights_->flags.size() : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t const flags = directionalLights_->flags[i];
        // Tested before the capacity, so excluded lights neither use up a place nor count as
        // dropped.
        if ((flags & 4u) != 0) {
            continue;
        }
        // Both lists share one capacity, which keeps every write to lightStaging_ in range. With a
        // capacity of 256, the 257th light that is not excluded is dropped, whether it casts
        // shadows or not.
        if (plainLights_.size() + shadowCastingLights_.size() >= lightCapacity_) {
            ++dropped;
            continue;
        }
        if ((flags & 1u) != 0) {
            // With three shadow-casting lights 0, 1 and 2, lights 0 and 1 enter the shadow list;
            // light 2 falls through to the plain list and demoted becomes 1. The lights that come
            // first in the data keep their shadows.
            if (shadowCastingLights_.size() < kShadowIndexCapacity) {
                shadowCastingLights_.push_back(i);
                continue;
            }
            ++demoted;
        }
        plainLights_.push_back(i);
    }
    mwCommon::Logger& log = mwCommon::Logger::getInstance();
    // Warns only when the excess is nonzero and differs from the last pass. Since the stored value
    // also returns to 0, an excess that goes away and comes back is reported again.
    if (demoted != reportedDemoted_ && demoted != 0) {
        log.Log(mwCommon::Logger::Warning, kLogLimit,
                "DirectionalLightsOnlyHandler: %llu shadow-casting directional lights, at most %u can have "
                "shadows; the other %llu are lit without shadow.",
                ull(demoted + shadowCastingLights_.size()), unsigned(kShadowIndexCapacity), ull(demoted));
    }
    if (dropped != reportedDropped_ && dropped != 0) {
        log.Log(mwCommon::Logger::Warning, kLogLimit,
                "DirectionalLightsOnlyHandler: more directional lights than the capacity of %llu; %llu are "
                "left out.",
                ull(lightCapacity_), ull(dropped));
    }
    reportedDemoted_ = demoted;
    reportedDropped_ = dropped;

    // Answer k belongs to shadowCastingLights_[k], so both arrays must have the same length before
    // their pointers go into the request.
    shadowAnswers_.resize(shadowCastingLights_.size());
    if (shadowProvider_ != nullptr) {
        ShadowMapUpdateData request;
        std::uint64_t const d = Light::Directional;
        request.lightData[d] = directionalLights_;
        if (!shadowCastingLights_.empty()) {
            request.lightIndices[d] = shadowCastingLights_.data();
            request.answers[d] = shadowAnswers_.data();
            request.counts[d] = shadowCastingLights_.size();
        }
        // The provider is called even when no light casts a shadow; the request then carries the
        // light data but leaves the index, answer and count fields at their defaults.
        shadowProvider_->updateShadowMapDataForLights(request);
    }
    indexStaging_.assign(shadowAnswers_.begin(), shadowAnswers_.end());
}

void DirectionalLightsOnlyHandler::updateData() {
    std::memset(&parameters_, 0, sizeof(parameters_));
    // Element 2 is the directional slot. The point and spot counts and the tile fields keep the
    // zeros from the memset.
    parameters_.plainCounts[2] = static_cast<std::uint32_t>(plainLights_.size());
    parameters_.shadowCounts[2] = static_cast<std::uint32_t>(shadowCastingLights_.size());

    lightRecordCount_ = 0;
    auto append = [this](std::uint64_t index) {
        GpuLightRecord record = makeLightRecord(*directionalLights_, index);
        // makeLightRecord copies every field of the light's entry; position, radius and falloff
        // are cleared here, so only the negated direction and the intensity remain.
        std::memset(record.positionRadius, 0, sizeof(record.positionRadius));
        record.falloffInner = 0.0f;
        record.falloffOuter = 0.0f;
        lightStaging_[lightRecordCount_++] = record;
    };
    // Plain lights go first, so shadow-casting light k is record plainLights_.size() + k and uses
    // pair k. With plain list {2} and shadow list {0, 1}, the records hold lights 2, 0, 1.
    for (std::uint64_t index : plainLights_) {
        append(index);
    }
    for (std::uint64_t index : shadowCastingLights_) {
        append(index);
    }
    if (lightRecordCount_ == 0) {
        // The buffer still gets one record; the counts say it is not a light.
        std::memset(&lightStaging_[0], 0, sizeof(GpuLightRecord));
    }

    // A buffer that got no memory is left empty by initialize.
    if (manager_ == nullptr || lightParameters_.buffer == nullptr || lightArray_.buffer == nullptr ||
        shadowIndices_.buffer == nullptr) {
        // The parameters and the staging records are complete by now, so their getters work
        // without GPU buffers.
        return;
    }
    mwGfx::GPUResourceManager* gpu = manager_->getGPUResourceManager();
    if (void* mapped = gfx().mwMapBufferForThisFrame(gpu, lightParameters_.buffer)) {
        std::memcpy(mapped, &parameters_, sizeof(parameters_));
    }
    // With no lights, one zeroed 48-byte record is sent, so the upload size is never 0.
    std::uint64_t const records = std::max<std::uint64_t>(lightRecordCount_, 1);
    gfx().mwUploadBufferForThisFrame(gpu, lightArray_.buffer, 0, lightStaging_.data(),
                                     records * kLightRecordSize);
    // filterLights keeps at most kShadowIndexCapacity pairs; the clamp keeps the upload inside the buffer
    // whatever the staging holds.
    std::uint64_t const pairs = std::min<std::uint64_t>(indexStaging_.size(), kShadowIndexCapacity);
    // Without pairs the buffer keeps its old contents, and shadowCounts[2] is 0 for that frame.
    if (pairs != 0) {
        gfx().mwUploadBufferForThisFrame(gpu, shadowIndices_.buffer, 0, indexStaging_.data(),
                                         pairs * sizeof(ShadowMapUpdateData::ShadowMapIndices));
    }
}

} // namespace mwRenderer
