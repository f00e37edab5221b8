/*
 * Walks effect description files and collects their effects, stages, defines and dynamic buffers
 * in plain records. parse() fixes the base folder and parseRecursively() does the rest, calling
 * itself for each include and adding to the parser's maps and sets. Below the top level, values of
 * the wrong JSON type turn into defaults through the small helpers, so only a file that cannot be
 * parsed or whose root is not an object gives an error.
 */
#include "mwRenderer/src/EffectsParser.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/Log.h"
#include "foundation/StringUtils.h"

namespace mwRenderer {

namespace {

using Json = nlohmann::json;

// These two bits have the same values as Effect::EffectFlags in Effect.h and must stay in step
// with them.
constexpr uint32_t c_receivesDirectLighting = 1;
constexpr uint32_t c_receivesShadows = 2;

struct StageKey {
    std::string_view key;
    uint32_t stage;
};

constexpr StageKey c_stageKeys[] = {
    {"vertexShader", mwGfx::MW_SHADER_STAGE_VERTEX},
    {"tessellationControl", mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL},
    {"tessellationEvaluation", mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION},
    {"geometryShader", mwGfx::MW_SHADER_STAGE_GEOMETRY},
    {"fragmentShader", mwGfx::MW_SHADER_STAGE_FRAGMENT},
    {"computeShader", mwGfx::MW_SHADER_STAGE_COMPUTE},
};

mwGfx::MwShaderStageFlags stageForKey(const std::string& key) {
    for (const StageKey& entry : c_stageKeys) {
        if (entry.key == key) {
            return static_cast<mwGfx::MwShaderStageFlags>(entry.stage);
        }
    }
    return static_cast<mwGfx::MwShaderStageFlags>(EffectsParser::c_unknownStage);
}

// Values of an unexpected JSON type read as the type's default: "", 0, an empty array or object.
const Json& emptyObject() {
    static const Json value = Json::object();
    return value;
}

const Json& emptyArray() {
    static const Json value = Json::array();
    return value;
}

// Returns a shared null value when the key is absent or the parent is not an object, so lookups
// can be chained without checks. Otherwise the reference points into the parent and lasts no
// longer than it does.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) {
        return null;
    }
    auto it = object.find(key);
    return it != object.end() ? *it : null;
}

const Json& asObject(const Json& value) {
    return value.is_object() ? value : emptyObject();
}

const Json& asArray(const Json& value) {
    return value.is_array() ? value : emptyArray();
}

std::string asString(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Integers as written; other numbers truncated toward zero (0 when out of range); anything else 0.
int64_t asInteger(const Json& value) {
    // Tested first because is_number_integer() is also true for unsigned values.
    if (value.is_number_unsigned()) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bounds lie just inside the int64_t range of about 9.22e18, since casting a double
        // outside it is undefined. 2.9 becomes 2 and -2.9 becomes -2.
        if (std::isfinite(number) && number > -9.2e18 && number < 9.2e18) {
            return static_cast<int64_t>(number);
        }
    }
    return 0;
}

// A missing (or null) index counts as -1, which is stored as all ones.
uint64_t indexOrAllOnes(const Json& object, const char* key) {
    const Json& value = member(object, key);
    return value.is_null() ? ~uint64_t(0) : static_cast<uint64_t>(asInteger(value));
}

// Matches the whole string, so a define written as "RECEIVES_SHADOWS=1" sets no flag. Shadows
// imply direct lighting and give 1 | 2 = 3.
uint32_t flagsForDefine(const std::string& define) {
    if (define == "RECEIVES_DIRECT_LIGHTING" || define == "RECEIVES_DIRECT_LIGHTING_DIRECTIONAL_ONLY") {
        return c_receivesDirectLighting;
    }
    if (define == "RECEIVES_SHADOWS") {
        return c_receivesDirectLighting | c_receivesShadows;
    }
    return 0;
}

// The whole file, or empty text when it cannot be read.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Empty text is not valid JSON, so an unreadable file ends up in the same error path as a
        // malformed one.
        return std::string();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool EffectsParser::parse(const std::string& path) {
    // Set once per call: nested includes are also resolved against the top file's folder, not that
    // of the file naming them.
    baseFolder = mwCommon::getFolder(path);
    return parseRecursively(mwCommon::getFileName(path));
}

bool EffectsParser::parseRecursively(const std::string& fileName) {
    const std::string path = baseFolder + fileName;
    includeDirs.insert(mwCommon::getFolder(path));
    // Already read counts as success. A file that failed is not in the set and is tried again when
    // it is next named.
    if (parsedFiles.count(path) != 0) {
        return true;
    }

    Json root;
    std::string error;
    try {
        root = Json::parse(readFile(path));
    } catch (const Json::exception& e) {
        error = e.what();
    }
    if (error.empty() && !root.is_object()) {
        error = "the top-level value is not an object";
    }
    if (!error.empty()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Could not parse effects json %s, %s", fileName.c_str(),
                                            error.c_str());
        return false;
    }

    // Recorded before the includes are followed, so files that include each other do not recurse
    // for ever.
    parsedFiles.insert(path);
    // Creates the entry even if the file names no effects, so getEffects() lists every file that
    // was parsed.
    effects[fileName];

    // Members come in ascending byte order of their keys.
    for (const auto& [key, value] : root.items()) {
        // An array is an include list whatever its key, and an object is an effect. Other values
        // are skipped.
        if (value.is_array()) {
            for (const Json& include : value) {
                // The result is dropped: a failed include is logged by its own call and does not
                // make this file fail.
                parseRecursively(asString(include));
            }
        } else if (value.is_object()) {
            // Looked up again: the includes above may have added entries to the map.
            std::vector<Effect>& fileEffects = effects[fileName];
            Effect& effect = fileEffects.emplace_back();
            effect.name = key;

            for (const auto& [effectKey, effectValue] : value.items()) {
                if (effectKey == "renderType") {
                    effect.renderType = asString(effectValue);
                } else if (effectKey == "dynamicBuffers") {
                    for (const Json& entry : asArray(effectValue)) {
                        const Json& binding = asObject(entry);
                        // Repeated pairs collapse in the set. {"set": 1} without a binding stores
                        // all ones under set 1.
                        effect.dynamicBuffers[indexOrAllOnes(binding, "set")].insert(
                            indexOrAllOnes(binding, "binding"));
                    }
                } else {
                    // Every remaining key is taken as a stage, even an unknown one, which is kept
                    // with c_unknownStage.
                    const Json& stage = asObject(effectValue);
                    Shader& shader = effect.shaders.emplace_back();
                    shader.stage = stageForKey(effectKey);
                    shader.file = asString(member(stage, "file"));
                    shader.path = baseFolder + shader.file;
                    includeDirs.insert(mwCommon::getFolder(shader.path));
                    for (const Json& define : asArray(member(stage, "defines"))) {
                        shader.defines.push_back(asString(define));
                        // Flags gather over all stages, so one define in one shader is enough to
                        // mark the whole effect.
                        effect.flags |= flagsForDefine(shader.defines.back());
                    }
                }
            }
        }
    }
    return true;
}

} // namespace mwRenderer
