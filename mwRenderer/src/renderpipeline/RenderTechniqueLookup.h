#pragma once

// Lookups by name of the effects and materials that routines draw with. The scene file brings them; a
// name it does not carry is logged as an error that names the routine and the missing resource, and the
// result is null, so the routine can refuse to set itself up instead of crashing.

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/SharedPtr.h"

#include <string>

namespace mwRenderer {

class RenderResourceManager;

// "<user>: effect \"<name>\" not found." on a miss (also for a null manager).
SharedPtr<Effect> findEffectForRoutine(RenderResourceManager* manager, char const* user,
                                       std::string const& name);
// "<user>: material \"<name>\" not found." on a miss (also for a null manager).
SharedPtr<Material> findMaterialForRoutine(RenderResourceManager* manager, char const* user,
                                           std::string const& name);

} // namespace mwRenderer
