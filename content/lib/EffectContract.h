#pragma once

// What the routines of the simple pipeline and the scene passes write into the descriptor sets of
// the effects they draw, and the check of an effect in a scene against it.
//
// The check reflects the effect's SPIR-V modules and compares three things: the shaders' bindings,
// the binding blocks the scene file declares for the effect, and the bindings its routine writes
// (set 0 technique data, set 1 per-primitive memory, the material's set 2 textures). It also checks
// the vertex inputs against the effect's vertex layout.

#include "src/loader/EffectContracts.h"
#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mwContent {

// The routines' table lives with the loader, which holds scene files to it at load.
using mw::ContractBinding;
using mw::EffectContract;
using mw::effectContracts;
using mw::findEffectContract;
using mw::ResourceClass;
using mw::resourceClassName;

// A binding as the shaders of one effect declare it, merged over the stages.
struct ReflectedBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    ResourceClass resource = ResourceClass::Other;
    uint32_t size = 0;      // declared block size (blocks only)
    uint32_t arraySize = 1; // descriptor count
    uint32_t stageMask = 0; // scene-file stage bits: 0 vertex, 1 fragment, 2 compute
};

// The bindings of the given SPIR-V modules (with their scene-file stage values 1, 2, 4), sorted by
// set and binding. Failures (a module that does not reflect, a binding two stages declare
// differently, push constants) are appended to errors, prefixed with the effect's name.
std::vector<ReflectedBinding> reflectEffectBindings(std::string_view effectName,
                                                    const std::vector<const mw::QarShader*>& modules,
                                                    std::vector<std::string>& errors);

// The scene-file binding kind of a reflected binding under the contract (the contract's kind for
// the bindings it names, 1 for 2D and 3 for cube textures of set 2); 0 when there is none.
uint32_t contractKind(const EffectContract& contract, const ReflectedBinding& binding);

// Checks the effect at descriptorIndex of the scene; appends one message per mismatch, each naming
// the effect and the binding. True when nothing was appended.
bool checkEffect(const mw::QarSceneCommon& scene, const std::vector<mw::QarShader>& shaders,
                 size_t descriptorIndex, std::vector<std::string>& errors);

// checkEffect for every effect of the scene.
bool checkSceneEffects(const mw::QarScene& scene, std::vector<std::string>& errors);

} // namespace mwContent
