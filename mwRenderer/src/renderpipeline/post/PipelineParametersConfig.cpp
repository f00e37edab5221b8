/*
 * Moves post-processing settings between the live routines of a pipeline, a plain
 * PipelineParameters value and a flat JSON file. Loading copies the routines' current values,
 * overlays what the file offers and writes the whole set back, so a missing key leaves its setting
 * as it was; saving goes the other way. A setting survives the round trip only if it appears in
 * the copy from the routines, the copy back to them, the JSON writer and the JSON reader. A
 * routine the pipeline does not have is passed over.
 */
#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/RegularFile.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/PostParameterRanges.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"

namespace mw {

using mwCommon::Json;

namespace {

// Widening a float to double is exact, so nothing is lost before the text is written.
Json number(float value) {
    return Json(static_cast<double>(value));
}
Json array(glm::vec2 v) {
    return Json::array({number(v.x), number(v.y)});
}
Json array(glm::vec3 v) {
    return Json::array({number(v.x), number(v.y), number(v.z)});
}

// A member of the expected JSON kind, or null.
const Json* numberAt(const Json& object, const char* key) {
    const Json& value = mwCommon::jsonMember(object, key);
    // The kind is tested before any conversion: a quoted "0.5" or a true counts as missing, and
    // the caller keeps its value.
    return value.is_number() ? &value : nullptr;
}

// A number beyond the float range (1e39) would reach the routines as infinity: it is not taken.
void read(const Json& object, const char* key, float& out) {
    // out arrives holding the current value and is written only for a finite number, which is what
    // lets a file overlay existing settings.
    if (const Json* value = numberAt(object, key)) {
        const float narrowed = static_cast<float>(mwCommon::jsonNumber(*value));
        if (std::isfinite(narrowed)) {
            out = narrowed;
        }
    }
}
// Counts need a function of their own, since an int32 cannot bind to the float or bool reference
// of read. A count outside the range is moved to its nearest bound, whereas a float that does not
// fit is dropped.
void readCount(const Json& object, const char* key, const mwRenderer::CountRange& range, std::int32_t& out) {
    if (const Json* value = numberAt(object, key)) {
        out = range.clamp(mwCommon::jsonInt(*value));
    }
}
void read(const Json& object, const char* key, bool& out) {
    const Json& value = mwCommon::jsonMember(object, key);
    // Only a JSON true or false is taken; 0 and 1 are numbers and leave out unchanged.
    if (value.is_boolean()) {
        out = value.get<bool>();
    }
}
// The caller names N, which must match the component count of V, because the loop writes
// narrowed[0] to narrowed[N - 1]. Elements past N are not looked at: [1, 2, 3] read with N = 2
// gives (1, 2).
template <int N, class V> void readArray(const Json& object, const char* key, V& out) {
    const Json& value = mwCommon::jsonMember(object, key);
    if (!value.is_array()) {
        return;
    }
    // All elements or none: a field is never left half read.
    V narrowed = out;
    for (int i = 0; i < N; ++i) {
        narrowed[i] =
            static_cast<float>(mwCommon::jsonNumber(mwCommon::jsonElement(value, static_cast<size_t>(i))));
        // Returning here discards only the local copy, so [0.5, 1e39] leaves both components of
        // out as they were.
        if (!std::isfinite(narrowed[i])) {
            return;
        }
    }
    out = narrowed;
}

} // namespace

Json PipelineParametersConfig::PipelineParameters::to_json() const {
    const mwRenderer::ASSAOParameters& ao = ssaoParameters;
    // The dots are part of the key text, not a path: the object is flat, and loadFromJsonString
    // looks up the same strings. A key renamed on one side only would be skipped on loading
    // without an error. The flag and the counts go in without number, so that they keep their
    // boolean and integer kinds; the reader accepts nothing but a boolean for the flag.
    return Json::object({
        {"ssaoParameters.effectRad", number(ao.effectRad)},
        {"ssaoParameters.shadowMultiplier", number(ao.shadowMultiplier)},
        {"ssaoParameters.shadowPower", number(ao.shadowPower)},
        {"ssaoParameters.shadowClamp", number(ao.shadowClamp)},
        {"ssaoParameters.fadeOutTo", number(ao.fadeOutTo)},
        {"ssaoParameters.fadeOutFrom", number(ao.fadeOutFrom)},
        {"ssaoParameters.horizonAngleThreshold", number(ao.horizonAngleThreshold)},
        {"ssaoParameters.sharpness", number(ao.sharpness)},
        {"ssaoParameters.detailAOShadowStrength", number(ao.detailAOShadowStrength)},
        {"bloomBlendRatio", number(bloomBlendRatio)},
        {"bloomLuminanceGate", array(bloomLuminanceGate)},
        {"lightRayPosDir", array(lightRayPosDir)},
        {"lightRayIsDirection", lightRayIsDirection},
        {"lightRaySampleCount", lightRaySampleCount},
        {"lightRaySampleDensity", number(lightRaySampleDensity)},
        {"lightRaysSampleWeight", number(lightRaysSampleWeight)},
        {"lightRaysDistanceDecay", number(lightRaysDistanceDecay)},
        {"lightRaysExposure", number(lightRaysExposure)},
        {"dofFarRange", array(dofFarRange)},
        {"dofNearRange", array(dofNearRange)},
        {"dofMaxFarCoC", number(dofMaxFarCoC)},
        {"dofMaxNearCoC", number(dofMaxNearCoC)},
        {"dofBokehCorners", dofBokehCorners},
        {"tonemapAutoExposureRatio", number(tonemapAutoExposureRatio)},
        {"tonemapLuminanceKey", number(tonemapLuminanceKey)},
        {"tonemapWhiteScale", number(tonemapWhiteScale)},
        {"tonemapShoulderStrength", number(tonemapShoulderStrength)},
        {"tonemapLinearStrength", number(tonemapLinearStrength)},
        {"tonemapLinearAngle", number(tonemapLinearAngle)},
        {"tonemapToeStrength", number(tonemapToeStrength)},
        {"tonemapToeNumerator", number(tonemapToeNumerator)},
        {"tonemapToeDenominator", number(tonemapToeDenominator)},
        {"cmaaLumaWeights", array(cmaaLumaWeights)},
        {"cmaaColorThreshold", number(cmaaColorThreshold)},
        {"cmaaNonDominantEdgeRemoval", number(cmaaNonDominantEdgeRemoval)},
        {"vignetteIntensity", number(vignetteIntensity)},
    });
}

PipelineParametersConfig::PipelineParameters PipelineParametersConfig::getPipelineParameters() const {
    using namespace mwRenderer;
    // Starts from the struct's defaults, and each block below overwrites only the fields of a
    // routine the pipeline has. Without a depth-of-field routine, for example, the result holds
    // the default depth-of-field values, and save writes those. With no pipeline at all,
    // everything is default.
    PipelineParameters p;
    if (pipeline_ == nullptr) {
        return p;
    }
    if (auto* ao = pipeline_->getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()) {
        p.ssaoParameters = ao->parameters;
    }
    if (auto* bloom = pipeline_->getRoutine<BloomRoutine>()) {
        p.bloomBlendRatio = bloom->blendRatio;
        p.bloomLuminanceGate = bloom->luminanceGate;
    }
    if (auto* rays = pipeline_->getRoutine<ScreenSpaceLightRaysRoutine>()) {
        rays->getLightInfo(p.lightRayPosDir, p.lightRayIsDirection);
        // The struct keeps counts signed while the routine's setter takes unsigned ones;
        // setAllParameters clamps before it casts back.
        p.lightRaySampleCount = static_cast<std::int32_t>(rays->getSampleCount());
        p.lightRaySampleDensity = rays->getSampleDensity();
        p.lightRaysSampleWeight = rays->getSampleWeight();
        p.lightRaysDistanceDecay = rays->getDistanceDecay();
        p.lightRaysExposure = rays->getExposure();
    }
    if (auto* dof = pipeline_->getRoutine<DepthOfFieldRoutine>()) {
        p.dofFarRange = dof->getFarRange();
        p.dofNearRange = dof->getNearRange();
        p.dofMaxFarCoC = dof->getMaxFarCoC();
        p.dofMaxNearCoC = dof->getMaxNearCoC();
        p.dofBokehCorners = static_cast<std::int32_t>(dof->getBokehCorners());
    }
    if (auto* tonemap = pipeline_->getRoutine<TonemapRoutine>()) {
        p.tonemapAutoExposureRatio = tonemap->autoExposureRatio;
        p.tonemapLuminanceKey = tonemap->luminanceKey;
        p.tonemapWhiteScale = tonemap->whiteScale;
        p.tonemapShoulderStrength = tonemap->shoulderStrength;
        p.tonemapLinearStrength = tonemap->linearStrength;
        p.tonemapLinearAngle = tonemap->linearAngle;
        p.tonemapToeStrength = tonemap->toeStrength;
        p.tonemapToeNumerator = tonemap->toeNumerator;
        p.tonemapToeDenominator = tonemap->toeDenominator;
    }
    if (auto* vignette = pipeline_->getRoutine<VignetteRoutine>()) {
        p.vignetteIntensity = vignette->getIntensity();
    }
    if (auto* aa = pipeline_->getRoutine<ConservativeMorphologicalAARoutine>()) {
        aa->getParams(p.cmaaLumaWeights, p.cmaaColorThreshold, p.cmaaNonDominantEdgeRemoval);
    }
    return p;
}

void PipelineParametersConfig::setAllParameters(const PipelineParameters& p) {
    using namespace mwRenderer;
    // Mirrors getPipelineParameters block by block, so a field added to one belongs in the other
    // too. p can come straight from a caller and not through the JSON reader, which is why the
    // counts are clamped here again.
    if (pipeline_ == nullptr) {
        return;
    }
    if (auto* ao = pipeline_->getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()) {
        ao->parameters = p.ssaoParameters;
    }
    if (auto* bloom = pipeline_->getRoutine<BloomRoutine>()) {
        bloom->blendRatio = p.bloomBlendRatio;
        bloom->setLuminanceGate(p.bloomLuminanceGate);
    }
    if (auto* rays = pipeline_->getRoutine<ScreenSpaceLightRaysRoutine>()) {
        rays->setLightInfo(p.lightRayPosDir, p.lightRayIsDirection);
        // Clamped here as signed values: a negative count must not turn into a large unsigned one.
        rays->setSampleCount(
            static_cast<unsigned int>(PostParameterRanges::lightRaySampleCount.clamp(p.lightRaySampleCount)));
        rays->setSampleDensity(p.lightRaySampleDensity);
        rays->setSampleWeight(p.lightRaysSampleWeight);
        rays->setDistanceDecay(p.lightRaysDistanceDecay);
        rays->setExposure(p.lightRaysExposure);
    }
    if (auto* dof = pipeline_->getRoutine<DepthOfFieldRoutine>()) {
        // The ranges and maxima are merely stored and take effect when the routine's update next
        // writes its parameter blocks. setBokehCorners also recomputes all sample offsets, even
        // when the count has not changed.
        dof->setFarRange(p.dofFarRange);
        dof->setNearRange(p.dofNearRange);
        dof->setMaxFarCoC(p.dofMaxFarCoC);
        dof->setMaxNearCoC(p.dofMaxNearCoC);
        dof->setBokehCorners(
            static_cast<unsigned int>(PostParameterRanges::dofBokehCorners.clamp(p.dofBokehCorners)));
    }
    if (auto* tonemap = pipeline_->getRoutine<TonemapRoutine>()) {
        // These are plain fields without setters, so the routine receives exactly the values in p.
        tonemap->autoExposureRatio = p.tonemapAutoExposureRatio;
        tonemap->luminanceKey = p.tonemapLuminanceKey;
        tonemap->whiteScale = p.tonemapWhiteScale;
        tonemap->shoulderStrength = p.tonemapShoulderStrength;
        tonemap->linearStrength = p.tonemapLinearStrength;
        tonemap->linearAngle = p.tonemapLinearAngle;
        tonemap->toeStrength = p.tonemapToeStrength;
        tonemap->toeNumerator = p.tonemapToeNumerator;
        tonemap->toeDenominator = p.tonemapToeDenominator;
    }
    if (auto* vignette = pipeline_->getRoutine<VignetteRoutine>()) {
        vignette->setIntensity(p.vignetteIntensity);
    }
    if (auto* aa = pipeline_->getRoutine<ConservativeMorphologicalAARoutine>()) {
        aa->setParams(p.cmaaLumaWeights, p.cmaaColorThreshold, p.cmaaNonDominantEdgeRemoval);
    }
}

bool PipelineParametersConfig::loadFromJsonString(const char* text, PipelineParameters& p) const {
    // A null text is replaced by an empty one, because a string cannot be built from a null
    // pointer.
    const Json parsed = mwCommon::parseJson(text != nullptr ? text : "");
    // Text that does not parse is the one failure, and p is still untouched at this point. Once
    // past this test the result is true, even if none of the keys below is present.
    if (parsed.is_discarded()) {
        return false;
    }
    mwRenderer::ASSAOParameters& ao = p.ssaoParameters;
    // From here on each field stands alone: a text of {"vignetteIntensity": 0.3} changes that one
    // field and keeps the rest of p, and a value of the wrong kind does not stop the fields after
    // it.
    read(parsed, "ssaoParameters.effectRad", ao.effectRad);
    read(parsed, "ssaoParameters.shadowMultiplier", ao.shadowMultiplier);
    read(parsed, "ssaoParameters.shadowPower", ao.shadowPower);
    read(parsed, "ssaoParameters.shadowClamp", ao.shadowClamp);
    read(parsed, "ssaoParameters.fadeOutTo", ao.fadeOutTo);
    read(parsed, "ssaoParameters.fadeOutFrom", ao.fadeOutFrom);
    read(parsed, "ssaoParameters.horizonAngleThreshold", ao.horizonAngleThreshold);
    read(parsed, "ssaoParameters.sharpness", ao.sharpness);
    read(parsed, "ssaoParameters.detailAOShadowStrength", ao.detailAOShadowStrength);
    read(parsed, "bloomBlendRatio", p.bloomBlendRatio);
    readArray<2>(parsed, "bloomLuminanceGate", p.bloomLuminanceGate);
    readArray<3>(parsed, "lightRayPosDir", p.lightRayPosDir);
    read(parsed, "lightRayIsDirection", p.lightRayIsDirection);
    // Uses the same range as setAllParameters, so p already holds the count that the routine will
    // be given.
    readCount(parsed, "lightRaySampleCount", mwRenderer::PostParameterRanges::lightRaySampleCount,
              p.lightRaySampleCount);
    read(parsed, "lightRaySampleDensity", p.lightRaySampleDensity);
    read(parsed, "lightRaysSampleWeight", p.lightRaysSampleWeight);
    read(parsed, "lightRaysDistanceDecay", p.lightRaysDistanceDecay);
    read(parsed, "lightRaysExposure", p.lightRaysExposure);
    readArray<2>(parsed, "dofFarRange", p.dofFarRange);
    readArray<2>(parsed, "dofNearRange", p.dofNearRange);
    read(parsed, "dofMaxFarCoC", p.dofMaxFarCoC);
    read(parsed, "dofMaxNearCoC", p.dofMaxNearCoC);
    readCount(parsed, "dofBokehCorners", mwRenderer::PostParameterRanges::dofBokehCorners, p.dofBokehCorners);
    read(parsed, "tonemapAutoExposureRatio", p.tonemapAutoExposureRatio);
    read(parsed, "tonemapLuminanceKey", p.tonemapLuminanceKey);
    read(parsed, "tonemapWhiteScale", p.tonemapWhiteScale);
    read(parsed, "tonemapShoulderStrength", p.tonemapShoulderStrength);
    read(parsed, "tonemapLinearStrength", p.tonemapLinearStrength);
    read(parsed, "tonemapLinearAngle", p.tonemapLinearAngle);
    read(parsed, "tonemapToeStrength", p.tonemapToeStrength);
    read(parsed, "tonemapToeNumerator", p.tonemapToeNumerator);
    read(parsed, "tonemapToeDenominator", p.tonemapToeDenominator);
    readArray<3>(parsed, "cmaaLumaWeights", p.cmaaLumaWeights);
    read(parsed, "cmaaColorThreshold", p.cmaaColorThreshold);
    read(parsed, "cmaaNonDominantEdgeRemoval", p.cmaaNonDominantEdgeRemoval);
    read(parsed, "vignetteIntensity", p.vignetteIntensity);
    return true;
}

bool PipelineParametersConfig::loadFromJsonFile(const char* path, PipelineParameters& p) const {
    // Binary mode passes the bytes on as stored, without line-end translation. A file that cannot
    // be opened gives false with p unchanged and no log entry, so a caller cannot tell it from a
    // file that does not parse.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return false;
    }
    return loadFromJsonString(text.str().c_str(), p);
}

