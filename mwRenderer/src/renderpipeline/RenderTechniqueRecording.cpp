/*
 * Keeps a single function table for the whole program, replaced by value, so references handed out
 * earlier see the new entries.
 */
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"

namespace mwRenderer {

namespace {
RenderTechniqueRecordingFunctions& table() {
    // Built with the default entries on first use, whichever accessor comes first.
    static RenderTechniqueRecordingFunctions functions;
    return functions;
}
} // namespace

RenderTechniqueRecordingFunctions const& renderTechniqueRecording() {
    return table();
}

void setRenderTechniqueRecordingFunctions(RenderTechniqueRecordingFunctions const* functions) {
    table() = functions != nullptr ? *functions : RenderTechniqueRecordingFunctions{};
}

} // namespace mwRenderer
