/*
 * Keeps the one function table in a function-local static, built with its default entries on first
 * use.
 */
#include "mwRenderer/src/RenderResourceGfx.h"

namespace mwRenderer {

namespace {

GfxFunctions& table() {
    static GfxFunctions functions;
    return functions;
}

} // namespace

GfxFunctions& gfx() {
    return table();
}

void setGfxFunctions(const GfxFunctions* functions) {
    table() = functions != nullptr ? *functions : GfxFunctions{};
}

} // namespace mwRenderer
