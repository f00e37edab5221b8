#pragma once

// The effects of the post-processing routines, written into a scene by the content tool: our GLSL of
// content/shaders, each effect with the binding blocks of its routine's contract and checked against it.

#include "src/loader/qar/QarScene.h"

#include <string>
#include <vector>

namespace mwContent {

// The effect names of the colour routines (tonemap, bloom, colour grading, vignette, chromatic
// aberration) and the plain copy they share, in the order they are written.
const std::vector<std::string>& colorPostEffectNames();

// Appends the shaders and effects of colorPostEffectNames() to the scene, with a position-and-texture-
// coordinate vertex layout (the scene's own when it has one). False with the first problem in error (a
// shader that does not compile, an effect that does not match its contract).
bool appendColorPostEffects(mw::QarScene& scene, const std::string& shaderDirectory, std::string& error);

// The effect names of the image-space routines (ambient occlusion, light rays, depth of field,
// anti-aliasing), in the order they are written; their shared copy is the colour routines'
// "textureToTexture".
const std::vector<std::string>& imageSpacePostEffectNames();

// Appends the shaders and effects of imageSpacePostEffectNames() to the scene, over a position-only
// layout (the passes that work on whole pixels) or the position-and-texture-coordinate one (the scene's
// own when it has them). False with the first problem in error.
bool appendImageSpacePostEffects(mw::QarScene& scene, const std::string& shaderDirectory, std::string& error);

} // namespace mwContent
