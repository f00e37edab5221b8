#pragma once

// The one place through which the loader code of this folder logs.

#include "foundation/Log.h"

namespace mw {

void loaderLog(mwCommon::Logger::Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace mw
