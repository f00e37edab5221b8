/*
 * Carries a pipeline from set-up to teardown: initialize obtains the manager and the resource pool
 * and lets the derived class build its stages, postInitialize allocates the pool and sorts the
 * update list, and update hands the selected views to the routines. Execution is a separate path,
 * in which a stage's command group calls stageCallback to run that stage's routines in order of
 * addition. The stages own the routines, while the registry, the update list and the recorded
 * dependencies only point at them, so deinitialize deletes the routines and empties these
 * containers together.
 */
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"

#include "foundation/Log.h"
#include "gfx/CommandGroup.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

#include <algorithm>
#include <utility>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

// The %llu format needs exactly unsigned long long, and std::uint64_t is unsigned long on some
// platforms.
unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Gives the log calls a string in every case, since passing null for %s is undefined.
char const* idOf(RenderRoutine const* routine) {
    char const* id = routine != nullptr ? routine->getID() : nullptr;
    return id != nullptr ? id : "";
}

} // namespace

RenderPipelineBase::RenderPipelineBase(std::uint64_t renderWidth, std::uint64_t renderHeight)
    : viewIndices_{0}, renderWidth_(renderWidth), renderHeight_(renderHeight) {
    renderSetHandlers_.max_load_factor(1.0f);
    routineRegistry_.max_load_factor(1.0f);
}

RenderPipelineBase::~RenderPipelineBase() = default;

void RenderPipelineBase::initialize(RenderPipelineInitializeContext const& context) {
    executionPipeline_ = context.executionPipeline;
    renderer_ = context.renderer;
    resourceManager_ = getRendererResourceManager(renderer_);
    if (resourceManager_ != nullptr) {
        resourcePool_ = resourceManager_->createResourcePool(false);
    } else {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: no render resource manager; the pipeline has "
            "no resource pool.");
    }
    // Comes last because stage building uses the members set above: addPipelineStageGroup copies
    // them into the routines' init context, and addRenderSetHandler needs the manager to look up
    // type ids.
    initializePipelineStages();
}

void RenderPipelineBase::postInitialize() {
    // Without the pool's memory the routines' buffers and images are unusable: the set-up fails.
    setupFailed_ = resourcePool_ != nullptr && !resourcePool_->allocate();
    for (PipelineStageGroup* stage : stages_) {
        for (RenderRoutine* routine : stage->routines) {
            routine->postInitialize(sharedDataSink_);
            // Once a failure is recorded, later routines are no longer asked, but their
            // postInitialize still runs.
            setupFailed_ = setupFailed_ || routine->hasSetupFailed();
        }
    }
    // Only the update order is sorted here; the order of execution stays that of the stages. With
    // orders 500, 100, 500 the second routine moves to the front and the other two keep their
    // sequence, which a plain sort would not guarantee.
    std::stable_sort(updateList_.begin(), updateList_.end(),
                     [](RenderRoutine const* a, RenderRoutine const* b) {
                         return a->getUpdateOrder() < b->getUpdateOrder();
                     });
}

void RenderPipelineBase::deinitialize() {
    for (PipelineStageGroup* stage : stages_) {
        for (RenderRoutine* routine : stage->routines) {
            // Routines are torn down while the resource pool still exists; it is given back only
            // after the last of them is deleted.
            routine->deinitialize();
            delete routine;
        }
        delete stage;
    }
    // Emptying the list keeps a second call from deleting the same stages and routines again.
    stages_.clear();
    executionPipeline_ = nullptr;
    sharedDataSink_.clear();
    routineRegistry_.clear();
    updateList_.clear();
    definedDependencies_.clear(); // the routines they name are gone
    renderSetHandlers_.clear();
    // A second deinitialize finds no pool: it is handed over once.
    if (resourcePool_ != nullptr && resourceManager_ != nullptr) {
        resourceManager_->destroyResourcePool(resourcePool_);
    }
    resourcePool_ = nullptr;
}

