/*
 * Builds a renderer effect from shader modules, set layouts and vertex inputs, and tears it down
 * again. initialize() records the three, sorting bindings and inputs, then calls
 * createShaderPipeline(), which checks the vertex inputs and asks the installed function table for
 * the pipelines. Stages live in fixed slots, and kSlotStages, the module array and
 * createGraphicsDefault() rely on the same slot order. The function table and the listener list
 * are shared by all effects. destroy() tells the listeners, gives the pipelines back and hands the
 * effect to its manager.
 */
#include "mwRenderer/src/Effect.h"

#include "foundation/Log.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"
#include "gfx/shadertools/ShaderReflection.h"
#include "mwRenderer/src/DescriptorSetPool.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <algorithm>

namespace mwRenderer {

namespace {

// The graphics layer's shader pipeline functions, in the shape the effects call them.
mwGfx::_MwGraphicsShaderPipeline* createGraphicsDefault(mwGfx::GPUResourceManager* manager,
                                                        std::uint32_t stageMask,
                                                        mwGfx::_MwShaderModule* const* modules) {
    // The indices follow the slot order without compute, as createShaderPipeline() fills the
    // array; a stage that is not set is null there and has no bit in stageMask.
    mwGfx::MwGraphicsShaderPipelineDefinition definition;
    definition.stages = stageMask;
    definition.vertex = modules[0];
    definition.tessellationControl = modules[1];
    definition.tessellationEvaluation = modules[2];
    definition.geometry = modules[3];
    definition.fragment = modules[4];
    return mwCreateGraphicsShaderPipeline(manager, &definition);
}
void destroyGraphicsDefault(mwGfx::GPUResourceManager* manager, mwGfx::_MwGraphicsShaderPipeline* pipeline) {
    mwDestroyGraphicsShaderPipeline(manager, pipeline);
}
mwGfx::_MwComputeShaderPipeline* createComputeDefault(mwGfx::GPUResourceManager* manager,
                                                      mwGfx::_MwShaderModule* module) {
    mwGfx::MwComputeShaderPipelineDefinition definition;
    definition.module = module;
    return mwCreateComputeShaderPipeline(manager, &definition);
}
void destroyComputeDefault(mwGfx::GPUResourceManager* manager, mwGfx::_MwComputeShaderPipeline* pipeline) {
    mwDestroyComputeShaderPipeline(manager, pipeline);
}

constexpr ShaderPipelineFunctions kDefaultPipelineFunctions{&createGraphicsDefault, &destroyGraphicsDefault,
                                                            &createComputeDefault, &destroyComputeDefault};

// Read at both creation and destruction. A pipeline is destroyed through the table installed at
// that moment, so a new table has to suit the pipelines still alive.
ShaderPipelineFunctions g_pipelineFunctions = kDefaultPipelineFunctions;

// Stage flag of each ShaderPipelineDefinition slot.
constexpr mwGfx::MwShaderStageFlags kSlotStages[ShaderPipelineDefinition::kStageCount] = {
    mwGfx::MW_SHADER_STAGE_VERTEX,
    mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL,
    mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION,
    mwGfx::MW_SHADER_STAGE_GEOMETRY,
    mwGfx::MW_SHADER_STAGE_FRAGMENT,
    mwGfx::MW_SHADER_STAGE_COMPUTE,
};

// Compares whole values rather than testing bits, so the argument should be a single stage flag.
// Geometry sits at index 3 and gives 3; a value not in the table gives -1.
int slotForStage(mwGfx::MwShaderStageFlags stage) {
    for (int i = 0; i < static_cast<int>(ShaderPipelineDefinition::kStageCount); ++i) {
        if (kSlotStages[i] == stage) {
            return i;
        }
    }
    return -1;
}

// Index of the compute flag in kSlotStages. Slots 0 to 4 are the graphics stages, which is why
// createShaderPipeline() loops to 5.
constexpr int kComputeSlot = 5;

// The list is built on first use, so a listener can be added even while other files' static
// objects are still being constructed.
std::vector<Effect::DestructionListener>& destructionListeners() {
    static std::vector<Effect::DestructionListener> listeners;
    return listeners;
}

} // namespace

// Duplicates are kept: a listener added twice is called twice, and listeners are called in the
// order they were added.
void Effect::addDestructionListener(DestructionListener const& listener) {
    destructionListeners().push_back(listener);
}

// Erases the first match only, so each add needs its own remove.
void Effect::removeDestructionListener(DestructionListener const& listener) {
    std::vector<DestructionListener>& listeners = destructionListeners();
    auto it = std::find_if(listeners.begin(), listeners.end(), [&](DestructionListener const& l) {
        return l.effectDestroyed == listener.effectDestroyed && l.userData == listener.userData;
    });
    if (it != listeners.end()) {
        listeners.erase(it);
    }
}

// A null entry in the installed table is allowed: effects then skip that creation or destruction
// step.
void setShaderPipelineFunctions(const ShaderPipelineFunctions* functions) {
    g_pipelineFunctions = functions != nullptr ? *functions : kDefaultPipelineFunctions;
}

const ShaderPipelineFunctions& getShaderPipelineFunctions() {
    return g_pipelineFunctions;
}

Effect::Effect(RenderResourceManager* manager) : manager_(manager) {}

// Does not destroy the shader pipelines; destroy() does that, so it has to run first.
Effect::~Effect() = default;

// Names, bindings and inputs are copied, so the arrays need to live only for this call. The
// modules are kept as plain pointers, so something else must hold a reference to them for as long
// as the effect uses them.
bool Effect::initialize(const ShaderPipelineDefinition& definition, std::uint64_t setCount,
                        const std::uint64_t* bindingCounts, const mwGfx::MwBindingDefinition* const* bindings,
                        const VertexShaderInput* inputs, std::uint64_t inputCount,
                        std::uint32_t effectFlags) {
    for (std::uint32_t i = 0; i < ShaderPipelineDefinition::kStageCount; ++i) {
        const ShaderPipelineDefinition::Stage& stage = definition.stages[i];
        if (stage.module) {
            setShader(stages_[i], stage.module.get(), stage.entryName);
        }
    }
    setDescriptorSetLayouts(setCount, bindingCounts, bindings);
    // With a count of zero the pointer is not read and may be null. Locations 2, 0, 1 are stored
    // as 0, 1, 2; inputs with equal locations keep their given order.
    if (inputCount != 0) {
        inputs_.assign(inputs, inputs + inputCount);
        std::stable_sort(
            inputs_.begin(), inputs_.end(),
            [](const VertexShaderInput& a, const VertexShaderInput& b) { return a.location < b.location; });
    }
    flags_ = effectFlags;
    // Must come last: the check of the vertex shader's inputs reads the modules and inputs_ filled
    // above.
    return createShaderPipeline();
}

void Effect::setDescriptorSetLayouts(std::uint64_t setCount, const std::uint64_t* bindingCounts,
                                     const mwGfx::MwBindingDefinition* const* bindings) {
    // The index in sets_ is the set number, so empty sets keep their place. Counts of 2, 0 and 1
    // give three entries; the middle one has no bindings and a null layout, and the last is still
    // set 2.
    sets_.resize(setCount);
    for (std::uint64_t i = 0; i < setCount; ++i) {
        if (bindingCounts[i] == 0) {
            continue;
        }
        DescriptorSetLayoutEntry& entry = sets_[i];
        entry.bindings.assign(bindings[i], bindings[i] + bindingCounts[i]);
        // Sorting before the pool is asked means that effects listing the same distinct bindings
        // in different orders request their layout with the same sequence.
        std::stable_sort(entry.bindings.begin(), entry.bindings.end(),
                         [](const mwGfx::MwBindingDefinition& a, const mwGfx::MwBindingDefinition& b) {
                             return a.binding < b.binding;
                         });
        entry.layout =
            manager_->getDescriptorSetPool()->getLayoutHandle(entry.bindings.data(), entry.bindings.size());
    }
}

// The first input location the vertex module reads that no vertex input gives; false when it reads only
// given ones (or cannot be parsed, which its pipeline creation reports).
bool Effect::findUnfedVertexInput(std::uint32_t& location) const {
    const ShaderModule* vertex = stages_[0].module;
    const mwGfx::_MwShaderModule* module = vertex != nullptr ? vertex->getMwShaderModule() : nullptr;
    std::vector<std::uint32_t> read;
    if (module == nullptr ||
        !mwGfx::mwShaderTools::reflectInputLocations(module->code.data(), module->code.size(), read)) {
        return false;
    }
    // Only missing inputs matter; extra ones are accepted. If the shader reads 0, 1 and 3 and the
    // effect gives 0, 1 and 2, the result is location 3.
    for (std::uint32_t l : read) {
        if (std::none_of(inputs_.begin(), inputs_.end(),
                         [l](const VertexShaderInput& input) { return input.location == l; })) {
            location = l;
            return true;
        }
    }
    return false;
}

bool Effect::createShaderPipeline() {
    mwGfx::GPUResourceManager* gpu = manager_->getGPUResourceManager();
    const ShaderPipelineFunctions& functions = g_pipelineFunctions;
    // Compute comes before the vertex input check, so an effect whose graphics pipeline is refused
    // can still have its compute pipeline.
    if (stages_[kComputeSlot].module != nullptr && functions.createCompute != nullptr) {
        computePipeline_ = functions.createCompute(gpu, stages_[kComputeSlot].module->getMwShaderModule());
    }
    // Vertex and fragment modules alone give mask 1 | 16 = 17, with modules[0] and modules[4] set
    // and the other three null.
    std::uint32_t mask = 0;
    mwGfx::_MwShaderModule* modules[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (stages_[i].module != nullptr) {
            mask |= kSlotStages[i];
            modules[i] = stages_[i].module->getMwShaderModule();
        }
    }
    if (std::uint32_t location = 0; modules[0] != nullptr && findUnfedVertexInput(location)) {
        const std::string name = manager_->getEffectName(this);
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Effect %s%s%s: its vertex shader \"%s\" reads input location %u, which the effect's %llu vertex "
            "inputs do not give; the effect gets no graphics pipeline",
            name.empty() ? "(unnamed)" : "\"", name.c_str(), name.empty() ? "" : "\"",
            stages_[0].module->getName().c_str(), location, static_cast<unsigned long long>(inputs_.size()));
        // Leaving before createGraphics is called keeps graphicsPipeline_ as it was, which is null
        // for a new effect.
        return false;
    }
    // Entry names stay with the effect: the graphics layer uses the modules' fixed entry point.
    if (mask != 0 && functions.createGraphics != nullptr) {
        // Not reached by a compute-only effect, whose mask stays 0.
        graphicsPipeline_ = functions.createGraphics(gpu, mask, modules);
    }
    // The result reports only the vertex input check. Use the pipeline getters to learn which
    // pipelines exist.
    return true;
}

