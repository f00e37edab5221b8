#pragma once

// Darkens the image towards its edges: the one pass "Vignette" reads only the vignette texture
// ("vignette" of the scene, else the engine's "mw_vignette") and the intensity, and draws onto the
// incoming image with colour = source (1 - source alpha) + destination * source alpha, keeping its alpha.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

namespace mwRenderer {

class VignetteRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    explicit VignetteRoutine(mwGfx::MwFormat format);
    ~VignetteRoutine() override = default;

    char const* getID() const override { return s_routineID; }

    void setIntensity(float intensity) { intensity_ = intensity; }
    float getIntensity() const { return intensity_; }
    // The texture bound at the last postInitialize; null before or when there was none.
    Texture* getVignetteTexture() const { return texture_; }
    FullscreenPass const& getPass() const { return pass_; }

    // The pass's blend state.
    static mwGfx::MwColorBlendAttachmentState blendState();

protected:
    void createPasses() override;
    void bindPasses() override;
    void writeParameters() override;

private:
    float intensity_ = 1.0f;
    Texture* texture_ = nullptr; // held by the resource manager
    FullscreenPass pass_;
};

} // namespace mwRenderer
