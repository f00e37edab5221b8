#pragma once

// A counted graphics sampler, created by the RenderResourceManager with its resolved parameters.

#include "gfx/Resources.h"
#include "mwRenderer/src/RenderResource.h"

namespace mwRenderer {

class RenderResourceManager;

class Sampler final : public RenderResource {
public:
    Sampler(RenderResourceManager* manager, const mwGfx::MwSamplerParams& params);
    ~Sampler();

    void destroy() override;

    mwGfx::_MwSampler* getMwSampler() const { return sampler_; }
    const mwGfx::MwSamplerParams& getParams() const { return params_; }

private:
    mwGfx::MwSamplerParams params_;
    mwGfx::_MwSampler* sampler_ = nullptr;
    mwGfx::GPUResourceManager* gpuManager_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
};

} // namespace mwRenderer
