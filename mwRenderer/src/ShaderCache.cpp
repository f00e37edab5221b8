/*
 * Finds the shader stages whose description, sources or cache files no longer match the last pass,
 * compiles them, and reads the results back. A pass runs in a fixed order: reset the state, read
 * the old hashes into storedHashes, walk the effects while new hashes gather in currentHashes,
 * compile, then write the new hashes. Keeping the two tables apart means each comparison sets old
 * against new. Stages waiting in uncachedShaders are pointers into the effects map given to
 * collectUncachedShaders, so that map must outlive their use. getShaderCode and
 * getShaderReflection need no pass, only the files on disk.
 */
#include "mwRenderer/src/ShaderCache.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <xxhash.h>

#include "foundation/Log.h"
#include "gfx/shadertools/GlslTools.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"

namespace mwRenderer {

namespace {

// Compared after little-endian assembly, so a valid file starts with the bytes 03 02 23 07.
constexpr uint32_t c_spirvMagic = 0x07230203u;
// Instructions start right after these words; a module of exactly five words has none and is still
// accepted.
constexpr size_t c_spirvHeaderWords = 5;

mwCommon::Logger& logger() {
    return mwCommon::Logger::getInstance();
}

// Binary mode keeps the bytes as they are on disk, which the hashes and the SPIR-V size check
// depend on. When the file cannot be opened, contents is left alone; an empty file succeeds with
// empty contents.
bool readWholeFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The folder of a path with its trailing separator; empty when the path has none.
std::string folderOf(const std::string& path) {
    // "lib/math/noise.glsl" gives "lib/math/", so an include name can be appended directly.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Opening for reading is the test, so a file that exists but may not be read counts as absent.
bool canOpen(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

// The cast matters: isspace is undefined for negative values, which plain char can hold for
// non-ASCII bytes.
bool hasWhiteSpace(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The stage must be exactly one flag; a mask that combines two of them matches no case and is
// refused.
bool isSingleStage(uint32_t stage) {
    switch (stage) {
    case mwGfx::MW_SHADER_STAGE_VERTEX:
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL:
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION:
    case mwGfx::MW_SHADER_STAGE_GEOMETRY:
    case mwGfx::MW_SHADER_STAGE_FRAGMENT:
    case mwGfx::MW_SHADER_STAGE_COMPUTE:
        return true;
    default:
        return false;
    }
}

// Effect names become part of file names in the cache directory.
bool isValidEffectName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// A SPIR-V module: the header, then instructions whose word counts end exactly at the end of the words.
bool isSpirvModule(const uint8_t* bytes, size_t size) {
    // Checked before any word is read: at least 20 bytes must be there, in whole words, so that
    // word(0) and the loop stay inside the buffer.
    if (size % 4 != 0 || size / 4 < c_spirvHeaderWords) {
        return false;
    }
    // Built byte by byte, so the buffer needs no alignment and the result does not depend on the
    // host's byte order.
    auto word = [bytes](size_t index) {
        const uint8_t* p = bytes + index * 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    if (word(0) != c_spirvMagic) {
        return false;
    }
    const size_t wordCount = size / 4;
    size_t position = c_spirvHeaderWords;
    while (position < wordCount) {
        // The upper half of an instruction's first word is its length, that word included:
        // 0x00020011 is an instruction of two words.
        const uint32_t instructionWords = word(position) >> 16;
        // A length of 0 would keep the loop on the spot for ever, and a length beyond the
        // remaining words would step past the end.
        if (instructionWords == 0 || instructionWords > wordCount - position) {
            return false;
        }
        position += instructionWords;
    }
    return true;
}

// Leaves either the whole file or none once it was opened. When opening fails nothing is removed,
// so an older file may still be there.
bool writeFile(const std::string& path, const void* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // The close result counts too, because buffered data may only reach the disk here and fail
    // then.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace

ShaderCache::ShaderCache() : ShaderCache(c_defaultShaderCacheDirectory) {}

ShaderCache::ShaderCache(std::string directory, std::vector<std::string> extraIncludeDirs)
    : cacheDirectory(std::move(directory)), extraIncludeDirectories(std::move(extraIncludeDirs)) {
    // File names are appended to the directory as they are, so it must end in a separator. An
    // empty directory stays empty and gives paths relative to the working directory.
    if (!cacheDirectory.empty() && cacheDirectory.back() != '/') {
        cacheDirectory += '/';
    }
    // Until a pass puts the parser's folders in front, includes are looked up in the extra
    // directories alone.
    includeDirectories = extraIncludeDirectories;
}

// In directory "ShaderCache/", effect "Sky" with file "post/blur.frag" gives
// "ShaderCache/Sky&post%blur.frag". Replacing the slashes keeps the file directly in the cache
// directory.
std::string ShaderCache::getSpirvFilePath(const std::string& effectName,
                                          const EffectsParser::Shader& shader) const {
    std::string file = shader.file;
    std::replace(file.begin(), file.end(), '/', '%');
    return cacheDirectory + effectName + "&" + file;
}

std::string ShaderCache::getReflectionFilePath(const std::string& effectName,
                                               const EffectsParser::Shader& shader) const {
    return getSpirvFilePath(effectName, shader) + ".reflection";
}

// ---- hash file ----

bool ShaderCache::readHashFile() {
    // The old pairs are cleared only after a successful read, so a failed one leaves storedHashes
    // as it was.
    std::string text;
    if (!readWholeFile(getHashFilePath(), text)) {
        return false;
    }
    storedHashes.clear();
    std::istringstream in(text);
    std::string key;
    uint64_t hash = 0;
    // Reading ends at the first pair that does not parse; the pairs before it are kept, and what
    // follows counts as changed.
    while (in >> key >> hash) {
        storedHashes[key] = hash;
    }
    return true;
}

bool ShaderCache::writeHashFile() {
    // Sorted, so that an unchanged pass writes an identical file.
    std::vector<std::pair<std::string, uint64_t>> pairs;
    // A key with white space would be read back as several tokens and break the pairs after it, so
    // it is left out.
    for (const auto& entry : currentHashes) {
        if (isUsableKey(entry.first)) {
            pairs.push_back(entry);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const auto& [key, hash] : pairs) {
        text += key;
        text += ' ';
        text += std::to_string(hash);
        text += ' ';
    }
    const std::string path = getHashFilePath();
    if (!writeFile(path, text.data(), text.size())) {
        // If the file could not be opened for writing, the old one may still exist. Removing it
        // makes the next pass compile everything instead of comparing with outdated hashes.
        std::remove(path.c_str());
        logger().Log(mwCommon::Logger::Error, 2048, "Could not write the shader cache hash file %s",
                     path.c_str());
        return false;
    }
    return true;
}

// A name without a stored hash counts as changed, which is how new effects and new source files
// get compiled.
bool ShaderCache::isCached(const std::string& name, uint64_t hash) const {
    const auto it = storedHashes.find(name);
    return it != storedHashes.end() && it->second == hash;
}

// Keys are separated by white space in the hash file, so a key holding white space cannot be stored: what
// it names is compiled on every pass.
bool ShaderCache::isUsableKey(const std::string& key) {
    if (!key.empty() && !hasWhiteSpace(key)) {
        return true;
    }
    // insert reports true only for a new key, so a key is warned about once in the life of the
    // cache object, not once per pass.
    if (warnedKeys.insert(key).second) {
        logger().Log(mwCommon::Logger::Warning, 2048,
                     "Shader cache key '%s' is empty or contains white space; it is compiled on every pass",
                     key.c_str());
    }
    return false;
}

// ---- source files and includes ----

const ShaderCache::SourceFile& ShaderCache::sourceFile(const std::string& path) {
    // A file is read and hashed once per pass however many stages include it;
    // compileUncachedShaders empties the table so that later edits are seen.
    const auto found = sourceFiles.find(path);
    if (found != sourceFiles.end()) {
        return found->second;
    }
    // unordered_map elements do not move when others are inserted, so the returned reference
    // survives later calls.
    SourceFile& file = sourceFiles[path];
    std::string text;
    if (!readWholeFile(path, text)) {
        text.clear(); // a file that cannot be read counts as empty
    }
    // A file missing in two passes hashes the same both times and counts as unchanged; once it
    // appears with content, its hash differs and its users are compiled.
    file.hash = XXH64(text.data(), text.size(), 0);
    currentHashes[path] = file.hash;

    // An include line is the directive, one blank and the name in double quotes.
    static const std::string directive = "#include";
    // A plain text search without a preprocessor: an include inside a comment or an inactive #if
    // branch is followed as well.
    size_t position = text.find(directive);
    while (position != std::string::npos) {
        // Skips the blank and the opening quote. For #include "a.glsl" at position 0, the name
        // starts at 8 + 2 = 10 and ends at the quote at 16.
        const size_t nameStart = position + directive.size() + 2;
        const size_t nameEnd = nameStart < text.size() ? text.find('"', nameStart) : std::string::npos;
        if (nameEnd == std::string::npos || nameEnd == nameStart) {
            // The scan stops here, so the list of includes may be incomplete. isUnchanged
            // therefore never accepts such a file, and the stages using it are compiled on every
            // pass.
            file.malformedInclude = true;
            break;
        }
        file.includeNames.push_back(text.substr(nameStart, nameEnd - nameStart));
        position = text.find(directive, nameEnd);
    }
    return file;
}

// Asking sourceFile for the names also records the file's hash, which collectHashesRecursively
// relies on. The result has one path per include line, in order; repeats are left for
// includeClosure to drop.
std::vector<std::string> ShaderCache::resolveIncludes(const std::string& path, bool isStageSource) {
    const std::vector<std::string> names = sourceFile(path).includeNames;
    const std::string ownFolder = folderOf(path);
    std::vector<std::string> resolved;
    resolved.reserve(names.size());
    for (const std::string& name : names) {
        std::string found;
        if (!isStageSource && canOpen(ownFolder + name)) {
            found = ownFolder + name;
        }
        // The first folder that has the file wins, so the order of includeDirectories decides
        // between files of the same name.
        for (size_t i = 0; found.empty() && i < includeDirectories.size(); ++i) {
            const std::string folder = mwGfx::mwShaderTools::getFilePath(includeDirectories[i]);
            const std::string candidate = folder.empty() ? name : folder + "/" + name;
            if (canOpen(candidate)) {
                found = candidate;
            }
        }
        // Not found anywhere: recorded next to the including file (and hashed as empty).
        resolved.push_back(found.empty() ? ownFolder + name : found);
    }
    return resolved;
}

// The vector is both result and work list: it grows while it is walked. If a includes b and c, and
// b includes c, the result is a, b, c.
std::vector<std::string> ShaderCache::includeClosure(const std::string& path) {
    std::vector<std::string> closure{path};
    std::set<std::string> visited{path};
    for (size_t i = 0; i < closure.size(); ++i) {
        // Copied: the loop below may grow `closure`.
        const std::string current = closure[i];
        // Only index 0 is the stage's own source; the visited set keeps it from being entered
        // again as an included file.
        for (const std::string& include : resolveIncludes(current, i == 0)) {
            if (visited.insert(include).second) {
                closure.push_back(include);
            }
        }
    }
    return closure;
}

bool ShaderCache::isUnchanged(const std::string& path) {
    const SourceFile& file = sourceFile(path);
    return !file.malformedInclude && isUsableKey(path) && isCached(path, file.hash);
}

bool ShaderCache::isFileCached(const std::string& path) {
    // Stages often share a source, so the answer is kept until the collect step ends.
    const auto found = fileStates.find(path);
    if (found != fileStates.end()) {
        return found->second;
    }
    // Every file of the closure is examined (and hashed), also after one was found changed. Include
    // cycles end because each file is visited once.
    bool result = true;
    for (const std::string& file : includeClosure(path)) {
        // isUnchanged stands on the left so that && cannot skip it once result is false.
        result = isUnchanged(file) && result;
    }
    fileStates[path] = result;
    return result;
}

// The list itself is not needed: walking the closure passes each file through sourceFile, which
// fills currentHashes.
void ShaderCache::collectHashesRecursively(const std::string& path) {
    includeClosure(path);
}

// ---- collecting ----

namespace {

// Covers path, stage and defines in their order, so reordering them counts as a change too. The
// contents of the sources are not part of it; they are tracked under their own paths.
uint64_t getEffectHash(const EffectsParser::Effect& effect) {
    std::string text;
    for (const EffectsParser::Shader& shader : effect.shaders) {
        text += shader.path;
        text += std::to_string(static_cast<uint32_t>(shader.stage));
        for (const std::string& define : shader.defines) {
            text += define;
        }
    }
    return XXH64(text.data(), text.size(), 0);
}

} // namespace

// Both files are read back in full, so a missing or damaged one is found before anything loads it.
// The stage comparison also rejects a reflection file that describes another stage.
bool ShaderCache::areOutputsValid(const std::string& effectName, const EffectsParser::Shader& shader) const {
    std::string spirv;
    if (!readWholeFile(getSpirvFilePath(effectName, shader), spirv) ||
        !isSpirvModule(reinterpret_cast<const uint8_t*>(spirv.data()), spirv.size())) {
        return false;
    }
    ShaderReflection reflection;
    return reflection.deserialize(getReflectionFilePath(effectName, shader)) &&
           reflection.getShaderStage() == shader.stage;
}

void ShaderCache::collectUncachedShaders(const EffectsMap& effects) {
    const bool haveHashFile = readHashFile();

    // File names in sorted order, so that passes log and compile in a stable order.
    std::vector<const std::string*> fileNames;
    for (const auto& entry : effects) {
        fileNames.push_back(&entry.first);
    }
    std::sort(fileNames.begin(), fileNames.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });

    for (const std::string* fileName : fileNames) {
        for (const EffectsParser::Effect& effect : effects.at(*fileName)) {
            if (!isValidEffectName(effect.name)) {
                logger().Log(mwCommon::Logger::Error, 2048,
                             "Effect name '%s' in %s must not contain '/', '\\' or \"..\"; effect skipped",
                             effect.name.c_str(), fileName->c_str());
                collectFailed = true;
                continue;
            }
            const uint64_t hash = getEffectHash(effect);
            currentHashes[effect.name] = hash;
            // This creates the effect's entry even when nothing turns out to need compiling; the
            // empty ones are erased at the end of the loop body.
            std::vector<const EffectsParser::Shader*>& stages = uncachedShaders[effect.name];
            // haveHashFile is tested as well because storedHashes may still hold older pairs after
            // a failed read.
            if (haveHashFile && isUsableKey(effect.name) && isCached(effect.name, hash)) {
                for (const EffectsParser::Shader& shader : effect.shaders) {
                    // Every stage's files are examined, so that all their hashes are recorded.
                    const bool sourcesUnchanged = isFileCached(shader.path);
                    // With an unchanged description only the affected stages are compiled: a
                    // changed fragment source does not bring the vertex stage along.
                    if (!sourcesUnchanged || !areOutputsValid(effect.name, shader)) {
                        stages.push_back(&shader);
                    }
                }
            } else {
                // A new or changed description compiles all stages of the effect. Their sources
                // are hashed all the same, or the next pass would find no stored hash for them.
                for (const EffectsParser::Shader& shader : effect.shaders) {
                    stages.push_back(&shader);
                    collectHashesRecursively(shader.path);
                }
            }
            if (stages.empty()) {
                uncachedShaders.erase(effect.name);
            }
        }
    }
    // The answers hold only against the storedHashes of this collect step.
    fileStates.clear();
}

// ---- compiling ----

void ShaderCache::discardStage(const std::string& effectName, const EffectsParser::Shader& shader) {
    // Without its files the stage counts as uncached, whatever the hashes say: the next pass compiles it.
    std::remove(getSpirvFilePath(effectName, shader).c_str());
    std::remove(getReflectionFilePath(effectName, shader).c_str());
}

// May fail after the SPIR-V file was written; the caller then calls discardStage, so that no half
// pair of files stays behind.
bool ShaderCache::compileStage(const std::string& effectName, const EffectsParser::Shader& shader) {
    if (!isSingleStage(shader.stage)) {
        logger().Log(mwCommon::Logger::Error, 2048, "Shader %s of effect %s has no known shader stage",
                     shader.file.c_str(), effectName.c_str());
        return false;
    }
    std::string source;
    if (!readWholeFile(shader.path, source)) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not read shader source %s for effect %s",
                     shader.path.c_str(), effectName.c_str());
        return false;
    }
    logger().Log(mwCommon::Logger::Debug, 2048, "Compiling %s for effect %s", shader.file.c_str(),
                 effectName.c_str());

    // These pointers borrow the strings of the shader and of includeDirectories, which must stay
    // unchanged during the compiler call.
    std::vector<const char*> defines;
    for (const std::string& define : shader.defines) {
        defines.push_back(define.c_str());
    }
    std::vector<const char*> includePaths;
    for (const std::string& folder : includeDirectories) {
        includePaths.push_back(folder.c_str());
    }
    std::vector<uint32_t> words;
    // An empty result counts as a failure even when the compiler reports success.
    if (!ShaderUtility::parseToSpirv(shader.stage, source.c_str(), defines.data(), defines.size(), nullptr, 0,
                                     includePaths.data(), includePaths.size(), words, nullptr) ||
        words.empty()) {
        logger().Log(mwCommon::Logger::Error, 2048,
                     "Failed to compile %s for effect %s (the compiler's log is on standard error)",
                     shader.file.c_str(), effectName.c_str());
        return false;
    }

    const std::string spirvPath = getSpirvFilePath(effectName, shader);
    if (!writeFile(spirvPath, words.data(), words.size() * sizeof(uint32_t))) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not write shader cache file %s",
                     spirvPath.c_str());
        return false;
    }
    const ShaderReflection reflection(words.data(), words.size());
    const std::string reflectionPath = getReflectionFilePath(effectName, shader);
    // The same comparison areOutputsValid makes later; a stage that passed here with another value
    // would be compiled again on every pass.
    if (reflection.getShaderStage() != shader.stage) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not reflect %s for effect %s", shader.file.c_str(),
                     effectName.c_str());
        return false;
    }
    if (!reflection.serialize(reflectionPath)) {
        logger().Log(mwCommon::Logger::Error, 2048, "Could not write shader cache file %s",
                     reflectionPath.c_str());
        return false;
    }
    return true;
}

bool ShaderCache::compileUncachedShaders(const EffectsParser& parser) {
    // Nothing from an earlier pass may leak in: kept source entries would hide edits made since.
    // warnedKeys is left out on purpose, to keep warnings from repeating.
    storedHashes.clear();
    currentHashes.clear();
    uncachedShaders.clear();
    fileStates.clear();
    sourceFiles.clear();
    collectFailed = false;

    // The set yields its folders in sorted order, which keeps the search order the same between
    // passes.
    const std::set<std::string>& parserFolders = parser.getIncludeDirs();
    includeDirectories.assign(parserFolders.begin(), parserFolders.end());
    includeDirectories.insert(includeDirectories.end(), extraIncludeDirectories.begin(),
                              extraIncludeDirectories.end());

    collectUncachedShaders(parser.getEffects());

    bool ok = !collectFailed;
    for (const auto& [effectName, stages] : uncachedShaders) {
        for (const EffectsParser::Shader* shader : stages) {
            if (!compileStage(effectName, *shader)) {
                // The hashes of a failed stage are still written below, so only the missing files
                // tell the next pass to try it again.
                discardStage(effectName, *shader);
                ok = false;
            }
        }
    }
    // The write stands on the left so that it also happens after a failure; otherwise the stages
    // that did compile would be compiled again next time.
    ok = writeHashFile() && ok;
    storedHashes.clear();
    return ok;
}

// ---- loading ----

bool ShaderCache::getShaderCode(const EffectsParser::Effect& effect, const EffectsParser::Shader& shader,
                                std::vector<uint8_t>& out) const {
    const std::string path = getSpirvFilePath(effect.name, shader);
    std::string bytes;
    // A missing file is reported by the result alone, while a damaged one is also logged.
    if (!readWholeFile(path, bytes)) {
        return false;
    }
    if (!isSpirvModule(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
        logger().Log(mwCommon::Logger::Error, 2048, "Shader cache file %s does not hold a SPIR-V module",
                     path.c_str());
        return false;
    }
    // Assigned only after both checks, which is what leaves out unchanged on failure.
    out.assign(bytes.begin(), bytes.end());
    return true;
}

bool ShaderCache::getShaderReflection(const EffectsParser::Effect& effect,
                                      const EffectsParser::Shader& shader,
                                      ShaderReflection& reflection) const {
    return reflection.deserialize(getReflectionFilePath(effect.name, shader));
}

} // namespace mwRenderer
