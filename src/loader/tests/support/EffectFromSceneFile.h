/*
 * Reads a whole scene file, picks one material descriptor by name and copies it, with the shaders
 * its stages use and its vertex layout, into a second scene. Names, shaders and layouts get new
 * positions there, so the indices to them are rewritten during the copy. The small scene then goes
 * through LoadedScene, which also does the unloading.
 */
#pragma once

// One effect of a scene file, alone in a scene of its own with its shader modules and vertex layout,
// loaded through the scene-file loader; the effect lives until release(). Header-only: the including
// test links the loader and the scene-file writer.

#include "src/loader/qar/QarReader.h"
#include "src/loader/tests/support/LoadedScene.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace loadertest {

class EffectFromSceneFile {
public:
    bool load(std::string const& path, std::string const& name, mwRenderer::RenderResourceManager& manager,
              std::string& error) {
        std::ifstream in(path, std::ios::binary);
        mw::QarReader reader(in);
        mw::QarScene shipped;
        if (!reader.readScene(shipped)) {
            error = path + ": " + reader.error();
            return false;
        }
        auto const found = std::find_if(
            shipped.materialDescriptors.begin(), shipped.materialDescriptors.end(),
            [&](mw::QarMaterialDescriptor const& d) { return shipped.name(d.head.nameIndex) == name; });
        if (found == shipped.materialDescriptors.end()) {
            error = path + " carries no effect " + name;
            return false;
        }
        mw::QarScene alone;
        // A copy, so the file's indices stay readable in it until each has been replaced.
        mw::QarMaterialDescriptor effect = *found;
        effect.head.nameIndex = mw::qarAddName(alone, name);
        for (mw::ShaderStageEntry& stage : effect.stages) {
            if (stage.shaderIndex >= shipped.shaders.size()) {
                error = name + ": shader index out of range";
                return false;
            }
            mw::QarShader shader = shipped.shaders[stage.shaderIndex];
            shader.header.nameIndex = mw::qarAddName(alone, shipped.name(shader.header.nameIndex));
            // The size before the push is the shader's new index: stages on shaders 7 and 2 become
            // 0 and 1. Two stages sharing a shader get a copy each.
            stage.shaderIndex = static_cast<std::uint32_t>(alone.shaders.size());
            alone.shaders.push_back(std::move(shader));
        }
        if (effect.head.vertexLayoutIndex >= shipped.vertexLayouts.size()) {
            error = name + ": no vertex layout";
            return false;
        }
        alone.vertexLayouts.push_back(shipped.vertexLayouts[effect.head.vertexLayoutIndex]);
        // The layout just pushed is the new scene's only one.
        effect.head.vertexLayoutIndex = 0;
        alone.materialDescriptors.push_back(std::move(effect));
        return file_.load(alone, name, manager, error);
    }
    void release() { file_.release(); }

private:
    LoadedScene file_;
};

} // namespace loadertest
