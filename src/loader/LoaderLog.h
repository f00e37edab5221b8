#pragma once

// The one place through which the loader code of this folder logs.

#include "foundation/Log.h"

#include <string>

namespace mw {

void loaderLog(mwCommon::Logger::Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Logs "<who>: <message>" at error severity, stores the same text in *error when one is given, and
// returns false, so that a writer's check can end with `return loaderFail(error, ...)`.
bool loaderFail(std::string* error, const char* who, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace mw
