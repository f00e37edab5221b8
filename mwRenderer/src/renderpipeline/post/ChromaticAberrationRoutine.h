#pragma once

// Redraws the image through the effect "chromaticAberration" in the one pass "Chromatic aberration",
// driven by a 3-vector of aberration parameters (one per colour channel).

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <glm/vec3.hpp>

namespace mwRenderer {

class ChromaticAberrationRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;

    explicit ChromaticAberrationRoutine(mwGfx::MwFormat format);
    ~ChromaticAberrationRoutine() override = default;

    char const* getID() const override { return s_routineID; }

    void setCabParameters(glm::vec3 const& parameters) { parameters_ = parameters; }
    void getCabParameters(glm::vec3& parameters) const { parameters = parameters_; }
    FullscreenPass const& getPass() const { return pass_; }

protected:
    void createPasses() override;
    void bindPasses() override;
    void writeParameters() override;

private:
    glm::vec3 parameters_{0.05f, 0.0f, -0.05f};
    FullscreenPass pass_;
};

} // namespace mwRenderer
