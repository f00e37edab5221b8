// libFuzzer target: the loading road after the scene file reader on arbitrary bytes, over the
// renderer's recording graphics stand-in. A file the reader takes goes through the asset loader
// (shader validation, effects, materials, meshes, textures), the scene loader and the scenario's
// set-up, and plays a few frames. Every input must be loaded or refused without a sanitizer report.

#include "src/scenario/tests/SceneTestSupport.h"

#include "foundation/Log.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/scenario/Scenario.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refusal is logged; keep the fuzzer's output readable.
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scenetest::RendererRig rig;
    mw::QarMemoryStream stream(data, size);
    std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(NorvaneEngine::Loader::loadScene(stream, &rig.renderer));
    if (scenario && scenario->init()) {
        for (int frame = 0; frame < 4; ++frame) {
            scenario->update(static_cast<float>(frame) / 60.0f, 1.0f / 60.0f);
        }
    }
    scenario.reset();
    return 0;
}
