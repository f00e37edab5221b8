#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace mw {
class Window;
} // namespace mw

namespace mwGfx {
class Animator;
class MwScheduler;
using MwPipelineFlags = std::uint32_t;
} // namespace mwGfx

namespace mwRenderer {
class Renderer;
class RenderPipelineBase;
class RenderPipelineDefaultOutput;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {
class Scenario;
} // namespace NorvaneEngine::Scene

class BenchmarkOutputNodeBase;
class BenchmarkController;

// The scene as the stages drive it: its timeline clock, the visibility of the whole scene and
// the per-frame update. The pipeline initializer provides it over the loaded scenario.
class StageScene {
public:
    virtual ~StageScene() = default;
    virtual mwGfx::Animator& animator() = 0;
    // Makes the root object and all its descendants visible.
    virtual void showAll() = 0;
    // Advances the timeline by step (unless paused) and updates the scene and the renderer;
    // time is the accumulated run time.
    virtual void update(float time, float step) = 0;
};

// One step of the benchmark run, current for one or more frames. Stages are owned by the
// application and deleted through their own types.
class IBenchmarkStage {
public:
    // Before the frame's graphics work begins.
    virtual void frameInit(BenchmarkController* controller) = 0;
    // Inside the frame; true keeps the stage current, false finishes it.
    virtual bool update(BenchmarkController* controller) = 0;

protected:
    ~IBenchmarkStage() = default;
};

// The ordered stage list and the objects the stages share. Everything runs on the main thread.
class BenchmarkController {
public:
    // The build's fixed feature set. Bit 0: result upload is switched on before the settings are
    // parsed, and a failed upload puts the upload-failed notice at the report path. Bit 8 (clear
    // here): the run settings stay unlocked and "Custom" keeps BenchmarkMode.
    static constexpr uint16_t kFeatures = 1;
    static constexpr uint16_t kFeatureResultUpload = 1u << 0;
    static constexpr uint16_t kFeatureUnlockedSettings = 1u << 8;

    BenchmarkController();
    // Releases the render pipeline output; deletes no stage.
    ~BenchmarkController();
    BenchmarkController(const BenchmarkController&) = delete;
    BenchmarkController& operator=(const BenchmarkController&) = delete;

    void setRenderer(mwRenderer::Renderer* renderer) { renderer_ = renderer; }
    mwRenderer::Renderer* getRenderer() const { return renderer_; }
    void setRenderPipeline(mwRenderer::RenderPipelineBase* pipeline) { renderPipeline_ = pipeline; }
    mwRenderer::RenderPipelineBase* getRenderPipeline() const { return renderPipeline_; }
    void setScenario(NorvaneEngine::Scene::Scenario* scenario) { scenario_ = scenario; }
    NorvaneEngine::Scene::Scenario* getScenario() const { return scenario_; }
    // The scene the stages play (not owned); null until the scene is loaded.
    void setStageScene(StageScene* scene) { stageScene_ = scene; }
    StageScene* getStageScene() const { return stageScene_; }
    void setLoadedQAR(const std::string& name) { loadedQAR_ = name; }
    std::string getLoadedQAR() const { return loadedQAR_; }
    void setPipelineFlags(mwGfx::MwPipelineFlags flags) { pipelineFlags_ = flags; }
    mwGfx::MwPipelineFlags getPipelineFlags() const { return pipelineFlags_; }
    void setWindow(mw::Window* window) { window_ = window; }
    mw::Window* getWindow() const { return window_; }
    void setScheduler(mwGfx::MwScheduler* scheduler) { scheduler_ = scheduler; }
    mwGfx::MwScheduler* getScheduler() const { return scheduler_; }
    BenchmarkOutputNodeBase* getOutputNode() const { return outputNode_; }
    mwRenderer::RenderPipelineDefaultOutput* getRenderPipelineOutput() const { return pipelineOutput_.get(); }
    uint16_t getBenchmarkFeatures() const { return features_; }
    // Each value is kept as 32 bits.
    void setWorkgroupSize(unsigned long x, unsigned long y, unsigned long z);
    const glm::uvec3& getWorkgroupSize() const { return workGroupSize_; }

    // Stores the node (not owned) and replaces the render pipeline output over its auxiliary
    // node; the previous output is released.
    void setOutputNode(BenchmarkOutputNodeBase* node);

    // Appends a stage (not owned).
    void addStage(IBenchmarkStage* stage);
    size_t getStageCount() const { return stages_.size(); }
    IBenchmarkStage* getStage(size_t index) const {
        return index < stages_.size() ? stages_[index] : nullptr;
    }
    // Index of the current stage; the stage count once every stage has finished.
    uint64_t getCurrentStageIndex() const { return current_; }

    // The current stage's frameInit; nothing once every stage has finished.
    void frameInit();
    // Runs the current stage; a stage that finishes hands over to the next one in the same
    // frame. False once no stage is left.
    bool update();

private:
    std::vector<IBenchmarkStage*> stages_;
    uint64_t current_ = 0;
    mwRenderer::Renderer* renderer_ = nullptr;
    mwRenderer::RenderPipelineBase* renderPipeline_ = nullptr;
    std::shared_ptr<mwRenderer::RenderPipelineDefaultOutput> pipelineOutput_;
    NorvaneEngine::Scene::Scenario* scenario_ = nullptr;
    StageScene* stageScene_ = nullptr;
    std::string loadedQAR_;
    mwGfx::MwPipelineFlags pipelineFlags_ = 0;
    mw::Window* window_ = nullptr;
    glm::uvec3 workGroupSize_{64, 1, 1};
    BenchmarkOutputNodeBase* outputNode_ = nullptr;
    mwGfx::MwScheduler* scheduler_ = nullptr;
    uint16_t features_ = kFeatures;
};

// The render pipeline output that feeds the node's auxiliary node; null for no node.
std::shared_ptr<mwRenderer::RenderPipelineDefaultOutput>
makeRenderPipelineOutput(BenchmarkOutputNodeBase* node);
