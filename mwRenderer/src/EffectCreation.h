#pragma once

// Effects made from compiled shaders without a hand-written binding description: the stages' reflected
// bindings are merged into per-set layouts, the vertex stage's inputs become attribute semantics, and a
// new named effect is initialised with them.

#include <string>
#include <vector>

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/ShaderReflectionWrapper.h"
#include "mwRenderer/src/SharedPtr.h"

namespace mwRenderer {

class RenderResourceManager;

// Appends {semantic, location} of every stage input of the reflection, in reflection order.
void deduceVertexShaderInputs(ShaderReflection const& reflection,
                              std::vector<Effect::VertexShaderInput>& inputs);

// Creates the effect `name` with the manager and initialises it from the definition's modules, the set
// layouts deduced from the reflections (bindings in dynamicBindings become dynamic-offset bindings) and,
// when the vertex stage is present, its inputs.
SharedPtr<Effect> createEffectFromShaders(RenderResourceManager& manager,
                                          ShaderPipelineDefinition const& definition,
                                          ShaderReflections const& reflections,
                                          DynamicBindingMap const& dynamicBindings, std::string const& name,
                                          Effect::EffectFlags flags);

} // namespace mwRenderer
