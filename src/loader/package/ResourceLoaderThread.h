#pragma once

// Hooks that the resource loader's worker thread runs when it starts and before it ends.

namespace NorvaneEngine::Loader {

class IResourceLoaderThread {
public:
    virtual ~IResourceLoaderThread() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Prints one line when the thread starts and one when it stops (to standard output, not the log).
class NullResourceLoaderThread : public IResourceLoaderThread {
public:
    void start() override;
    void stop() override;
};

} // namespace NorvaneEngine::Loader
