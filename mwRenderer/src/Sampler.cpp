#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "mwRenderer/src/RenderResourceManager.h"

namespace mwRenderer {

Sampler::Sampler(RenderResourceManager* manager, const mwGfx::MwSamplerParams& params)
    : params_(params), gpuManager_(manager->getGPUResourceManager()), manager_(manager) {
    // A switched-on anisotropy with a maximum of 0 is created switched off; the stored copy keeps the
    // switch as it was asked for.
    const bool clearSwitch = params_.anisotropyEnable != 0 && params_.maxAnisotropy == 0.0f;
    const std::uint8_t asked = params_.anisotropyEnable;
    if (clearSwitch) {
        params_.anisotropyEnable = 0;
    }
    sampler_ = gfx().mwCreateSampler(gpuManager_, &params_);
    if (clearSwitch) {
        params_.anisotropyEnable = asked;
    }
}

Sampler::~Sampler() {
    gfx().mwDestroySampler(gpuManager_, sampler_);
}

void Sampler::destroy() {
    manager_->destroySampler(this);
}

} // namespace mwRenderer
