#pragma once

// A scene held in memory, written as a scene file and loaded through the scene-file loader onto a
// resource manager; what it loaded lives until release(). Header-only: the including test links the
// loader and the scene-file writer.

#include "src/loader/AssetLoader.h"
#include "tools/qarwriter/QarWriter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace loadertest {

class LoadedScene {
public:
    // Completes the scene's counts, writes it and loads every resource of it.
    bool load(mw::QarScene& scene, std::string const& sceneName, mwRenderer::RenderResourceManager& manager,
              std::string& error) {
        mw::completeQarScene(scene);
        std::vector<std::uint8_t> bytes;
        if (!mw::writeQar(scene, bytes, &error)) {
            return false;
        }
        stream_ = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()));
        loader_ = std::make_unique<mw::AssetLoader>(*stream_, sceneName, &manager, shared_, false);
        if (!loader_->loadAll()) {
            error = loader_->error();
            return false;
        }
        return true;
    }
    void release() {
        if (loader_) {
            loader_->unloadAll();
        }
        loader_.reset();
        stream_.reset();
    }

private:
    std::map<int, void*> shared_;
    std::unique_ptr<std::istringstream> stream_;
    std::unique_ptr<mw::AssetLoader> loader_;
};

} // namespace loadertest
