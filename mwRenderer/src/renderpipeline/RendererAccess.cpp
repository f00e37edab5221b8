// The framework's only use of the renderer's class: the renderer's render resource manager. Kept in a
// translation unit of its own so that the rest of the framework needs the renderer's declaration alone,
// and so that CPU-only tests can link their own definition instead.

#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"

namespace mwRenderer {

RenderResourceManager* getRendererResourceManager(Renderer* renderer) {
    // The renderer class is not part of the engine yet; until it is, a pipeline has no manager to reach.
    (void)renderer;
    return nullptr;
}

} // namespace mwRenderer
