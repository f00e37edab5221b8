#pragma once

// Common head of the counted render resources with a virtual operation (Sampler, ShaderModule, Mesh,
// Effect, Material): the table of virtual operations (destroy only), the id and the reference count.
// The count is a plain integer: render resources live on the main thread.

#include "mwRenderer/src/RenderResourceHandle.h"

#include <cstdint>

namespace mwRenderer {

class RenderResource {
public:
    RenderResource() = default;
    RenderResource(const RenderResource&) = delete;
    RenderResource& operator=(const RenderResource&) = delete;

    // Called by SharedPtr when the count falls from 1 to 0: hands the resource to the manager's
    // deferred destruction.
    virtual void destroy() = 0;

    std::uint32_t getId() const { return id; }
    std::uint64_t getRefCount() const { return refCount; }

    std::uint32_t id = kInvalidResourceId;
    std::uint64_t refCount = 0;

protected:
    // The manager deletes resources through their own type; never through this base.
    ~RenderResource() = default;
};

} // namespace mwRenderer