void RenderPipelineBase::prepare() {
    for (PipelineStageGroup* stage : stages_) {
        for (RenderRoutine* routine : stage->routines) {
            routine->prepare();
        }
    }
}

void RenderPipelineBase::updateRenderSets(RenderSetUpdate const& update) {
    auto dispatch = [this](RenderSetUpdate::Entry const* entries, std::uint64_t count, bool removal) {
        for (std::uint64_t i = 0; i < count; ++i) {
            RenderSetUpdate::Entry const& entry = entries[i];
            // A lookup with find adds no empty entry for a render type without handlers; such
            // entries of the update are passed over silently.
            auto found = renderSetHandlers_.find(entry.renderTypeId);
            if (found == renderSetHandlers_.end()) {
                continue;
            }
            for (RenderSetHandler* handler : found->second) {
                if (removal) {
                    handler->removeRenderSets(entry.count, entry.renderSets);
                } else {
                    handler->addRenderSet(entry.count, entry.renderSets);
                }
            }
        }
    };
    // Removals go out before additions, so a set named in both lists is removed from its handlers
    // first and then added again.
    dispatch(update.removed, update.removedCount, true);
    dispatch(update.added, update.addedCount, false);
}

void RenderPipelineBase::update(UpdateContext const& context) {
    // The pointers refer to the caller's view array and are rebuilt on each update, so they must
    // not be used after the caller releases that array.
    frameViews_.clear();
    std::uint64_t firstBadIndex = ~0ull;
    for (std::uint64_t index : viewIndices_) {
        // Valid views keep the order of the index list. With indices 0, 5, 1 and two views, the
        // routines get views 0 and 1, and 5 is reported.
        if (context.views != nullptr && index < context.viewCount) {
            frameViews_.push_back(&context.views[index]);
        } else if (firstBadIndex == ~0ull) {
            firstBadIndex = index;
        }
    }
    // Logged once while the condition lasts, not every frame.
    if (firstBadIndex != ~0ull && !viewIndexErrorLogged_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: view index %llu is outside the %llu views of the "
            "frame; the view is left out.",
            ull(firstBadIndex), ull(context.viewCount));
    }
    // A frame with all indices in range resets the flag, so a later failure is logged again.
    viewIndexErrorLogged_ = firstBadIndex != ~0ull;

    RenderRoutineUpdateContext const routineContext{frameViews_.data(), frameViews_.size(), context.time,
                                                    context.deltaTime};
    for (PipelineStageGroup* stage : stages_) {
        // Must happen before the early return below: a stage that executes in a frame without
        // views would otherwise find the old counter and be reported as executed twice.
        ++stage->updateFrame;
    }
    // Routines read the first view; without any they are not updated this frame.
    if (frameViews_.empty()) {
        return;
    }
    updateInternal(routineContext);
    for (RenderRoutine* routine : updateList_) {
        routine->update(routineContext);
    }
}

void RenderPipelineBase::updateInternal(RenderRoutineUpdateContext const&) {}

