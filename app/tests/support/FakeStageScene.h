#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/Controller.h"
#include "src/scenario/Animator.h"
#include "src/scenario/SceneEvent.h"

// Test helper: the scene of a stage as a real animator over a timeline of empty frames. Each
// update advances the animator by the step unless it is paused, and is recorded.
class FakeStageScene final : public StageScene {
public:
    struct Update {
        float time;
        float step;
        uint64_t shownFrame; // the timeline frame before the update
    };

    explicit FakeStageScene(int timelineFrames) {
        std::vector<NorvaneEngine::Scene::SceneFrame*> frames;
        for (int i = 0; i < timelineFrames; ++i) {
            frames.push_back(new NorvaneEngine::Scene::SceneFrame());
        }
        std::vector<NorvaneEngine::Scene::AnimationChannel*> channels;
        std::vector<NorvaneEngine::Scene::AnimationFrame*> animationFrames;
        animator_ = std::make_unique<mwGfx::Animator>(frames, channels, animationFrames, timelineFrames, 0);
    }

    mwGfx::Animator& animator() override { return *animator_; }
    void showAll() override { ++showAllCalls; }
    void update(float time, float step) override {
        updates.push_back(Update{time, step, animator_->currentFrame()});
        if (!animator_->isPaused()) {
            animator_->nextFrame(step);
        }
    }

    std::vector<Update> updates;
    int showAllCalls = 0;

private:
    std::unique_ptr<mwGfx::Animator> animator_;
};
