#pragma once

// Stand-ins for the renderer's execution-pipeline functions, for programs that run the renderer without
// a device: creating an execution pipeline returns the given handle (null unless one is asked for),
// compiling succeeds, and activating, destroying and waiting do nothing. installExecutionStandIns sets
// them for the rest of the program; a ScopedExecutionStandIns sets them for its lifetime.

#include "mwRenderer/src/Renderer.h"

#include <cstdint>

namespace fakegfx {

inline void installExecutionStandIns(mwGfx::_MwExecutionPipeline* created = nullptr) {
    static mwGfx::_MwExecutionPipeline* handle = nullptr;
    handle = created;
    mwRenderer::RendererGfxFunctions f;
    f.createExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::MwPipelineFlags) { return handle; };
    f.setActivePipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
    f.compileExecutionPipeline = [](mwGfx::_MwExecutionPipeline*) { return true; };
    f.destroyExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
    f.waitForPipelineCompletion = [](mwGfx::MwScheduler*) {};
    mwRenderer::setRendererGfxFunctions(&f);
}

// A handle that no real execution pipeline has, for code that only checks the pipeline exists.
inline mwGfx::_MwExecutionPipeline* placeholderExecutionPipeline() {
    return reinterpret_cast<mwGfx::_MwExecutionPipeline*>(std::uintptr_t(0x1000));
}

struct ScopedExecutionStandIns {
    explicit ScopedExecutionStandIns(mwGfx::_MwExecutionPipeline* created = nullptr) {
        installExecutionStandIns(created);
    }
    ~ScopedExecutionStandIns() { mwRenderer::setRendererGfxFunctions(nullptr); }
    ScopedExecutionStandIns(ScopedExecutionStandIns const&) = delete;
    ScopedExecutionStandIns& operator=(ScopedExecutionStandIns const&) = delete;
};

} // namespace fakegfx
