/*
 * Configures routines by plain data: a test fills a routine's slots, inputs and outputs before
 * initialize, which turns the slots into one graph node. After that, getOutput names subresources
 * of that node and setInput joins a received input to one of its slots, so both depend on
 * initialize having run. Calls leave strings of the form "verb:name" in one process-wide log,
 * which shows the order across routines and the pipeline. Arguments worth checking are kept in
 * public fields instead of the log.
 */
#pragma once

// Test doubles for the pipeline framework: a frame-graph node that records its clears, a routine whose
// slots, inputs and outputs a test configures and which records every call into one shared event log, and
// a pipeline that runs a test's stage-building step. The routines build their nodes in a real execution
// pipeline without a device, so edges end up in the real frame graph.

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pipelinetest {

// The log outlives a single test and the helpers here do not empty it, so a test that compares
// whole sequences has to clear it through the returned reference first.
inline std::vector<std::string>& events() {
    static std::vector<std::string> log;
    return log;
}

// Events that begin with the prefix, in order, with the prefix removed.
inline std::vector<std::string> eventsWithPrefix(std::string const& prefix) {
    std::vector<std::string> out;
    for (std::string const& e : events()) {
        // compare clamps to the length of the event, so an event shorter than the prefix simply
        // fails to match. With the prefix "update:", "update:a" yields "a", while "updateInternal"
        // is skipped because it lacks the colon.
        if (e.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(e.substr(prefix.size()));
        }
    }
    return out;
}

// The render resource manager that the test's renderer stands for.
inline mwRenderer::RenderResourceManager*& testManager() {
    // Returned by reference so that a test can assign it; it stays null until then, and nothing
    // here owns the manager.
    static mwRenderer::RenderResourceManager* manager = nullptr;
    return manager;
}

// A token handed to the pipeline as its renderer; never dereferenced.
inline mwRenderer::Renderer* fakeRenderer() {
    // Being static, the token gives the same non-null address on each call, so pointers can be
    // compared for identity.
    static int token = 0;
    return reinterpret_cast<mwRenderer::Renderer*>(&token);
}

class FakeNode : public mwGfx::_MetalBaseNode {
public:
    FakeNode(mwGfx::MwCommandGroup*, mwGfx::FrameGraphNode* graphNode) : _MetalBaseNode(graphNode) {}

    std::uint32_t getType() const override { return kind; }
    void frameStart(mwGfx::MwFrameStartParams const&) override {}
    void setClear(std::uint64_t slot, mwGfx::MwClearValue const& clear) override {
        // Appended rather than replaced: clearing one slot twice leaves two entries, in call
        // order.
        clears.emplace_back(slot, clear);
    }

    std::uint32_t kind = mwGfx::kRenderNodeType;
    std::vector<std::pair<std::uint64_t, mwGfx::MwClearValue>> clears;
};

enum class InputMode { Image, Buffer, TextureArray };

struct InputSpec {
    mwRenderer::RenderRoutineDependencyDefinition definition;
    std::uint64_t slot = 0;
    InputMode mode = InputMode::Image;
};

struct OutputSpec {
    mwRenderer::RenderRoutineDependencyDefinition definition;
    // Indices into FakeRoutine::slots, used without a range check.
    std::vector<std::uint64_t> slots; // one subresource per slot
};

struct ReceivedInput {
    mwRenderer::RenderRoutineDependencyDefinition definition;
    std::uint32_t kind = 0;
    std::vector<mwRenderer::NodeSubresource> subresources;
};

inline mwGfx::FrameGraphResourceDefinition imageSlot(char const* name, std::uint32_t format = 3,
                                                     std::uint32_t layers = 1) {
    return mwCreateImageDefinition(name, 16, 3, 16 | 4, 1, format, 64, 32, 1, layers, 1);
}

inline mwGfx::FrameGraphResourceDefinition bufferSlot(char const* name, std::uint64_t size) {
    return mwCreateBufferDefinition(name, 32, 3, 8, size);
}

class FakeRoutine : public mwRenderer::RenderRoutine, public mwRenderer::RenderSetHandler {
public:
    // The id is kept as a bare pointer, so the string must outlive the routine; the name is held
    // as an own copy.
    FakeRoutine(std::string name, char const* id, std::uint64_t updateOrder = kDefaultUpdateOrder)
        : name(std::move(name)), id(id), updateOrder(updateOrder) {}
    ~FakeRoutine() override {
        events().push_back("destroy:" + name);
        // The flag belongs to the test and must still exist when the routine is destroyed.
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

    void initialize(mwRenderer::RenderRoutineInitContext const& context) override {
        events().push_back("initialize:" + name);
        // Kept because postInitialize and setInput need the pool and the execution pipeline but
        // are not handed them.
        initContext = context;
        // Without slots no node is made and node stays null, so a routine with configured inputs
        // or outputs needs slots as well.
        if (!slots.empty()) {
            node = context.commandGroup->createNode<FakeNode>(name.c_str(), slots.data(), slots.size());
            // Set after creation, so code that asks for the type while the node is being created
            // still sees the default kind.
            node->kind = nodeKind;
        }
    }
    void postInitialize(mwRenderer::SharedDataSink& sink) override {
        events().push_back("postInitialize:" + name);
        postInitializeSink = &sink;
        // Sampled at this moment so that a test can later tell whether the pool was allocated
        // before postInitialize ran; a null pool counts as not allocated.
        poolAllocatedAtPostInitialize =
            initContext.resourcePool != nullptr && initContext.resourcePool->isAllocated();
    }
    void deinitialize() override { events().push_back("deinitialize:" + name); }

    void setInput(mwRenderer::RenderRoutineDependencyDefinition const& definition,
                  mwRenderer::RenderRoutineInput const& input) override {
        // Recorded before the lookup, so inputs that match no InputSpec are captured too.
        received.push_back({definition, input.getKind(), input.getSubresources()});
        for (InputSpec const& wanted : inputs) {
            // Semantic and index together identify an input. The first match wins and returns, so
            // a second spec with the same pair is never reached.
            if (wanted.definition.semantic != definition.semantic ||
                wanted.definition.index != definition.index) {
                continue;
            }
            mwGfx::_MwExecutionPipeline* pipeline = initContext.executionPipeline;
            switch (wanted.mode) {
            case InputMode::Image:
                mwRenderer::createEdgeOrSetImageClear(pipeline, input, node, wanted.slot);
                break;
            case InputMode::Buffer:
                mwRenderer::createEdgeOrSetBufferClear(pipeline, input, node, wanted.slot);
                break;
            case InputMode::TextureArray:
                mwRenderer::createEdgesOrSetImageClearTextureArray(pipeline, input, node, wanted.slot);
                break;
            }
            return;
        }
        mwRenderer::logCaseNotHandled(*this, "setInput", definition);
    }

    mwRenderer::RenderRoutineOutput
    getOutput(mwRenderer::RenderRoutineDependencyDefinition const& definition) const override {
        for (OutputSpec const& wanted : outputs) {
            if (wanted.definition.semantic != definition.semantic ||
                wanted.definition.index != definition.index) {
                continue;
            }
            mwRenderer::RenderRoutineOutput out;
            for (std::uint64_t slot : wanted.slots) {
                mwGfx::FrameGraphResourceDefinition const& def = slots[slot];
                // A buffer is offered whole, an image as subresource {0, 0} whatever its layer
                // count. For wanted slots {0, 2}, where slot 0 is an image and slot 2 a buffer
                // with size 256, the output is {0, 0} of slot 0 followed by the range {0, 256} of
                // slot 2.
                if (def.resourceType == mwGfx::kFrameGraphBufferSlot) {
                    out.emplace_back(mwRenderer::Node(node), slot, mwRenderer::BufferRange{0, def.size});
                } else {
                    out.emplace_back(mwRenderer::Node(node), slot, mwRenderer::ImageSubresource{0, 0});
                }
            }
            return out;
        }
        mwRenderer::logCaseNotHandled(*this, "getOutput", definition);
        // An unknown definition is logged and gives an empty output.
        return {};
    }

    void prepare() override { events().push_back("prepare:" + name); }
    void update(mwRenderer::RenderRoutineUpdateContext const& context) override {
        events().push_back("update:" + name);
        // Copies the view pointers, not the views, and replaces those of the previous update; they
        // are usable only while the caller's views live.
        lastViews.assign(context.views, context.views + context.viewCount);
        lastTime = context.time;
        lastDeltaTime = context.deltaTime;
    }
    void execute() override { events().push_back("execute:" + name); }
    std::uint64_t getUpdateOrder() const override { return updateOrder; }
    char const* getID() const override { return id; }

    void removeRenderSets(std::uint64_t count, mwRenderer::RenderSet** sets) override {
        events().push_back("remove:" + name + ":" + describe(count, sets));
    }
    void addRenderSet(std::uint64_t count, mwRenderer::RenderSet** sets) override {
        events().push_back("add:" + name + ":" + describe(count, sets));
    }

    // Writes the set addresses in decimal without dereferencing them, so made-up pointers work.
    // Sets at 0x10 and 0x20 give "16,32", and a count of zero gives an empty string.
    static std::string describe(std::uint64_t count, mwRenderer::RenderSet** sets) {
        std::string out;
        for (std::uint64_t i = 0; i < count; ++i) {
            out += (i == 0 ? "" : ",") + std::to_string(reinterpret_cast<std::uintptr_t>(sets[i]));
        }
        return out;
    }

    std::string name;
    char const* id;
    std::uint64_t updateOrder;
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    std::uint32_t nodeKind = mwGfx::kRenderNodeType;
    std::vector<InputSpec> inputs;
    std::vector<OutputSpec> outputs;

    // Created through the command group in initialize; the routine does not delete it.
    FakeNode* node = nullptr;
    mwRenderer::RenderRoutineInitContext initContext;
    mwRenderer::SharedDataSink* postInitializeSink = nullptr;
    bool poolAllocatedAtPostInitialize = false;
    std::vector<ReceivedInput> received;
    std::vector<mwRenderer::ViewSetup const*> lastViews;
    float lastTime = 0.0f;
    float lastDeltaTime = 0.0f;
    bool* destroyed = nullptr;
};

class TestPipeline : public mwRenderer::RenderPipelineBase {
public:
    using Build = std::function<void(TestPipeline&)>;

    TestPipeline(std::uint64_t width, std::uint64_t height, Build build)
        : RenderPipelineBase(width, height), build_(std::move(build)) {}

    void initializePipelineStages() override {
        // Logged before the build step, so events caused by that step follow it in the log.
        events().push_back("initializePipelineStages");
        // An empty function is allowed and adds no stages.
        if (build_) {
            build_(*this);
        }
    }
    void updateInternal(mwRenderer::RenderRoutineUpdateContext const& context) override {
        events().push_back("updateInternal");
        // Holds the count from the latest update, not a total.
        lastInternalViewCount = context.viewCount;
    }
    void setLightingFlags(std::uint32_t flags) { lightingFlags = flags; }

    std::uint64_t lastInternalViewCount = 0;

private:
    Build build_;
};

} // namespace pipelinetest
