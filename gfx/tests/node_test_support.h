/*
 * Gives each test a fresh device, queue, resource manager and execution pipeline, and releases
 * them when the test ends. A test makes its buffers and images through the helpers, calls place to
 * give them memory, fills them, builds its nodes and compiles the pipeline, then calls runFrame
 * and waits for the slots before it reads results. The helpers store what they create in the
 * fixture's vectors and TearDown walks those vectors, so a test must not destroy a returned object
 * itself. The scheduler does not exist until the first runFrame.
 */
#pragma once

// Pieces shared by the render and compute node device tests: GLSL compiled at test time, a fixture that
// owns a device, a resource manager and one execution pipeline run frame by frame through the scheduler,
// and small helpers for resources that the tests fill before the frames run.

#include "gfx/CommandGroup.h"
#include "gfx/DescriptorSets.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/Resources.h"
#include "gfx/Scheduler.h"
#include "gfx/ShaderPipeline.h"
#include "gfx/shadertools/GlslTools.h"

#include "gpu_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nodetest {

using namespace mwGfx;

// Uses EXPECT because gtest's fatal ASSERT forms need a void function. A shader that does not
// compile fails the test, but the caller still gets whatever words holds and carries on with it.
inline std::vector<std::uint32_t> compileGlsl(EShLanguage stage, const char* source) {
    glslang::TShader shader(stage);
    auto includer = mwShaderTools::getDefaultIncluder({});
    std::vector<std::uint32_t> words;
    EXPECT_TRUE(
        mwShaderTools::preProcessShaderCode(source, *includer, nullptr, 0, nullptr, 0, shader, false));
    EXPECT_TRUE(mwShaderTools::generateSpirv(shader, words));
    return words;
}

class NodeGpuTest : public ::testing::Test {
protected:
    // Number of frame slots. The fences, manager, pipeline and scheduler are all built with this
    // one value and have to agree on it.
    static constexpr std::uint64_t kFrames = 3;

