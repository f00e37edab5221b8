/*
 * Packs a scene into one package and writes it beside the scene file together with a one-line
 * manifest naming it. Both files are built in memory first, so a scene that cannot be packed
 * touches nothing on disk. The write loop then handles the package before the manifest, so a newly
 * written manifest names a package that is already in place.
 */
#include "content/lib/ScenePackage.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <filesystem>
#include <vector>

namespace mwContent {

bool writeScenePackageFiles(const mw::QarScene& scene, const std::string& scenePath, std::string& error) {
    const std::filesystem::path path(scenePath);
    // A bare file name has no parent path, so "." stands in for it. For "out/city.qar" the folder
    // is "out" and the package is "city.pkg".
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const std::string stem = path.stem().string();
    const std::string packageName = stem + ".pkg";

    std::vector<mw::PackageResource> resources;
    std::vector<uint8_t> bytes;
    if (!mw::scenePackageResources(scene, stem, resources, &error) ||
        !mw::writePackage(resources, bytes, &error)) {
        return false;
    }
    // Written next to the targets and renamed, so a failed run leaves no partial file behind.
    const std::string text = packageName + "\n";
    const std::vector<uint8_t> manifest(text.begin(), text.end());
    const std::pair<std::string, const std::vector<uint8_t>*> files[] = {
        {(folder / packageName).string(), &bytes}, {(folder / kPackageManifestName).string(), &manifest}};
    for (const auto& [target, content] : files) {
        const std::string temporary = target + ".tmp";
        std::error_code ec;
        if (!mw::writeBytesFile(*content, temporary, &error)) {
            return false;
        }
        std::filesystem::rename(temporary, target, ec);
        if (ec) {
            error = "cannot rename " + temporary + ": " + ec.message();
            // The message is built before this call because remove overwrites ec.
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    return true;
}

} // namespace mwContent
