#pragma once

// A compiled shader program of the renderer: per-stage shader modules and entry names, the shared
// descriptor-set layouts its shaders expect, its vertex inputs, a map from material resource roles to
// descriptor slots, its flags, and the graphics-layer shader pipelines built from its modules.

#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResource.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/SharedPtr.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mwGfx {
class GPUResourceManager;
struct _MwComputeShaderPipeline;
struct _MwGraphicsShaderPipeline;
struct _MwShaderModule;
} // namespace mwGfx

namespace mwRenderer {

class RenderResourceManager;

// Role of a material resource, numbered by the scene data.
using ShaderResourceSemantic = std::uint32_t;

// Stage slots in the order vertex, tessellation control, tessellation evaluation, geometry, fragment,
// compute.
struct ShaderPipelineDefinition {
    struct Stage {
        SharedPtr<ShaderModule> module;
        const char* entryName = nullptr; // not owned
    };
    static constexpr std::uint32_t kStageCount = 6;

    ShaderPipelineDefinition() = default;
    ShaderPipelineDefinition(const ShaderPipelineDefinition&) = default;
    ShaderPipelineDefinition& operator=(const ShaderPipelineDefinition&) = default;
    // Releases the modules compute first, vertex last.
    ~ShaderPipelineDefinition() {
        for (std::uint32_t i = kStageCount; i-- > 0;) {
            stages[i].module.reset();
        }
    }

    Stage stages[kStageCount];
};

// How effects create and destroy their graphics-layer shader pipelines. By default these are the graphics
// layer's shader pipeline functions; CPU-only tests install stand-ins.
struct ShaderPipelineFunctions {
    // modules holds the vertex, tessellation control, tessellation evaluation, geometry and fragment
    // modules; only those whose bit (1, 2, 4, 8, 16) is set in stageMask are meaningful.
    mwGfx::_MwGraphicsShaderPipeline* (*createGraphics)(mwGfx::GPUResourceManager* manager,
                                                        std::uint32_t stageMask,
                                                        mwGfx::_MwShaderModule* const* modules) = nullptr;
    void (*destroyGraphics)(mwGfx::GPUResourceManager* manager,
                            mwGfx::_MwGraphicsShaderPipeline* pipeline) = nullptr;
    mwGfx::_MwComputeShaderPipeline* (*createCompute)(mwGfx::GPUResourceManager* manager,
                                                      mwGfx::_MwShaderModule* module) = nullptr;
    void (*destroyCompute)(mwGfx::GPUResourceManager* manager,
                           mwGfx::_MwComputeShaderPipeline* pipeline) = nullptr;
};

// Installs (a copy of) the functions; null restores the graphics layer's functions.
void setShaderPipelineFunctions(const ShaderPipelineFunctions* functions);
const ShaderPipelineFunctions& getShaderPipelineFunctions();

class Effect final : public RenderResource {
public:
    struct VertexShaderInput {
        AttributeSemantic semantic;
        std::uint32_t location;
    };
    static_assert(sizeof(VertexShaderInput) == 8);

    struct ShaderEntry {
        ShaderModule* module = nullptr; // not counted
        std::string name;
    };

    struct DescriptorSetLayoutEntry {
        std::vector<mwGfx::MwBindingDefinition> bindings; // sorted by binding number
        mwGfx::_MwDescriptorSetLayout* layout = nullptr;  // null for a set without bindings
    };

    enum EffectFlags : std::uint32_t {
        EFFECT_FLAG_DIRECT_LIGHTING = 1,
        EFFECT_FLAG_SHADOWS = 2,
    };

    // Told when an effect is destroyed (its count fell to zero), before its shader pipelines go and
    // before its address can be reused. Objects that key state by `Effect const*` (recorder caches,
    // technique sets, element groups) register one to drop that state. Main thread only: listeners are
    // added, removed and called there, and a listener does not add or remove listeners when called.
    struct DestructionListener {
        void (*effectDestroyed)(Effect const* effect, void* userData) = nullptr;
        void* userData = nullptr;
    };
    static void addDestructionListener(DestructionListener const& listener);
    // Removes the listener with the same function and user data; no effect when none is registered.
    static void removeDestructionListener(DestructionListener const& listener);

    explicit Effect(RenderResourceManager* manager);
    ~Effect();

    // False when the graphics pipeline was refused (see createShaderPipeline); the effect then has none.
    bool initialize(const ShaderPipelineDefinition& definition, std::uint64_t setCount,
                    const std::uint64_t* bindingCounts, const mwGfx::MwBindingDefinition* const* bindings,
                    const VertexShaderInput* inputs, std::uint64_t inputCount, std::uint32_t effectFlags);
    void setDescriptorSetLayouts(std::uint64_t setCount, const std::uint64_t* bindingCounts,
                                 const mwGfx::MwBindingDefinition* const* bindings);
    // Creates the compute and graphics pipelines of the stages set. A vertex shader that reads an input
    // location the effect's vertex inputs do not give would read undefined values: the graphics pipeline
    // is then refused with an error naming the effect, and the result is false.
    bool createShaderPipeline();

    void setShaderModule(mwGfx::MwShaderStageFlags stage, ShaderModule* module, const char* name);
    void setShader(ShaderEntry& entry, ShaderModule* module, const char* name);
    ShaderModule* getShader(mwGfx::MwShaderStageFlags stage) const;

    std::uint32_t getEffectFlags() const { return flags_; }
    mwGfx::_MwComputeShaderPipeline* getComputeShaderPipeline() const { return computePipeline_; }
    mwGfx::_MwGraphicsShaderPipeline* getGraphicsShaderPipeline() const { return graphicsPipeline_; }
    void getVertexInputLayout(const VertexShaderInput*& inputs, std::uint64_t& count) const;
    std::uint64_t getDescriptorSetCount() const { return sets_.size(); }
    std::uint64_t getDescriptorBindingsCount(std::uint64_t set) const;
    void getDescriptorLayoutDefinition(std::uint64_t set, const mwGfx::MwBindingDefinition*& bindings,
                                       std::uint64_t& count) const;
    mwGfx::_MwDescriptorSetLayout* getDescriptorSetLayoutHandle(std::uint64_t set) const;

    void setShaderSemanticMapping(ShaderResourceSemantic semantic, std::uint64_t set, std::uint64_t binding);
    bool getShaderSemanticMapping(ShaderResourceSemantic semantic, std::uint64_t& set,
                                  std::uint64_t& binding) const;

    void allocateDescriptorSets(std::uint64_t set, mwGfx::_MwDescriptorSet** sets, std::uint64_t count) const;
    void deallocateDescriptorSets(std::uint64_t set, mwGfx::_MwDescriptorSet** sets,
                                  std::uint64_t count) const;

    // Destroys the shader pipelines at once and queues the effect with the manager.
    void destroy() override;

private:
    ShaderEntry* entryForStage(mwGfx::MwShaderStageFlags stage);
    bool findUnfedVertexInput(std::uint32_t& location) const;

    RenderResourceManager* manager_ = nullptr;
    std::vector<VertexShaderInput> inputs_;
    std::vector<DescriptorSetLayoutEntry> sets_;
    std::unordered_map<ShaderResourceSemantic, std::pair<std::uint64_t, std::uint64_t>> semanticMap_;
    ShaderEntry stages_[ShaderPipelineDefinition::kStageCount];
    mwGfx::_MwComputeShaderPipeline* computePipeline_ = nullptr;
    mwGfx::_MwGraphicsShaderPipeline* graphicsPipeline_ = nullptr;
    std::uint32_t flags_ = 0;
};

} // namespace mwRenderer
