#pragma once

// The post-processing parameters whose values the GPU work cannot take as they come: the counts that
// size a shader loop or a polygon. Every road into a routine keeps to this one table: the parameters
// file and the quality presets (read by the parameter sets), the debug window's sliders and the
// routines' own setters, so a saved parameters file reads back to what the routines drew with.
// Divisors need no range: they are guarded where they are divided by (guardedDivisor).

#include <cstdint>

namespace mwRenderer {

struct CountRange {
    std::int32_t min;
    std::int32_t max;
    // 0 is a value of its own below min and stays 0.
    bool zeroAllowed;

    constexpr std::int32_t clamp(std::int64_t value) const {
        if (zeroAllowed && value == 0) {
            return 0;
        }
        return value < min ? min : value > max ? max : static_cast<std::int32_t>(value);
    }
};

struct PostParameterRanges {
    // Light-ray samples per pixel, each one texture read: none draws nothing, a large count stalls the
    // device.
    static constexpr CountRange lightRaySampleCount{1, 256, false};
    // Corners of the bokeh polygon, 0 for round bokeh: one corner gives NaN sample offsets and two
    // collapse every sample onto the centre.
    static constexpr CountRange dofBokehCorners{3, 64, true};
};

} // namespace mwRenderer
