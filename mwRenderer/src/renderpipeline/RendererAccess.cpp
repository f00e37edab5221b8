// The framework's only use of the renderer's class: the renderer's render resource manager. Kept in a
// translation unit of its own so that the rest of the framework needs the renderer's declaration alone,
// and so that CPU-only tests can link their own definition instead.

#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"

namespace mwRenderer {

RenderResourceManager* getRendererResourceManager(Renderer* renderer) {
    return renderer != nullptr ? renderer->getRenderResourceManager() : nullptr;
}

} // namespace mwRenderer