Effect::ShaderEntry* Effect::entryForStage(mwGfx::MwShaderStageFlags stage) {
    const int slot = slotForStage(stage);
    return slot < 0 ? nullptr : &stages_[slot];
}

// Changes the stage record only; pipelines are made from these records when createShaderPipeline()
// runs.
void Effect::setShaderModule(mwGfx::MwShaderStageFlags stage, ShaderModule* module, const char* name) {
    ShaderEntry* entry = entryForStage(stage);
    if (entry == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Invalid shaderstage specified for setShader %s:%d",
                                            "mwRenderer/src/Effect", 276);
        return;
    }
    setShader(*entry, module, name);
}

// A null name leaves the earlier entry name in place, while a null module empties the slot.
void Effect::setShader(ShaderEntry& entry, ShaderModule* module, const char* name) {
    entry.module = module;
    if (name != nullptr) {
        entry.name = name;
    }
}

// The returned pointer carries no reference. Null means either an empty slot or a stage without
// one, and only the latter is logged.
ShaderModule* Effect::getShader(mwGfx::MwShaderStageFlags stage) const {
    const int slot = slotForStage(stage);
    if (slot < 0) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Invalid shaderstage specified for getShader %s:%d",
                                            "mwRenderer/src/Effect", 165);
        return nullptr;
    }
    return stages_[slot].module;
}

