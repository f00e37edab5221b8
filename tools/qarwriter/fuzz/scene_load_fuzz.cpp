// libFuzzer target: the loading road after the scene file reader on arbitrary bytes, over the
// renderer's recording graphics stand-in. A file the reader takes goes through the asset loader
// (shader validation, effects, materials, meshes, textures), the scene loader and the scenario's
// set-up, and plays a few frames. Every input must be loaded or refused without a sanitizer report.
// Built with MW_SCENE_DEVICE_ROAD, an input that road accepted goes on to the device (scene_device_road.h).

#include "src/scenario/tests/SceneTestSupport.h"

#include "foundation/Log.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/scenario/Scenario.h"

#ifdef MW_SCENE_DEVICE_ROAD
#include "tools/qarwriter/fuzz/scene_device_road.h"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refusal is logged; keep the fuzzer's output readable.
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);
#ifdef MW_SCENE_DEVICE_ROAD
    scenefuzz::initializeDeviceRoad();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool accepted = false;
    {
        scenetest::RendererRig rig;
        mw::QarMemoryStream stream(data, size);
        std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
            NorvaneEngine::Loader::loadScene(stream, &rig.renderer));
        accepted = scenario && scenario->init();
        if (accepted) {
            for (int frame = 0; frame < 4; ++frame) {
                scenario->update(static_cast<float>(frame) / 60.0f, 1.0f / 60.0f);
            }
        }
        scenario.reset();
    }
#ifdef MW_SCENE_DEVICE_ROAD
    // The rig is gone, so the renderer's tables are the graphics layer's again.
    if (accepted) {
        scenefuzz::runDeviceRoad(data, size);
    }
#else
    (void)accepted;
#endif
    return 0;
}
