#pragma once

// A fixture that initialises a real pipeline on the recording graphics fake, without a device: the
// renderer's scheduler calls are stubbed, the pipeline output records what it is handed, and
// build() initialises the given pipeline as the renderer would (postInitialize is left to the test).

#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace pipelinetest {

class RecordingOutput : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t index, mwRenderer::NodeSubresource const& subresource) override {
        calls.emplace_back(index, subresource);
    }
    std::vector<std::pair<std::uint64_t, mwRenderer::NodeSubresource>> calls;
};

template <class Pipeline = mwRenderer::DefaultRenderPipelineBase>
class FakeGfxPipelineFixture : public ::testing::Test {
protected:
    FakeGfxPipelineFixture() {
        mwRenderer::RendererGfxFunctions functions = mwRenderer::getRendererGfxFunctions();
        functions.waitForPipelineCompletion = [](mwGfx::MwScheduler*) {};
        functions.setActivePipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        functions.destroyExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        mwRenderer::setRendererGfxFunctions(&functions);
    }
    void TearDown() override {
        release();
        renderer.shutdown();
        mwRenderer::setRendererGfxFunctions(nullptr);
    }
    // Deinitialises and destroys the pipeline, and forgets what the output was handed.
    virtual void release() {
        if (pipeline != nullptr) {
            pipeline->deinitialize();
            pipeline.reset();
        }
        output.calls.clear();
    }
    // Takes the pipeline and initialises it with a new execution pipeline.
    Pipeline& build(Pipeline* made) {
        executionPipeline = std::make_unique<mwGfx::_MwExecutionPipeline>(nullptr, 0, 3, nullptr);
        pipeline.reset(made);
        pipeline->setRenderPipelineOutput(&output);
        mwRenderer::RenderPipelineInitializeContext context;
        context.executionPipeline = executionPipeline.get();
        context.renderer = &renderer;
        pipeline->initialize(context);
        return *pipeline;
    }

    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
    std::unique_ptr<mwGfx::_MwExecutionPipeline> executionPipeline;
    RecordingOutput output;
    std::unique_ptr<Pipeline> pipeline;
};

} // namespace pipelinetest