void RenderPipelineBase::addPipelineStageGroup(std::string const& name, std::uint64_t count,
                                               RenderRoutine** routines) {
    auto* stage = new PipelineStageGroup;
    // The group is created before the routines are initialised because they receive it through the
    // context.
    stage->commandGroup = mwCreateCommandGroup(executionPipeline_, name.c_str());
    stage->routines.reserve(count);

    if (viewIndices_.empty()) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: stage \"%s\" added without any view index; its "
            "routines get view index 0.",
            name.c_str());
    }
    RenderRoutineInitContext context;
    context.renderer = renderer_;
    context.pipeline = this;
    // The same sink is passed to each routine's postInitialize, which runs after all the stages
    // have been built.
    context.sharedDataSink = &sharedDataSink_;
    context.resourcePool = resourcePool_;
    context.executionPipeline = executionPipeline_;
    context.commandGroup = stage->commandGroup;
    context.renderWidth = static_cast<std::uint32_t>(renderWidth_);
    context.renderHeight = static_cast<std::uint32_t>(renderHeight_);
    context.lightingFlags = lightingFlags;
    // Only the first index is handed over, and only here; a later setViewIndices changes what
    // update selects but not this value.
    context.viewIndex = viewIndices_.empty() ? 0 : viewIndices_.front();

    for (std::uint64_t i = 0; i < count; ++i) {
        RenderRoutine* routine = routines[i];
        if (routine == nullptr) {
            mwCommon::Logger::getInstance().Log(
                mwCommon::Logger::Error, kLogLimit,
                "RenderPipelineBase: stage \"%s\" was given no routine at position "
                "%llu; skipped.",
                name.c_str(), ull(i));
            // The remaining routines are still added, so the stage can hold fewer than count
            // routines, or none.
            continue;
        }
        routine->initialize(context);
        stage->routines.push_back(routine);
        // If two routines return the same identifier pointer, the later one replaces the earlier
        // in the registry, yet both stay in the stage and in the update list.
        routineRegistry_[routine->getID()] = routine;
        updateList_.push_back(routine);
    }

    // The group keeps the raw stage pointer as callback argument, so the stage must outlive any
    // execution of the group. It lives on the heap, so growth of stages_ does not move it.
    mwSetCommandGroupCallback(stage->commandGroup, &RenderPipelineBase::stageCallback, stage);
    stages_.push_back(stage);
}

void RenderPipelineBase::addPipelineStageGroup(std::string const& name, RenderRoutine* routine) {
    // A one-element array sends the single routine through the same path; a null routine is logged
    // there and leaves an empty stage.
    RenderRoutine* list[1] = {routine};
    addPipelineStageGroup(name, 1, list);
}

void RenderPipelineBase::addRenderSetHandler(RenderSetHandler* handler, char const* renderTypeName) {
    if (resourceManager_ == nullptr || renderTypeName == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: render-set handler for \"%s\" not registered: "
            "no render resource manager or no render-type name.",
            renderTypeName != nullptr ? renderTypeName : "");
        return;
    }
    // The name is resolved once, at registration; updateRenderSets then matches handlers by the
    // numeric id alone.
    std::uint64_t const id = resourceManager_->getRenderTypeIDForName(renderTypeName);
    renderSetHandlers_[id].push_back(handler);
}

// Counts registrations, not distinct handlers: one handler registered for two render types counts
// as 2.
std::uint64_t RenderPipelineBase::getRenderSetHandlerCount() const {
    std::uint64_t count = 0;
    for (auto const& entry : renderSetHandlers_) {
        count += entry.second.size();
    }
    return count;
}

void RenderPipelineBase::defineDependency(RenderRoutine const* source,
                                          RenderRoutineDependencyDefinition sourceDefinition,
                                          RenderRoutine* target,
                                          RenderRoutineDependencyDefinition targetDefinition) {
    if (source == nullptr || target == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: dependency %s[%u] -> %s[%u] names no %s routine "
            "(\"%s\" -> \"%s\"); nothing is connected.",
            getDependencySemanticName(sourceDefinition.semantic), sourceDefinition.index,
            getDependencySemanticName(targetDefinition.semantic), targetDefinition.index,
            source == nullptr ? "source" : "target", idOf(source), idOf(target));
        return;
    }
    // The output is read now, not at execution, so the source must already be able to answer; what
    // it offers later does not reach this target.
    RenderRoutineOutput output = source->getOutput(sourceDefinition);
    // An empty output is logged but not refused: the target still gets its setInput call and the
    // connection is still recorded.
    if (output.empty()) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: %s offers nothing for %s[%u]; input %s[%u] of %s "
            "receives an empty list.",
            idOf(source), getDependencySemanticName(sourceDefinition.semantic), sourceDefinition.index,
            getDependencySemanticName(targetDefinition.semantic), targetDefinition.index, idOf(target));
    }
    RenderRoutineInput const input(std::vector<NodeSubresource>(output.begin(), output.end()));
    target->setInput(targetDefinition, input);
    // The record serves inspection only; the connection itself was made by setInput. The clear
    // value is left at its default and has no meaning while isClear is false.
    definedDependencies_.push_back({source, sourceDefinition, target, targetDefinition, false, {}});
}

