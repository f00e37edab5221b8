#pragma once

// Writer of resource packages: typed resources with ids, names, data and dependency pairs, in the
// layout the engine's resource loader mounts. The content tool writes the benchmark scene as a package
// with it, and the tests write their fixture packages with it.
//
// The output is deterministic: the header, the resource records in list order, the central directory
// and the end record, with every field the reader does not read set to 0.

#include "src/loader/package/PackageFormat.h"
#include "src/loader/qar/QarScene.h"
#include "tools/qarwriter/QarWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mw {

struct PackageResource {
    int32_t id = 0;
    uint16_t type = 0;
    uint16_t flags = NorvaneEngine::Loader::kPackageSceneFlags;
    std::string name;
    std::vector<uint8_t> data;
    std::vector<NorvaneEngine::Loader::PackageDependencyPair> dependencies;
    // Where the pairs are written: the directory entry, or the local header alone.
    bool dependenciesInDirectory = true;
};

// Resource types of the scene package.
constexpr uint16_t kPackageCubemapType = 3;
constexpr uint16_t kPackageTextureType = 4;
constexpr uint16_t kPackageFirstShaderType = 5; // + the bit of the shader stage (vertex 5, fragment 6, ...)
constexpr uint16_t kPackageSceneType = 25;

// The package's bytes. False (with the reason in `error`) when a resource does not fit the format.
bool writePackage(const std::vector<PackageResource>& resources, std::vector<uint8_t>& bytes,
                  std::string* error = nullptr);

// The resources of `scene` as a package: every texture (type 4), cubemap (type 3) and shader (types 5
// to 10 by stage) on its own with ids from 1 in that order, named as in the scene, then the scene
// itself (type 25, named `sceneName`) in the package form of the scene file, depending on all of them.
bool scenePackageResources(const QarScene& scene, const std::string& sceneName,
                           std::vector<PackageResource>& resources, std::string* error = nullptr);

// The package form of the scene file: sections 0 to 2 hold the given resource ids, the other sections
// are those of writeQar. It is read back with the engine's reader before it is handed out.
bool writeQarPackageForm(const QarScene& scene, const std::vector<uint32_t>& textureIds,
                         const std::vector<uint32_t>& cubemapIds, const std::vector<uint32_t>& shaderIds,
                         std::vector<uint8_t>& bytes, std::string* error = nullptr);

} // namespace mw
