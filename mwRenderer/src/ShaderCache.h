#pragma once

// Compiled shaders kept on disk between runs. For the effects read by an EffectsParser, the cache
// compiles every stage whose effect description or source (with everything it includes) changed since the
// last pass, or whose cache files are missing or damaged, and stores per stage a SPIR-V file and a shader
// reflection file. A hash file records the XXH64 hashes of the effect descriptions and source files.
//
// Files, all directly in the cache directory:
//   hashfile                       "key hash " pairs on one line (effect names and source paths)
//   <effect>&<file with '/'->'%'>  the stage's SPIR-V words (little-endian)
//   ... + ".reflection"            the stage's shader reflection cache file

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mwRenderer/src/EffectsParser.h"
#include "mwRenderer/src/ShaderReflectionWrapper.h"

namespace mwRenderer {

// The cache directory of the engine build; it must exist before a pass.
#ifdef MW_SHADER_CACHE_DIR
inline constexpr char c_defaultShaderCacheDirectory[] = MW_SHADER_CACHE_DIR;
#else
inline constexpr char c_defaultShaderCacheDirectory[] = "ShaderCache/";
#endif

class ShaderCache {
public:
    using EffectsMap = std::unordered_map<std::string, std::vector<EffectsParser::Effect>>;

    // A cache in c_defaultShaderCacheDirectory.
    ShaderCache();
    // A cache in the given directory (a missing trailing '/' is added). The extra include directories are
    // searched after the parser's include folders, both when compiling and when following includes.
    explicit ShaderCache(std::string cacheDirectory, std::vector<std::string> extraIncludeDirectories = {});

    // The whole check-and-compile pass over the parser's effects, then the hash file is written. False
    // when an effect or stage could not be compiled (each failure is logged; its cache files are removed
    // so that the next pass tries again) or the hash file could not be written.
    bool compileUncachedShaders(const EffectsParser& parser);

    // The stage's SPIR-V file whole. False, with `out` unchanged, when the file cannot be read or does not
    // hold a SPIR-V module.
    bool getShaderCode(const EffectsParser::Effect& effect, const EffectsParser::Shader& shader,
                       std::vector<uint8_t>& out) const;
    // Reads the stage's reflection file; false when it cannot be read or is incomplete.
    bool getShaderReflection(const EffectsParser::Effect& effect, const EffectsParser::Shader& shader,
                             ShaderReflection& reflection) const;

    // Fills currentHashes and uncachedShaders for the effects.
    void collectUncachedShaders(const EffectsMap& effects);
    // False when the hash file cannot be opened; otherwise its pairs replace storedHashes.
    bool readHashFile();
    // Replaces the hash file with currentHashes. False (and no hash file) when it cannot be written.
    bool writeHashFile();
    // storedHashes has the name with exactly this hash.
    bool isCached(const std::string& name, uint64_t hash) const;
    // The file and everything it includes, transitively, are unchanged since the hash file was written.
    bool isFileCached(const std::string& path);
    // Records the hashes of the file and of everything it includes, transitively.
    void collectHashesRecursively(const std::string& path);

    const std::string& getCacheDirectory() const { return cacheDirectory; }
    std::string getSpirvFilePath(const std::string& effectName, const EffectsParser::Shader& shader) const;
    std::string getReflectionFilePath(const std::string& effectName,
                                      const EffectsParser::Shader& shader) const;
    std::string getHashFilePath() const { return cacheDirectory + "hashfile"; }

    // Per effect name, the stages the last collect step found to need compiling, in the order found.
    const std::map<std::string, std::vector<const EffectsParser::Shader*>>& getUncachedShaders() const {
        return uncachedShaders;
    }

private:
    struct SourceFile {
        uint64_t hash = 0;
        std::vector<std::string> includeNames;
        bool malformedInclude = false;
    };

    const SourceFile& sourceFile(const std::string& path);
    // The files a file includes, found the way the compiler finds them. A stage's own source looks in the
    // include folders only; an included file first looks next to itself.
    std::vector<std::string> resolveIncludes(const std::string& path, bool isStageSource);
    // The file and everything it includes, each once, in visiting order.
    std::vector<std::string> includeClosure(const std::string& path);
    bool isUnchanged(const std::string& path);
    bool areOutputsValid(const std::string& effectName, const EffectsParser::Shader& shader) const;
    bool compileStage(const std::string& effectName, const EffectsParser::Shader& shader);
    void discardStage(const std::string& effectName, const EffectsParser::Shader& shader);
    bool isUsableKey(const std::string& key);

    std::string cacheDirectory;
    std::vector<std::string> extraIncludeDirectories;
    std::vector<std::string> includeDirectories; // of the current pass: the parser's, then the extra ones

    std::unordered_map<std::string, uint64_t> storedHashes;
    std::unordered_map<std::string, uint64_t> currentHashes;
    std::map<std::string, std::vector<const EffectsParser::Shader*>> uncachedShaders;
    std::unordered_map<std::string, bool> fileStates;

    std::unordered_map<std::string, SourceFile> sourceFiles;
    std::set<std::string> warnedKeys;
    bool collectFailed = false;
};

} // namespace mwRenderer