void RenderPipelineBase::defineDependency(RenderRoutine const* source,
                                          RenderRoutineDependencySemantic sourceSemantic,
                                          RenderRoutine* target,
                                          RenderRoutineDependencySemantic targetSemantic) {
    // Without explicit indices, both ends use index 0 of their semantic.
    defineDependency(source, RenderRoutineDependencyDefinition{sourceSemantic, 0}, target,
                     RenderRoutineDependencyDefinition{targetSemantic, 0});
}

void RenderPipelineBase::defineDependency(RenderRoutine const* source,
                                          RenderRoutineDependencySemantic sourceSemantic,
                                          std::uint32_t sourceIndex, RenderRoutine* target,
                                          RenderRoutineDependencySemantic targetSemantic,
                                          std::uint32_t targetIndex) {
    defineDependency(source, RenderRoutineDependencyDefinition{sourceSemantic, sourceIndex}, target,
                     RenderRoutineDependencyDefinition{targetSemantic, targetIndex});
}

void RenderPipelineBase::defineDependency(mwGfx::MwClearValue const& clear, RenderRoutine* target,
                                          RenderRoutineDependencyDefinition targetDefinition) {
    if (target == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineBase: clear for %s[%u] names no target routine; nothing "
            "is cleared.",
            getDependencySemanticName(targetDefinition.semantic), targetDefinition.index);
        return;
    }
    RenderRoutineInput const input(clear);
    target->setInput(targetDefinition, input);
    // A clear has no source, so the source pointer stays null and isClear tells the record apart
    // from a routine connection.
    definedDependencies_.push_back({nullptr, {}, target, targetDefinition, true, clear});
}

void RenderPipelineBase::defineDependency(mwGfx::MwClearValue const& clear, RenderRoutine* target,
                                          RenderRoutineDependencySemantic targetSemantic,
                                          std::uint32_t targetIndex) {
    defineDependency(clear, target, RenderRoutineDependencyDefinition{targetSemantic, targetIndex});
}

void RenderPipelineBase::setViewIndices(std::uint64_t const* indices, std::uint64_t count) {
    // Replaces the whole list with a copy, so the caller's array is free afterwards. The next
    // update uses the new indices.
    viewIndices_.assign(indices, indices + count);
}

void RenderPipelineBase::setRenderResolution(std::uint64_t width, std::uint64_t height) {
    renderWidth_ = width;
    renderHeight_ = height;
}

void RenderPipelineBase::stageCallback(void* stageData) {
    auto* stage = static_cast<PipelineStageGroup*>(stageData);
    // Equal counters mean that no update came between two executions: after the third update the
    // first run stores 3, and a second run finds 3 == 3. executedFrame starts at ~0, so a run
    // before the first update, with the counter at 0, is not reported.
    if (stage->updateFrame == stage->executedFrame) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::FatalError, kLogLimit,
            "RenderPipelineBase: Stage callback invoked (execute called) more than "
            "once within the same update frame. Undefined behavior.");
    }
    stage->executedFrame = stage->updateFrame;
    for (RenderRoutine* routine : stage->routines) {
        routine->execute();
    }
}

RenderRoutine* RenderPipelineBase::getRoutine(char const* routineId) const {
    // The registry is empty after deinitialize, so lookups then return null instead of a deleted
    // routine.
    auto found = routineRegistry_.find(routineId);
    return found != routineRegistry_.end() ? found->second : nullptr;
}

} // namespace mwRenderer