// Points into the effect's own array, sorted by location, so it is valid only while the effect
// lives and is not initialised again. Go by the count, not the pointer, to detect an empty list.
void Effect::getVertexInputLayout(const VertexShaderInput*& inputs, std::uint64_t& count) const {
    inputs = inputs_.data();
    count = inputs_.size();
}

// Accepts any index and gives 0 past the end, unlike the two getters below, which need set to be
// less than getDescriptorSetCount().
std::uint64_t Effect::getDescriptorBindingsCount(std::uint64_t set) const {
    return set < sets_.size() ? sets_[set].bindings.size() : 0;
}

void Effect::getDescriptorLayoutDefinition(std::uint64_t set, const mwGfx::MwBindingDefinition*& bindings,
                                           std::uint64_t& count) const {
    bindings = sets_[set].bindings.data();
    count = sets_[set].bindings.size();
}

mwGfx::_MwDescriptorSetLayout* Effect::getDescriptorSetLayoutHandle(std::uint64_t set) const {
    return sets_[set].layout;
}

// A second mapping for the same semantic replaces the first. The slot is not compared with sets_,
// so mappings may be set before the layouts.
void Effect::setShaderSemanticMapping(ShaderResourceSemantic semantic, std::uint64_t set,
                                      std::uint64_t binding) {
    semanticMap_[semantic] = {set, binding};
}

