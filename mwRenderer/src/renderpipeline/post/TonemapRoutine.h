#pragma once

// Maps the pipeline's linear colour to the display format with a filmic curve ("Tonemap" pass, effect
// "tonemap"). With the average-luminance flag a chain of "Tonemap downsample" passes first reduces the
// colour to its average luminance, which the final pass reads (effect "tonemapWithAverageLuminance").
// The curve parameters are public fields; every update uploads them.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class TonemapRoutine final : public PostProcessRoutine {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kParameterSize = 48;
    static constexpr std::uint64_t kFirstDownsampleSize = 16;
    static constexpr std::uint64_t kDownsampleSize = 20;

    TonemapRoutine(mwGfx::MwFormat format, bool averageLuminance, std::uint32_t targetWidth,
                   std::uint32_t targetHeight);
    ~TonemapRoutine() override = default;

    char const* getID() const override { return s_routineID; }
    // The message names this file and the line of the check.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    void deinitialize() override;

    // The luminance target size after initialize's adjustment, and the chain it gave.
    std::uint32_t getTargetWidth() const { return targetWidth_; }
    std::uint32_t getTargetHeight() const { return targetHeight_; }
    bool usesAverageLuminance() const { return averageLuminance_; }
    FullscreenPass const& getTonemapPass() const { return tonemap_; }
    std::vector<FullscreenPass> const& getDownsamplePasses() const { return downsample_; }
    // Width and height of chain pass i.
    std::uint32_t getDownsampleWidth(std::size_t i) const { return downsampleSizes_[i].first; }
    std::uint32_t getDownsampleHeight(std::size_t i) const { return downsampleSizes_[i].second; }

    float luminanceKey = 1.0f;
    float whiteScale = 11.0f;
    float shoulderStrength = 0.22f;
    float linearStrength = 0.3f;
    float linearAngle = 0.1f;
    float toeStrength = 0.2f;
    float toeNumerator = 0.01f;
    float toeDenominator = 0.3f;
    float autoExposureRatio = 0.5f;

protected:
    void createPasses() override;
    void bindPasses() override;
    void writeParameters() override;

private:
    // Three words that travel with the parameters; never changed.
    float reserved_[3] = {0.0f, 0.0f, 0.0f};
    bool averageLuminance_;
    std::uint32_t targetWidth_;
    std::uint32_t targetHeight_;
    FullscreenPass tonemap_;
    std::vector<FullscreenPass> downsample_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> downsampleSizes_;
};

} // namespace mwRenderer
