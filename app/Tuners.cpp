/*
 * Steers the depth-of-field and tonemap routines of a render pipeline from scene distances and
 * settings. Each tuner works in three steps: start registers settings and keeps pointers to them,
 * init looks up the routines and the target object, and update pushes fresh values into the
 * routines. init reads the target name through the pointer kept by start, so the registry,
 * pipeline and scenario must be set and start must have run before it. Both tuners share
 * FocusRecord::apply, which turns one distance into the near and far ranges.
 */
#include "app/Tuners.h"

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/CommandParser.h"
#include "foundation/Log.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Object.h"
#include "src/scenario/Player.h"
#include "src/scenario/Scenario.h"

namespace mw {

using mwCommon::Logger;
using NorvaneEngine::Scene::Camera;
using NorvaneEngine::Scene::Object;

namespace {

constexpr uint64_t kLogLimit = 2048;
const char* const kDefaultTarget = "MainCamera_v2_Focus";
// A reload of the config file after this many updates, counted from the one after the last reload.
constexpr int kReloadAfter = 100;

glm::vec3 worldPosition(const Object& object) {
    return glm::vec3(object.getModelMatrix()[3]);
}

// A null name means that start has not run or had no registry; the result is then the same as for
// a missing scenario.
Object* findTarget(NorvaneEngine::Scene::Scenario* scenario, const CVarString* name) {
    if (scenario == nullptr || name == nullptr) {
        return nullptr;
    }
    return scenario->root.findFromChildren(name->value, true);
}

template <class Routine> Routine* findRoutine(mwRenderer::RenderPipelineBase* pipeline) {
    return pipeline != nullptr ? pipeline->getRoutine<Routine>() : nullptr;
}

} // namespace

// With d = 30, starts of 10 and maxima of 50, the far range is (40, 80) and the near range (-20,
// 20). The near pair takes nearMax first so that both ranges ascend. Nothing is clamped, so a
// small d gives negative near limits.
void FocusRecord::apply(float d) const {
    routine->setFarRange(glm::vec2(d + farStart, d + farMax));
    routine->setNearRange(glm::vec2(d - nearMax, d - nearStart));
    routine->setMaxFarCoC(maxFarCoC);
    routine->setMaxNearCoC(maxNearCoC);
}

float distanceToActiveCamera(const Object* object) {
    const Camera* camera = Camera::active_cam;
    if (camera == nullptr || object == nullptr) {
        return 0.0f;
    }
    return glm::distance(worldPosition(*camera), worldPosition(*object));
}

// ---- TunerDof ----

void TunerDof::start() {
    if (registry_ != nullptr) {
        target_ = registry_->set("DOF.target", new CVarString(kDefaultTarget));
    }
}

void TunerDof::init() {
    // Dropped first, so that a repeated init whose lookup fails leaves no record with old pointers
    // and update does nothing.
    focus_.reset();
    auto* routine = findRoutine<mwRenderer::DepthOfFieldRoutine>(pipeline_);
    Object* target = findTarget(scenario_, target_);
    if (routine != nullptr && target != nullptr) {
        // The values follow the field order of FocusRecord: near start and max, far start and max,
        // then near and far CoC. The routine itself is untouched until update.
        focus_ = std::make_unique<FocusRecord>(
            FocusRecord{target, routine, 10.0f, 50.0f, 10.0f, 50.0f, 4.0f, 2.0f});
    }
}

void TunerDof::update() {
    if (!focus_) {
        return;
    }
    // Rewritten on every update, so only the distance varies from frame to frame.
    focus_->nearStart = 10.0f;
    focus_->nearMax = 50.0f;
    focus_->farStart = 10.0f;
    focus_->farMax = 50.0f;
    focus_->maxNearCoC = 4.0f;
    focus_->maxFarCoC = 2.0f;
    focus_->apply(distanceToActiveCamera(focus_->target));
}

// ---- TunerDev ----

void TunerDev::start() {
    Logger::getInstance().Log(Logger::Debug, kLogLimit, "Tuner is ON!");
    if (registry_ == nullptr) {
        return;
    }
    auto number = [this](const char* name, float value) {
        return registry_->set(name, new CVarFloat(value));
    };
    targetName_ = registry_->set("DOF.target", new CVarString(kDefaultTarget));
    strengthNear_ = number("DOF.strength.near", 4.0f);
    strengthFar_ = number("DOF.strength.far", 2.0f);
    nearStart_ = number("DOF.focus.near.start", 10.0f);
    nearMax_ = number("DOF.focus.near.max", 50.0f);
    farStart_ = number("DOF.focus.far.start", 10.0f);
    farMax_ = number("DOF.focus.far.max", 50.0f);
    distance_ = number("DOF.Distance", 10.0f);
    // Names, defaults and the field list in applyTonemapSettings are matched by index; a change of
    // order must be made in all three.
    const char* const tonemapNames[9] = {"Tonemap.AutoExposureRatio",
                                         "Tonemap.LuminanceKey",
                                         "Tonemap.WhiteScale",
                                         "Tonemap.FilmiCurve.ShoulderStrength",
                                         "Tonemap.FilmiCurve.LinearStrength",
                                         "Tonemap.FilmiCurve.LinearAngle",
                                         "Tonemap.FilmiCurve.ToeStrength",
                                         "Tonemap.FilmiCurve.ToeNumerator",
                                         "Tonemap.FilmiCurve.ToeDenominator"};
    const float tonemapDefaults[9] = {1.0f, 0.8f, 1.0f, 0.4f, 0.08f, 0.1f, 0.45f, 0.01f, 0.3f};
    for (int i = 0; i < 9; ++i) {
        tonemapValues_[i] = number(tonemapNames[i], tonemapDefaults[i]);
    }
}

// Requires a record in focus_, which both callers ensure. start sets all six pointers together, so
// testing one covers the rest.
void TunerDev::readFocusSettings() {
    // Without start (no registry) the record keeps what it has.
    if (strengthNear_ == nullptr) {
        return;
    }
    focus_->nearStart = nearStart_->value;
    focus_->nearMax = nearMax_->value;
    focus_->farStart = farStart_->value;
    focus_->farMax = farMax_->value;
    focus_->maxNearCoC = strengthNear_->value;
    focus_->maxFarCoC = strengthFar_->value;
}

void TunerDev::applyTonemapSettings() const {
    if (tonemap_ == nullptr || tonemapValues_[0] == nullptr) {
        return;
    }
    float* const fields[9] = {
        &tonemap_->autoExposureRatio, &tonemap_->luminanceKey,   &tonemap_->whiteScale,
        &tonemap_->shoulderStrength,  &tonemap_->linearStrength, &tonemap_->linearAngle,
        &tonemap_->toeStrength,       &tonemap_->toeNumerator,   &tonemap_->toeDenominator};
    for (int i = 0; i < 9; ++i) {
        *fields[i] = tonemapValues_[i]->value;
    }
}

// An enabled free camera or a missing target selects the fixed DOF.Distance setting instead of a
// measured distance.
float TunerDev::focusDistance() const {
    const bool freeCameraActive = freeCamera_ != nullptr && freeCamera_->isEnabled();
    if (target_ == nullptr || freeCameraActive) {
        return distance_ != nullptr ? distance_->value : 0.0f;
    }
    return distanceToActiveCamera(target_);
}

void TunerDev::init() {
    auto* routine = findRoutine<mwRenderer::DepthOfFieldRoutine>(pipeline_);
    tonemap_ = findRoutine<mwRenderer::TonemapRoutine>(pipeline_);
    target_ = findTarget(scenario_, targetName_);
    focus_.reset();
    // Unlike in TunerDof, the routine alone is enough for a record, because DOF.Distance can
    // replace the target.
    if (routine != nullptr) {
        focus_ = std::make_unique<FocusRecord>();
        focus_->target = target_;
        focus_->routine = routine;
        readFocusSettings();
        focus_->apply(target_ != nullptr ? distanceToActiveCamera(target_)
                                         : (distance_ != nullptr ? distance_->value : 0.0f));
    }
    applyTonemapSettings();
}

void TunerDev::update() {
    // The old count is tested: updates 1 to 100 see 0 to 99, and update 101 sees 100 and reloads.
    // The reset to 0 puts the next reload at update 202.
    const int previous = frameCounter_++;
    if (previous >= kReloadAfter) {
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "Config Reload");
        if (registry_ != nullptr) {
            configParser(configPath_.c_str(), *registry_);
        }
        frameCounter_ = 0;
    }
    // Runs after the reload, so settings it changed reach the routines in the same update.
    if (focus_) {
        readFocusSettings();
        focus_->apply(focusDistance());
    }
    applyTonemapSettings();
}

} // namespace mw