// The outputs are left untouched when the semantic has no mapping.
bool Effect::getShaderSemanticMapping(ShaderResourceSemantic semantic, std::uint64_t& set,
                                      std::uint64_t& binding) const {
    auto it = semanticMap_.find(semantic);
    if (it == semanticMap_.end()) {
        return false;
    }
    set = it->second.first;
    binding = it->second.second;
    return true;
}

// The set index must be in range. For a set without bindings the pool is given a null layout.
void Effect::allocateDescriptorSets(std::uint64_t set, mwGfx::_MwDescriptorSet** sets,
                                    std::uint64_t count) const {
    manager_->getDescriptorSetPool()->allocateDescriptorSets(sets_[set].layout, sets, count);
}

// Pass the set index used for the allocation, so that the pool gets the same layout again.
void Effect::deallocateDescriptorSets(std::uint64_t set, mwGfx::_MwDescriptorSet** sets,
                                      std::uint64_t count) const {
    manager_->getDescriptorSetPool()->deallocateDescriptorSet(sets_[set].layout, sets, count);
}

// The order matters: listeners run while the effect and its pipelines are still whole, so they can
// look up state by its address or read its getters.
void Effect::destroy() {
    // Listeners do not add or remove listeners while being told.
    for (DestructionListener const& listener : destructionListeners()) {
        if (listener.effectDestroyed != nullptr) {
            listener.effectDestroyed(this, listener.userData);
        }
    }
    mwGfx::GPUResourceManager* gpu = manager_->getGPUResourceManager();
    const ShaderPipelineFunctions& functions = g_pipelineFunctions;
    if (computePipeline_ != nullptr && functions.destroyCompute != nullptr) {
        functions.destroyCompute(gpu, computePipeline_);
    }
    if (graphicsPipeline_ != nullptr && functions.destroyGraphics != nullptr) {
        functions.destroyGraphics(gpu, graphicsPipeline_);
    }
    // Cleared so that neither the getters nor a repeated call can use the old handles.
    computePipeline_ = nullptr;
    graphicsPipeline_ = nullptr;
    // Kept as the last step, since the manager takes over the effect here and no member is used
    // afterwards.
    manager_->destroyEffect(this);
}

} // namespace mwRenderer
