/*
 * Ties a graphics shader module to an object's lifetime: the constructor creates it from SPIR-V
 * code, the destructor releases it through the same GPU resource manager, and destroy hands the
 * object back to the manager that was given at construction.
 */
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "gfx/Resources.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <utility>

namespace mwRenderer {

ShaderModule::ShaderModule(std::string name, RenderResourceManager* manager, std::uint64_t size,
                           const void* code)
    : name_(std::move(name)), gpuManager_(manager->getGPUResourceManager()), manager_(manager) {
    module_ = gfx().mwCreateShaderModuleFromSPIRV(gpuManager_, name_.c_str(),
                                                  static_cast<const std::uint32_t*>(code), size);
}

ShaderModule::~ShaderModule() {
    gfx().mwDestroyShaderModule(gpuManager_, module_);
}

void ShaderModule::destroy() {
    manager_->destroyShaderModule(this);
}

} // namespace mwRenderer
