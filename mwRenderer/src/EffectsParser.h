#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/GfxTypes.h"

namespace mwRenderer {

// Reads effect description files (JSON) into plain records: per file the effects it names, each with
// its shader stages, render type and dynamic buffer bindings. Include lists are followed; every file is
// read at most once per parser. Results of several parse() calls accumulate.
class EffectsParser {
public:
    // Stage value of a stage key that names no shader stage; such entries are kept.
    static constexpr uint32_t c_unknownStage = 128;

    struct Shader {
        mwGfx::MwShaderStageFlags stage = static_cast<mwGfx::MwShaderStageFlags>(c_unknownStage);
        // The base folder followed by `file`: where the source is read from.
        std::string path;
        // As written in the description.
        std::string file;
        // "NAME" or "NAME=value", in the order written.
        std::vector<std::string> defines;
    };

    struct Effect {
        std::string name;
        // In ascending order of the stage keys.
        std::vector<Shader> shaders;
        std::string renderType;
        // Set index -> binding indices. A missing set or binding is stored as all ones.
        std::unordered_map<uint64_t, std::unordered_set<uint64_t>> dynamicBuffers;
        // Effect flags: 1 receives direct lighting, 2 receives shadows.
        uint32_t flags = 0;
    };

    EffectsParser() = default;

    // Parses the file and everything it includes. Include names are relative to this file's folder.
    // False when the file itself cannot be read or is not a JSON object.
    bool parse(const std::string& path);

    // Per file name (the top file's name or the include string), its effects in key order.
    const std::unordered_map<std::string, std::vector<Effect>>& getEffects() const { return effects; }
    // The folder of every effect file visited and of every shader source.
    const std::set<std::string>& getIncludeDirs() const { return includeDirs; }

private:
    bool parseRecursively(const std::string& fileName);

    std::string baseFolder;
    std::unordered_map<std::string, std::vector<Effect>> effects;
    std::set<std::string> parsedFiles;
    std::set<std::string> includeDirs;
};

} // namespace mwRenderer
