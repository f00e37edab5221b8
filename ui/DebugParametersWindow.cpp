/*
 * Fills a window with one group of widgets for each post-processing routine found in the pipeline,
 * and can save the values or put back the starting ones. Some widgets write straight into a
 * routine's fields through a pointer, others start from a copied value and call a setter. A reset
 * is only requested by the button; the next update applies the values through config_ and then
 * builds all rows again, so the widgets show what the routines hold.
 */
#include "ui/DebugParametersWindow.h"

#include "foundation/Log.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/PostParameterRanges.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "ui/FilmicCurveEditorObject.h"
#include "ui/Widgets.h"

#include <functional>

namespace mwUI {

namespace {
constexpr std::uint64_t kLogLimit = 2048;
char const* const kLightRaysTooltip =
    "If checked, the Light position/direction is interpreted as a world direction of a light infinitely far "
    "away (for example sun).\nif unchecked, the Light position/direction is interpreted as a point light "
    "location in world coordinates.";

// The light-ray vector's limits for a direction and for a world position.
constexpr float kDirectionLimit = 1.0f;
constexpr float kPositionLimit = 1000.0f;
} // namespace

// The pipeline may be null: the window then has only its buttons. config_ must be ready before
// initWindow runs, because the defaults are read from it there.
DebugParametersWindow::DebugParametersWindow(std::string title, glm::vec2 position,
                                             mwRenderer::RenderPipelineBase* pipeline, std::string sceneName)
    : Window(std::move(title), position), sceneName_(std::move(sceneName)), config_(pipeline), pipeline_(pipeline) {
    initWindow();
}

// Runs at construction and again after each setAllParameters. It only adds rows, so a repeated
// call needs clearRows first or every widget would appear twice.
void DebugParametersWindow::initWindow() {
    Row* buttons = addRow();
    buttons->addUIObject(new Button("Reset to defaults", [this] {
        // Only noted here: the rows are rebuilt in update, outside the frame that draws this button.
        resetParameters_ = defaults_;
        resetRequested_ = true;
    }));
    buttons->addUIObject(new Button("Save", [this] { saveToJson(); }));
    // Captured on the first run only. A later run follows a change of parameters, and capturing
    // again would turn those values into the defaults.
    if (!defaultsCaptured_) {
        defaults_ = config_.getPipelineParameters();
        defaultsCaptured_ = true;
    }
    if (pipeline_ != nullptr) {
        addRoutineGroups();
    }
    // The row added by addPlayerOptions is cleared along with the others, so a rebuild puts it
    // back from the stored camera and callback.
    if (playerCamera_ != nullptr) {
        addPlayerOptions(playerCamera_, playerCallback_);
    }
}

// Needs a non-null pipeline_. A routine the pipeline lacks gives null and its group is left out.
// The widgets keep raw pointers to the routines or their fields, so the routines must outlive the
// rows.
void DebugParametersWindow::addRoutineGroups() {
    using namespace mwRenderer;
    if (auto* ao = pipeline_->getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()) {
        auto* group = new Group("SSAO");
        // A reference, not a copy: the sliders keep addresses inside the routine's own parameters,
        // which stay valid after this method returns.
        ASSAOParameters& p = ao->parameters;
        group->addUIObject(new Slider("Effect radius", &p.effectRad, 0.0f, 100.0f));
        group->addUIObject(new Slider("Shadow multiplier", &p.shadowMultiplier, 0.0f, 5.0f));
        group->addUIObject(new Slider("Shadow power", &p.shadowPower, 0.0f, 10.0f));
        group->addUIObject(new Slider("Shadow clamp", &p.shadowClamp, 0.0f, 1.0f));
        group->addUIObject(new Slider("Fade out to", &p.fadeOutTo, 0.0f, 1000.0f));
        group->addUIObject(new Slider("Fade out from", &p.fadeOutFrom, 0.0f, 1000.0f));
        group->addUIObject(new Slider("Horizon angle threshold", &p.horizonAngleThreshold, 0.0f, 1.0f));
        group->addUIObject(new Slider("Sharpness", &p.sharpness, 0.0f, 1.0f));
        group->addUIObject(new Slider("Detail shadow strength", &p.detailAOShadowStrength, 0.0f, 1.0f));
        addUIObject(group);
    }
    if (auto* bloom = pipeline_->getRoutine<BloomRoutine>()) {
        auto* group = new Group("Bloom");
        group->addUIObject(new Slider("Blend ratio", &bloom->blendRatio, 0.0f, 5.0f));
        // The start value is read from the field, but changes go through the setter. The final
        // false turns normalizing off; the light vector below passes isDirection in that place.
        group->addUIObject(new SliderVector("Luminance gate", bloom->luminanceGate, 0.0f, 4.0f,
                                            [bloom](glm::vec2 v) { bloom->setLuminanceGate(v); }, false));
        addUIObject(group);
    }
    if (auto* rays = pipeline_->getRoutine<ScreenSpaceLightRaysRoutine>()) {
        auto* group = new Group("Screen space light rays");
        glm::vec3 vector(0.0f);
        bool isDirection = true;
        rays->getLightInfo(vector, isDirection);
        // The widgets start from what the routine holds: a world position is not clamped into [-1, 1].
        float const limit = isDirection ? kDirectionLimit : kPositionLimit;
        auto* lightVector = new SliderVector(
            "Light position/direction", vector, -limit, limit,
            [rays](glm::vec3 v) {
                // The flag is read again at the time of the change, since the checkbox may have
                // switched it after this widget was built. Passing on the captured isDirection
                // would undo that switch.
                glm::vec3 current;
                bool direction = true;
                rays->getLightInfo(current, direction);
                rays->setLightInfo(v, direction);
            },
            isDirection);
        group->addUIObject(lightVector);
        auto* asDirection = new Checkbox(
            "Light position vector as direction",
            [rays, lightVector](bool c) {
                // Switching the meaning keeps the routine's vector and replaces only its flag. The
                // widget has to follow in both respects: normalized within [-1, 1] for a
                // direction, free within [-1000, 1000] for a position.
                lightVector->setNormalized(c);
                glm::vec3 current;
                bool direction = true;
                rays->getLightInfo(current, direction);
                rays->setLightInfo(current, c);
                float const l = c ? kDirectionLimit : kPositionLimit;
                lightVector->setLimits(-l, l);
            },
            isDirection);
        asDirection->setTooltip(kLightRaysTooltip);
        group->addUIObject(asDirection);
        // One range sets both the ends of the slider and the clamp in the callback, so they cannot
        // drift apart. The callback holds its own copy because this local is gone by the time it
        // runs.
        CountRange const samples = PostParameterRanges::lightRaySampleCount;
        group->addUIObject(
            new Slider("Sample count", int(rays->getSampleCount()), float(samples.min), float(samples.max),
                       [rays, samples](int v) { rays->setSampleCount(unsigned(samples.clamp(v))); }));
        group->addUIObject(new Slider("Sample density", rays->getSampleDensity(), 0.0f, 1.0f,
                                      [rays](float v) { rays->setSampleDensity(v); }));
        group->addUIObject(new Slider("Sample weight", rays->getSampleWeight(), 0.0f, 1.0f,
                                      [rays](float v) { rays->setSampleWeight(v); }));
        group->addUIObject(new Slider("Distance decay", rays->getDistanceDecay(), 0.0f, 1.0f,
                                      [rays](float v) { rays->setDistanceDecay(v); }));
        group->addUIObject(
            new Slider("Exposure", rays->getExposure(), 0.0f, 1.0f, [rays](float v) { rays->setExposure(v); }));
        addUIObject(group);
    }
    if (auto* dof = pipeline_->getRoutine<DepthOfFieldRoutine>()) {
        auto* group = new Group("Depth of field");
        group->addUIObject(new SliderVector("Far range", dof->getFarRange(), 0.0f, 100.0f,
                                            [dof](glm::vec2 v) { dof->setFarRange(v); }, false));
        group->addUIObject(new SliderVector("Near range", dof->getNearRange(), 0.0f, 10.0f,
                                            [dof](glm::vec2 v) { dof->setNearRange(v); }, false));
        group->addUIObject(
            new Slider("Max far CoC", dof->getMaxFarCoC(), 0.0f, 10.0f, [dof](float v) { dof->setMaxFarCoC(v); }));
        group->addUIObject(new Slider("Max near CoC", dof->getMaxNearCoC(), 0.0f, 10.0f,
                                      [dof](float v) { dof->setMaxNearCoC(v); }));
        // Same scheme as the sample count: the value is clamped as a count before it is handed
        // over as unsigned.
        CountRange const corners = PostParameterRanges::dofBokehCorners;
        group->addUIObject(
            new Slider("Bokeh corners", int(dof->getBokehCorners()), float(corners.min), float(corners.max),
                       [dof, corners](int v) { dof->setBokehCorners(unsigned(corners.clamp(v))); }));
        addUIObject(group);
    }
    if (auto* tonemap = pipeline_->getRoutine<TonemapRoutine>()) {
        auto* group = new Group("Tonemap");
        group->addUIObject(new Slider("Auto exposure ratio", &tonemap->autoExposureRatio, 0.0f, 10.0f));
        group->addUIObject(new Slider("Luminance key", &tonemap->luminanceKey, 0.0f, 1.0f));
        group->addUIObject(new Slider("White scale", &tonemap->whiteScale, 0.0f, 10.0f));
        group->addUIObject(new Separator());
        // The curve editor receives the routine itself and not a single field, unlike the three
        // sliders above it.
        group->addUIObject(new FilmicCurveEditorObject("Filmic curve editor", tonemap, glm::vec2(300.0f, 300.0f), 100, 10));
        addUIObject(group);
    }
    if (auto* vignette = pipeline_->getRoutine<VignetteRoutine>()) {
        auto* group = new Group("Vignette");
        group->addUIObject(new Slider("Intensity", vignette->getIntensity(), 0.0f, 1.0f,
                                      [vignette](float v) { vignette->setIntensity(v); }));
        addUIObject(group);
    }
    if (auto* aa = pipeline_->getRoutine<ConservativeMorphologicalAARoutine>()) {
        auto* group = new Group("CMAA");
        glm::vec3 luma;
        float threshold = 0.0f;
        float removal = 0.0f;
        // Fills all three variables, which then serve as start values for the widgets below.
        aa->getParams(luma, threshold, removal);
        // Each widget replaces one of the three values and keeps the other two as the routine has them.
        auto replacing = [aa](auto change) {
            // The outer lambda takes the edit, the inner one is the widget's callback. If the
            // threshold slider moves to 0.5, getParams yields l, t and r, the edit sets t to 0.5,
            // and setParams receives l, 0.5 and r. Reading at call time matters: values captured
            // at build time would revert edits made with the other two widgets.
            return [aa, change](auto value) {
                glm::vec3 l;
                float t = 0.0f;
                float r = 0.0f;
                aa->getParams(l, t, r);
                change(l, t, r, value);
                aa->setParams(l, t, r);
            };
        };
        group->addUIObject(new Slider("Color Threshold", threshold, 0.0f, 2.0f,
                                      replacing([](glm::vec3&, float& t, float&, float v) { t = v; })));
        group->addUIObject(new Slider("NonDominant Edge Removal", removal, 0.0f, 2.0f,
                                      replacing([](glm::vec3&, float&, float& r, float v) { r = v; })));
        // The callback from replacing accepts any type, while SliderVector is used with both vec2
        // and vec3 here. Wrapping it in a std::function settles on vec3.
        group->addUIObject(new SliderVector("Luma Weights", luma, 0.0f, 3.0f,
                                            std::function<void(glm::vec3)>(replacing(
                                                [](glm::vec3& l, float&, float&, glm::vec3 v) { l = v; })),
                                            false));
        addUIObject(group);
    }
}

// Called from outside to add the row and by initWindow to restore it. In the second case the
// stored callback is copied into the parameter first, so moving it back does not lose it. Each
// outside call adds one more row.
void DebugParametersWindow::addPlayerOptions(NorvaneEngine::Scene::Camera* camera,
                                             std::function<void()> savePlayer) {
    playerCamera_ = camera;
    playerCallback_ = std::move(savePlayer);
    Row* row = addRow();
    row->addUIObject(new Button("Save Player", [this] {
        // Calling an empty std::function throws, so a missing callback makes the button do
        // nothing. The lambda captures this and therefore uses whichever callback is stored at the
        // time of the click.
        if (playerCallback_) {
            playerCallback_();
        }
    }));
}

// The elapsed time plays no part. Several clicks before an update lead to a single rebuild,
// because they only set the same flag.
void DebugParametersWindow::update(float) {
    if (!resetRequested_) {
        return;
    }
    setAllParameters(resetParameters_);
}

// The order matters: the routines must hold the new values before initWindow reads them, and the
// old rows must go before new ones are added. Rebuilding is needed because a widget such as the
// sample count slider was given a copy and would go on showing the old number. Clearing the flag
// also drops a reset that was still pending. Since the rows are replaced, this must not run while
// they are being drawn.
void DebugParametersWindow::setAllParameters(mw::PipelineParametersConfig::PipelineParameters const& parameters) {
    config_.setAllParameters(parameters);
    clearRows();
    initWindow();
    resetRequested_ = false;
}

// Returns false without touching config_ when there is no scene name to save under; otherwise the
// result is that of config_.save. The Save button ignores it, so there the log is the only sign of
// a missing name.
bool DebugParametersWindow::saveToJson() const {
    if (sceneName_.empty()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, kLogLimit,
                                            "Could not save params, m_sceneName is not set!");
        return false;
    }
    return config_.save(sceneName_);
}

} // namespace mwUI
