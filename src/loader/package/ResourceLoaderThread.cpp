/*
 * Writes one line to standard output at either end of the worker thread's life and flushes it at
 * once.
 */
#include "src/loader/package/ResourceLoaderThread.h"

#include <cstdio>

namespace NorvaneEngine::Loader {

void NullResourceLoaderThread::start() {
    std::fputs("start resource loading thread\r\n", stdout);
    std::fflush(stdout);
}

void NullResourceLoaderThread::stop() {
    std::fputs("stop resource loading thread\r\n", stdout);
    std::fflush(stdout);
}

} // namespace NorvaneEngine::Loader
