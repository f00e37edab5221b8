#pragma once

// The package form of a built scene: next to the scene file "<name>.qar" the tool writes "<name>.pkg"
// (every texture, cubemap and shader module as a resource of its own, and the scene resource "<name>"
// that depends on them) and the manifest "pkg.manifest" that lists it, so a run with the setting Type
// "pkg" and AssetPath at that folder loads the same scene from the package.

#include "src/loader/qar/QarScene.h"

#include <string>

namespace mwContent {

constexpr const char* kPackageManifestName = "pkg.manifest";

// Writes the package and the manifest into the folder of `scenePath`. False with the reason otherwise.
bool writeScenePackageFiles(const mw::QarScene& scene, const std::string& scenePath, std::string& error);

} // namespace mwContent
