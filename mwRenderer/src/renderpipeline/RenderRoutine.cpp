/*
 * Writes the fatal log lines for a semantic that a routine has no case for.
 */
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"

#include "foundation/Log.h"

#include <string>

namespace mwRenderer {

void logCaseNotHandled(RenderRoutine const& routine, char const* operation,
                       RenderRoutineDependencyDefinition const& definition) {
    // The null checks below replace missing names with empty text, as %s must not receive null.
    char const* id = routine.getID();
    mwCommon::Logger::getInstance().Log(
        mwCommon::Logger::FatalError, 2048, "Case not handled: %s::%s for semantic %s (%llu) index %u.",
        id != nullptr ? id : "", operation != nullptr ? operation : "",
        getDependencySemanticName(definition.semantic), static_cast<unsigned long long>(definition.semantic),
        definition.index);
}

void logCaseNotHandledAt(char const* file, int line) {
    // The format takes the line as %s, so the number is converted; the temporary string lives
    // until the call ends.
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048, "Case not handled in %s:%s", file,
                                        std::to_string(line).c_str());
}

} // namespace mwRenderer
