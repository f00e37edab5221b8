/*
 * Turns reflected shader data into the arrays that Effect::initialize() expects and creates a
 * named effect from them. The arrays are locals of createEffectFromShaders(), which is enough
 * because initialize() copies what it keeps.
 */
#include "mwRenderer/src/EffectCreation.h"

#include <cstdint>

#include "mwRenderer/src/RenderResourceManager.h"

namespace mwRenderer {

// Adds to what the vector already holds, hence the reserve for old size plus count. Order is of no
// concern here, as Effect::initialize() sorts by location.
void deduceVertexShaderInputs(ShaderReflection const& reflection,
                              std::vector<Effect::VertexShaderInput>& inputs) {
    uint64_t const count = reflection.getVertexShaderInputCount();
    inputs.reserve(inputs.size() + count);
    for (uint64_t i = 0; i < count; ++i) {
        VertexShaderInputReflection const input = reflection.getVertexShaderInput(i);
        inputs.push_back(Effect::VertexShaderInput{input.semantic, input.location});
    }
}

SharedPtr<Effect> createEffectFromShaders(RenderResourceManager& manager,
                                          ShaderPipelineDefinition const& definition,
                                          ShaderReflections const& reflections,
                                          DynamicBindingMap const& dynamicBindings, std::string const& name,
                                          Effect::EffectFlags flags) {
    std::vector<uint64_t> bindingCounts;
    std::vector<std::vector<mwGfx::MwBindingDefinition>> setBindings;
    std::vector<mwGfx::MwBindingDefinition const*> setPointers;
    deduceDescriptorSetLayoutsFromEffectShaders(reflections, dynamicBindings, bindingCounts, setBindings,
                                                setPointers);

    std::vector<Effect::VertexShaderInput> inputs;
    // Without a vertex stage, as in a compute-only effect, the list stays empty and initialize()
    // gets an input count of 0.
    if (reflections.vertex != nullptr) {
        deduceVertexShaderInputs(*reflections.vertex, inputs);
    }

    // The effect is created under its name first, so that an error logged during initialize() can
    // look the name up through the manager.
    SharedPtr<Effect> effect = manager.createEffect(name);
    effect->initialize(definition, bindingCounts.size(), bindingCounts.data(), setPointers.data(),
                       inputs.data(), inputs.size(), flags);
    return effect;
}

} // namespace mwRenderer
