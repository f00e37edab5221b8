#pragma once

// A fixture that initialises a real pipeline on the recording graphics fake, without a device: the
// renderer's scheduler calls are stubbed, the pipeline output records what it is handed, and
// build() initialises the given pipeline as the renderer would (postInitialize is left to the test).

#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// Hands the pipeline one render set per render-type name and returns, per name, how many of the set's
// technique-data slots a routine filled (0: no routine draws that type). `whileAdded` sees the sets
// before they are removed again.
inline std::vector<std::uint64_t> filledTechniqueSlots(
    mwRenderer::RenderPipeline& pipeline, mwRenderer::RenderResourceManager& manager,
    std::vector<char const*> const& typeNames,
    std::function<void(std::vector<mwRenderer::RenderSet*> const&)> const& whileAdded = {}) {
    std::vector<std::unique_ptr<mwRenderer::RenderSet>> sets;
    std::vector<mwRenderer::RenderSet*> pointers;
    std::vector<mwRenderer::RenderPipeline::RenderSetUpdate::Entry> entries;
    pointers.reserve(typeNames.size());
    for (char const* name : typeNames) {
        sets.push_back(std::make_unique<mwRenderer::RenderSet>(mwRenderer::RenderSet::RenderSetData{}, 4));
        pointers.push_back(sets.back().get());
        entries.push_back({manager.getRenderTypeIDForName(name), &pointers.back(), 1});
    }
    mwRenderer::RenderPipeline::RenderSetUpdate update;
    update.added = entries.data();
    update.addedCount = entries.size();
    pipeline.updateRenderSets(update);
    std::vector<std::uint64_t> filled;
    for (auto const& set : sets) {
        std::uint64_t used = 0;
        for (auto const& slot : set->techniqueData) {
            used += slot.data != nullptr ? 1 : 0;
        }
        filled.push_back(used);
    }
    if (whileAdded) {
        whileAdded(pointers);
    }
    mwRenderer::RenderPipeline::RenderSetUpdate removal;
    removal.removed = entries.data();
    removal.removedCount = entries.size();
    pipeline.updateRenderSets(removal);
    return filled;
}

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

    // The pipeline handed the routine's colour image to its output once, as output index 0.
    void expectOutputIsColourOf(mwRenderer::RenderRoutine* routine) {
        ASSERT_NE(routine, nullptr);
        mwRenderer::RenderRoutineOutput const color =
            routine->getOutput({mwRenderer::RenderRoutineDependencySemantic::Color, 0});
        ASSERT_FALSE(color.empty());
        ASSERT_EQ(output.calls.size(), 1u);
        EXPECT_EQ(output.calls[0].first, 0u);
        EXPECT_EQ(output.calls[0].second.getNode().getBase(), color.front().getNode().getBase());
        EXPECT_EQ(output.calls[0].second.getSlot(), color.front().getSlot());
    }

    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
    std::unique_ptr<mwGfx::_MwExecutionPipeline> executionPipeline;
    RecordingOutput output;
    std::unique_ptr<Pipeline> pipeline;
};

} // namespace pipelinetest