    void SetUp() override {
        std::string error;
        device = mtl::Device::create(0, &error);
        ASSERT_TRUE(device) << error;
        queue = device->newCommandQueue();
        std::vector<mtl::Ref<mtl::Fence>> fences;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            fences.push_back(device->newFence());
        }
        manager = std::make_unique<GPUResourceManager>(kFrames, device, fences, queue);
        pipeline = std::make_unique<_MwExecutionPipeline>(manager.get(), 0, kFrames, nullptr);
    }
    // Also runs when SetUp stopped at its device check: the pointers are then null and the vectors
    // empty, so no destroy call is made with a null manager.
    void TearDown() override {
        // Detached first, so that the scheduler does not keep a pointer to the pipeline freed
        // below.
        if (scheduler) {
            mwSetActivePipeline(scheduler.get(), nullptr);
        }
        pipeline.reset();
        scheduler.reset();
        // From here on users go before what they use: views before their images, the memory block
        // before the buffers and images placed in it, pools before the layouts they were made
        // from. The manager goes last because the mwDestroy calls take it.
        for (_MwGraphicsShaderPipeline* p : graphicsPipelines) {
            mwDestroyGraphicsShaderPipeline(manager.get(), p);
        }
        for (_MwComputeShaderPipeline* p : computePipelines) {
            mwDestroyComputeShaderPipeline(manager.get(), p);
        }
        for (_MwImageView* view : views) {
            mwDestroyImageView(manager.get(), view);
        }
        for (_MwSampler* sampler : samplers) {
            mwDestroySampler(manager.get(), sampler);
        }
        if (block != nullptr) {
            mwDestroyAllocBlock(manager.get(), block);
        }
        for (_MwBuffer* buffer : buffers) {
            mwDestroyBuffer(manager.get(), buffer);
        }
        for (_MwImage* image : images) {
            mwDestroyImage(manager.get(), image);
        }
        for (_MwDescriptorPool* pool : pools) {
            destroyDescriptorPool(pool);
        }
        for (_MwDescriptorSetLayout* layout : layouts) {
            destroyDescriptorSetLayout(layout);
        }
        manager.reset();
    }

    // The first call creates the scheduler and makes the pipeline active, which leaves the test
    // free to add groups and compile beforehand. The manager's frame is opened and closed before
    // the scheduler executes.
    void runFrame() {
        if (!scheduler) {
            scheduler = std::make_unique<MwScheduler>(manager.get(), kFrames, queue);
            mwSetActivePipeline(scheduler.get(), pipeline.get());
        }
        manager->frameStart();
        manager->frameEnd();
        scheduler->execute();
    }
    // Needs an earlier runFrame, since the scheduler is null until then.
    void waitForAllSlots() { mwWaitForPipelineCompletion(scheduler.get()); }

    _MwBuffer* newBuffer(std::uint32_t usage, std::uint64_t size) {
        buffers.push_back(mwCreateBuffer(manager.get(), usage, size));
        return buffers.back();
    }
    _MwImage* newImage(std::uint32_t usage, MwFormat format, std::uint32_t width, std::uint32_t height) {
        images.push_back(
            mwCreateImage(manager.get(), MW_IMAGE_TYPE_2D, usage, format, width, height, 1, 1, 1));
        return images.back();
    }
    // Places every buffer and image made so far.
    void place() {
        // Call it once, after the last newBuffer and newImage: both vectors are passed whole, and
        // block can hold just one allocation for TearDown to destroy.
        block =
            mwCreateAllocBlock(manager.get(), buffers.data(), buffers.size(), images.data(), images.size());
        ASSERT_NE(block, nullptr);
    }
    _MwImageView* newView(_MwImage* image) {
        views.push_back(mwCreateImageView(manager.get(), image, 0, 1, 0, 1));
        return views.back();
    }
    _MwSampler* newSampler() {
        MwSamplerParams params;
        params.addressModeU = params.addressModeV = params.addressModeW = 2; // clamp to edge
        samplers.push_back(mwCreateSampler(manager.get(), &params));
        return samplers.back();
    }
    _MwDescriptorSet* newSet(std::vector<MwBindingDefinition> const& definitions) {
        // Every set gets a layout and a pool of its own, the pool sized for exactly one set. With
        // no definitions this makes an empty set, which suits shaders without resources. A failed
        // allocation fails the test and returns null.
        layouts.push_back(createDescriptorSetLayout(definitions.size(), definitions.data()));
        std::uint64_t const one = 1;
        pools.push_back(createDescriptorPool(1, &one, &layouts.back()));
        _MwDescriptorSet* set = nullptr;
        EXPECT_TRUE(allocateDescriptorSets(pools.back(), layouts.back(), 1, &set));
        return set;
    }
    _MwGraphicsShaderPipeline* newGraphicsPipeline(const char* vertex, const char* fragment) {
        // A null fragment source gives a vertex-only pipeline: the stage mask leaves the fragment
        // bit out and the fragment module has no words. Both modules are locals, so the
        // definition's pointers to them end with this function.
        _MwShaderModule vs{compileGlsl(EShLangVertex, vertex)};
        _MwShaderModule fs{fragment != nullptr ? compileGlsl(EShLangFragment, fragment)
                                               : std::vector<std::uint32_t>{}};
        MwGraphicsShaderPipelineDefinition definition;
        definition.stages = MW_SHADER_STAGE_VERTEX | (fragment != nullptr ? MW_SHADER_STAGE_FRAGMENT : 0u);
        definition.vertex = &vs;
        definition.fragment = &fs;
        _MwGraphicsShaderPipeline* p = mwCreateGraphicsShaderPipeline(manager.get(), &definition);
        // A failed creation is not recorded, so TearDown sees no null entry; the caller has to
        // check the result.
        if (p != nullptr) {
            graphicsPipelines.push_back(p);
        }
        return p;
    }
    _MwComputeShaderPipeline* newComputePipeline(const char* source) {
        _MwShaderModule module{compileGlsl(EShLangCompute, source)};
        MwComputeShaderPipelineDefinition definition{&module};
        _MwComputeShaderPipeline* p = mwCreateComputeShaderPipeline(manager.get(), &definition);
        if (p != nullptr) {
            computePipelines.push_back(p);
        }
        return p;
    }

    // Declared before everything made from it. Members are destroyed in reverse order, so the
    // device outlives the queue and the manager.
    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::CommandQueue> queue;
    std::unique_ptr<GPUResourceManager> manager;
    std::unique_ptr<_MwExecutionPipeline> pipeline;
    std::unique_ptr<MwScheduler> scheduler;
    std::vector<_MwBuffer*> buffers;
    std::vector<_MwImage*> images;
    std::vector<_MwImageView*> views;
    std::vector<_MwSampler*> samplers;
    std::vector<_MwDescriptorSetLayout*> layouts;
    std::vector<_MwDescriptorPool*> pools;
    std::vector<_MwGraphicsShaderPipeline*> graphicsPipelines;
    std::vector<_MwComputeShaderPipeline*> computePipelines;
    _MwAllocBlock* block = nullptr;
};

} // namespace nodetest
