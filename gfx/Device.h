#pragma once

// The graphics device handle: the device chosen by index, its one command queue, one fence per frame in
// flight, and the GPU resource manager and frame scheduler that it owns.

#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/Scheduler.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

struct _MwHandleMetal {
    mtl::Ref<mtl::Device> device;
    mwGfx::GPUResourceManager* resourceManager = nullptr; // owned
    mwGfx::MwScheduler* scheduler = nullptr;              // owned
    std::uint64_t framesInFlight = 3;
    void* window = nullptr; // the GLFWwindow* given at initialisation; not owned
    mtl::Ref<mtl::CommandQueue> commandQueue;
    std::vector<mtl::Ref<mtl::Fence>> fences; // index = frame slot

    _MwHandleMetal() = default;
    _MwHandleMetal(const _MwHandleMetal&) = delete;
    _MwHandleMetal& operator=(const _MwHandleMetal&) = delete;
    // Execution pipelines must have been destroyed before.
    ~_MwHandleMetal();
};

// Points at the window field of the open device handle; null while none is open.
extern void** g_metalGlobal;
