#pragma once

// A counted graphics shader module made from SPIR-V words.

#include "mwRenderer/src/RenderResource.h"

#include <cstdint>
#include <string>

namespace mwGfx {
class GPUResourceManager;
struct _MwShaderModule;
} // namespace mwGfx

namespace mwRenderer {

class RenderResourceManager;

class ShaderModule final : public RenderResource {
public:
    // size is in bytes.
    ShaderModule(std::string name, RenderResourceManager* manager, std::uint64_t size, const void* code);
    ~ShaderModule();

    void destroy() override;

    mwGfx::_MwShaderModule* getMwShaderModule() const { return module_; }
    const std::string& getName() const { return name_; }

private:
    std::string name_;
    mwGfx::_MwShaderModule* module_ = nullptr;
    mwGfx::GPUResourceManager* gpuManager_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
};

} // namespace mwRenderer
