/*
 * Opens the Metal device chosen by index and builds what depends on it: fences, command queue,
 * resource manager and scheduler, in that order, since the later ones are constructed from the
 * earlier. Each frame is bracketed by mwBeginFrame and mwExecuteFrame, and mwShutdown takes
 * everything down.
 */
#include "gfx/Device.h"

#include "foundation/Log.h"
#include "platform/metal/Foundation.h"

#include <string>

void** g_metalGlobal = nullptr;

_MwHandleMetal::~_MwHandleMetal() {
    fences.clear();
    commandQueue = nullptr;
    window = nullptr;
    // The scheduler was constructed with a pointer to the resource manager, so it is deleted
    // first.
    delete scheduler;
    scheduler = nullptr;
    delete resourceManager;
    resourceManager = nullptr;
    device = nullptr;
}

extern "C" _MwHandleMetal* mwInitializeWithMetal(bool /*vsync*/, uint32_t gpuIndex, void* window) {
    std::string error;
    mtl::Ref<mtl::Device> device = mtl::Device::create(gpuIndex, &error);
    if (!device) {
        g_metalGlobal = nullptr;
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "GpuIndex %u: no graphics device could be opened: %s", gpuIndex,
                                            error.c_str());
        return nullptr;
    }
    auto* handle = new _MwHandleMetal();
    handle->framesInFlight = 3;
    // This is the address of the field, not its value, so it can be set before window is filled
    // in. It points into the handle, which is why mwShutdown clears it before deleting.
    g_metalGlobal = &handle->window;
    handle->window = window;
    handle->device = std::move(device);
    mtl::nsLog(mwCommon::Logger::Debug, "Selected device %s", handle->device->name().c_str());
    for (uint64_t i = 0; i < handle->framesInFlight; ++i) {
        handle->fences.push_back(handle->device->newFence());
    }
    handle->commandQueue = handle->device->newCommandQueue();
    handle->resourceManager = new mwGfx::GPUResourceManager(handle->framesInFlight, handle->device,
                                                            handle->fences, handle->commandQueue);
    handle->scheduler =
        new mwGfx::MwScheduler(handle->resourceManager, handle->framesInFlight, handle->commandQueue);
    return handle;
}

void mwShutdown(_MwHandleMetal* handle) {
    g_metalGlobal = nullptr;
    delete handle;
}

void mwBeginFrame(_MwHandleMetal* handle) {
    handle->resourceManager->frameStart();
}

void mwExecuteFrame(_MwHandleMetal* handle) {
    // The frame's transfer slot is its execution slot.
    const uint64_t slot = handle->resourceManager->getFrameIndex();
    // The slot was read before this call, so the scheduler gets the slot the frame was recorded in
    // even if the index changes here.
    handle->resourceManager->frameEnd();
    handle->scheduler->setCurrentFrame(slot);
    handle->scheduler->execute();
}

mwGfx::MwScheduler* mwGetScheduler(_MwHandleMetal* handle) {
    return handle->scheduler;
}

mwGfx::GPUResourceManager* mwGetResourceManager(_MwHandleMetal* handle) {
    return handle->resourceManager;
}

extern "C" mtl::Device* mwGetMetalDevice(_MwHandleMetal* handle) {
    return handle->device.get();
}

void mwWaitForDownloadsCompletion(_MwHandleMetal*) {}
