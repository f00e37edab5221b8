#pragma once

// Tuners adjust post-processing parameters of the running pipeline once a frame. TunerDof is the timed
// run's depth-of-field autofocus: it keeps the in-focus band centred on the distance between the active
// camera and a named scene object. TunerDev is a developer tuner that exposes the depth-of-field and
// tonemap parameters as settings and re-reads the config file every 101 updates; the timed run does not
// create it.

#include <memory>
#include <string>

#include "foundation/CVars.h"

namespace mwRenderer {
class DepthOfFieldRoutine;
class RenderPipelineBase;
class TonemapRoutine;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {
class Object;
class Player;
class Scenario;
} // namespace NorvaneEngine::Scene

namespace mw {

class Tuner {
public:
    Tuner() = default;
    virtual ~Tuner() = default;
    Tuner(const Tuner&) = delete;
    Tuner& operator=(const Tuner&) = delete;

    virtual void init() {}
    virtual void start() {}
    virtual void update() {}

    void set(mwRenderer::RenderPipelineBase* pipeline) { pipeline_ = pipeline; }
    void set(NorvaneEngine::Scene::Player* freeCamera) { freeCamera_ = freeCamera; }
    void set(NorvaneEngine::Scene::Scenario* scenario) { scenario_ = scenario; }
    void set(CVars* registry) { registry_ = registry; }

protected:
    mwRenderer::RenderPipelineBase* pipeline_ = nullptr;
    NorvaneEngine::Scene::Player* freeCamera_ = nullptr;
    NorvaneEngine::Scene::Scenario* scenario_ = nullptr;
    CVars* registry_ = nullptr;
};

// The object kept in focus, the routine that blurs around it, and the band around it: the near band
// from (d - nearMax) to (d - nearStart), the far band from (d + farStart) to (d + farMax).
struct FocusRecord {
    NorvaneEngine::Scene::Object* target = nullptr;
    mwRenderer::DepthOfFieldRoutine* routine = nullptr;
    float nearStart = 0.0f;
    float nearMax = 0.0f;
    float farStart = 0.0f;
    float farMax = 0.0f;
    float maxNearCoC = 0.0f;
    float maxFarCoC = 0.0f;

    // Sets far range, near range, max far CoC and max near CoC of the routine for focus distance d.
    void apply(float distance) const;
};

// Distance from the active camera to the object (translation columns of their world matrices); 0
// without an active camera or object.
float distanceToActiveCamera(const NorvaneEngine::Scene::Object* object);

class TunerDof final : public Tuner {
public:
    void start() override;
    // Needs the pipeline's depth-of-field routine and the target object; without either, update does
    // nothing.
    void init() override;
    void update() override;

    const FocusRecord* getFocus() const { return focus_.get(); }

private:
    std::unique_ptr<FocusRecord> focus_;
    CVarString* target_ = nullptr;
};

class TunerDev final : public Tuner {
public:
    explicit TunerDev(std::string configPath = "config") : configPath_(std::move(configPath)) {}

    void start() override;
    void init() override;
    void update() override;

    const FocusRecord* getFocus() const { return focus_.get(); }

private:
    // The focus record's six band and strength values from the settings.
    void readFocusSettings();
    void applyTonemapSettings() const;
    float focusDistance() const;

    std::string configPath_;
    std::unique_ptr<FocusRecord> focus_;
    mwRenderer::TonemapRoutine* tonemap_ = nullptr;
    NorvaneEngine::Scene::Object* target_ = nullptr;
    CVarString* targetName_ = nullptr;
    CVarFloat* strengthNear_ = nullptr;
    CVarFloat* strengthFar_ = nullptr;
    CVarFloat* nearStart_ = nullptr;
    CVarFloat* nearMax_ = nullptr;
    CVarFloat* farStart_ = nullptr;
    CVarFloat* farMax_ = nullptr;
    CVarFloat* distance_ = nullptr;
    CVarFloat* tonemapValues_[9] = {};
    int frameCounter_ = 0;
};

} // namespace mw
