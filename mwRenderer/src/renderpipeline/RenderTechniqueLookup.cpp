/*
 * Fetches effects and materials by name from the resource manager and logs an error when one
 * cannot be had, returning a null pointer.
 */
#include "mwRenderer/src/renderpipeline/RenderTechniqueLookup.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceManager.h"

namespace mwRenderer {

namespace {
// A null user is printed as an empty string, because %s needs a valid pointer.
void logMissing(char const* user, char const* kind, std::string const& name) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "%s: %s \"%s\" not found.",
                                        user != nullptr ? user : "", kind, name.c_str());
}
} // namespace

SharedPtr<Effect> findEffectForRoutine(RenderResourceManager* manager, char const* user,
                                       std::string const& name) {
    SharedPtr<Effect> effect;
    if (manager != nullptr) {
        effect = manager->getEffectForName(name);
    }
    // A null manager leaves the pointer null as well, so both failures end in the same message and
    // the same null result.
    if (!effect) {
        logMissing(user, "effect", name);
    }
    return effect;
}

SharedPtr<Material> findMaterialForRoutine(RenderResourceManager* manager, char const* user,
                                           std::string const& name) {
    SharedPtr<Material> material;
    if (manager != nullptr) {
        material = manager->getMaterialForName(name);
    }
    if (!material) {
        logMissing(user, "material", name);
    }
    return material;
}

} // namespace mwRenderer