bool PipelineParametersConfig::saveToJsonFile(const char* path, const PipelineParameters& p) const {
    // The JSON text is complete before the write begins, so building it cannot leave a
    // half-written file behind.
    if (mwCommon::writeFileReplacing(path, mwCommon::dumpJson(p.to_json()))) {
        return true;
    }
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                        "Could not write the pipeline parameters to %s: %s", path,
                                        std::strerror(errno));
    return false;
}

void PipelineParametersConfig::load(const std::string& prefix) {
    // Fetching the live values first matters: starting from a default-constructed set would reset
    // every setting the file does not mention. When reading fails, the routines are not touched.
    PipelineParameters parameters = getPipelineParameters();
    // prefix is joined as plain text, so a directory needs its own closing separator, as in
    // "config/". loaded_ records only that the file was read and parsed; it becomes true even when
    // there is no pipeline to apply the values to. A later failed load sets it back to false.
    loaded_ = loadFromJsonFile((prefix + s_saveFile).c_str(), parameters);
    if (loaded_) {
        setAllParameters(parameters);
    }
}

bool PipelineParametersConfig::save(const std::string& prefix) const {
    // Writes what the routines hold at this moment, including changes made since the last load,
    // and leaves loaded_ alone. The name is built as in load, so the same prefix finds the file
    // again.
    return saveToJsonFile((prefix + s_saveFile).c_str(), getPipelineParameters());
}

} // namespace mw
