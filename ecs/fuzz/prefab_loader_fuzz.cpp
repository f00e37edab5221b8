// libFuzzer target: the prefab loader on arbitrary bytes, with a renderer over the recording graphics
// fake. Every input must give a prefab tree or a refusal without a sanitizer report, a leak or a hang.

#include "ecs/Prefab.h"
#include "ecs/PrefabLoader.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are logged; keep the fuzzer's output readable.
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);
    mwGfx::MarrowGlobalObject::singleton->set("WindowResolution", new mw::CVarIVec2(glm::ivec2(1280, 720)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns standIns{fakegfx::placeholderExecutionPipeline()};
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    {
        mwRenderer::Renderer renderer{nullptr, &manager};
        std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
        std::map<int, void*> shared;
        NorvaneEngine::Loader::PrefabLoader loader(stream, "fuzz", shared);
        delete loader.load(&renderer);
        renderer.shutdown();
    }
    manager.destroyPendingResources();
    return 0;
}
