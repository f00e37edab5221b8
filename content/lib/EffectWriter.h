#pragma once

// Shaders and effects as the content tool writes them into a scene: a GLSL file compiled into a shader
// module record, and an effect record over modules of the scene whose binding blocks follow the shaders,
// with the kinds and semantics of the routine that draws it (its effect contract).

#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <string>

namespace mwContent {

// Compiles path for stage (1 vertex, 2 fragment, 4 compute) with one optional "#define" line ("" for
// none) and appends it under key; index receives its position. False with the reason in error.
bool appendShader(mw::QarScene& scene, const std::string& key, const std::string& path, uint32_t stage,
                  const std::string& define, uint32_t& index, std::string& error);

// Appends the effect `name` over the vertex module (and the fragment module unless mw::kQarNoIndex) with
// the vertex layout; index receives its position. False when a module does not reflect.
bool appendEffect(mw::QarScene& scene, const std::string& name, uint32_t vertexShader,
                  uint32_t fragmentShader, uint32_t vertexLayout, uint32_t& index, std::string& error);

// Appends the compute effect `name` over the compute module, without a vertex layout; index receives its
// position. False when the module does not reflect.
bool appendComputeEffect(mw::QarScene& scene, const std::string& name, uint32_t computeShader,
                         uint32_t& index, std::string& error);

// The binding check of the scene's effects from index first on; every mismatch goes to standard error,
// the first into error. True when they all match their routines.
bool checkEffectsFrom(const mw::QarScene& scene, size_t first, std::string& error);

} // namespace mwContent
