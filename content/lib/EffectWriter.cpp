/*
 * Appends compiled shaders and effects to a scene in memory, deriving each effect's binding blocks
 * from the shaders' own declarations. Shaders must be appended first, because effects refer to
 * them by index and appendEffectOver reads their code from the scene. Graphics and compute effects
 * share that function and differ only in stage entries and vertex layout. checkEffectsFrom is
 * meant for afterwards and compares the finished effects with their routines.
 */
#include "content/lib/EffectWriter.h"

#include "content/lib/EffectContract.h"
#include "content/lib/ShaderCompiler.h"
#include "tools/qarwriter/QarWriter.h"

#include <cstdio>
#include <vector>

namespace mwContent {

bool appendShader(mw::QarScene& scene, const std::string& key, const std::string& path, uint32_t stage,
                  const std::string& define, uint32_t& index, std::string& error) {
    mw::QarShader shader;
    std::vector<std::string> defines;
    if (!define.empty()) {
        defines.push_back(define);
    }
    // Compiling comes before any change to the scene, so a failure leaves the scene and index as
    // they were.
    if (!compileGlslFile(path, stage, defines, shader.code)) {
        error = "shader \"" + path + "\" does not compile";
        return false;
    }
    shader.header.stage = stage;
    shader.header.codeFormat = mw::ShaderBlockHeader::kCodeFormatSpirv;
    shader.header.nameIndex = mw::qarAddName(scene, key);
    // The size before the push is the new shader's position: with three shaders present, index
    // becomes 3.
    index = static_cast<uint32_t>(scene.shaders.size());
    scene.shaders.push_back(std::move(shader));
    return true;
}

namespace {

// The effect over the given stage entries, with binding blocks that follow the shaders.
bool appendEffectOver(mw::QarScene& scene, const std::string& name, std::vector<mw::ShaderStageEntry> stages,
                      uint32_t vertexLayout, uint32_t& index, std::string& error) {
    mw::QarMaterialDescriptor effect;
    effect.head.nameIndex = mw::qarAddName(scene, name);
    effect.head.vertexLayoutIndex = vertexLayout;
    std::vector<const mw::QarShader*> modules;
    effect.stages = std::move(stages);
    for (const mw::ShaderStageEntry& stage : effect.stages) {
        // The shader indices must be valid, as operator[] does not check them. The pointers hold
        // only while scene.shaders does not grow, and nothing in this function adds to it.
        modules.push_back(&scene.shaders[stage.shaderIndex]);
    }
    // The binding blocks follow the shaders; the kinds come from the routine that draws the effect.
    const EffectContract* contract = findEffectContract(name);
    std::vector<std::string> errors;
    for (const ReflectedBinding& r : reflectEffectBindings(name, modules, errors)) {
        mw::QarMaterialBinding binding;
        binding.block.setIndex = r.set;
        binding.block.binding = r.binding;
        binding.block.stageMask = r.stageMask;
        // Without a contract, or for a binding the routine does not write, the kind is 0. This
        // function does not fail for that; checkEffect reports it.
        binding.block.kind = contract ? contractKind(*contract, r) : 0;
        binding.block.access = 0;
        binding.block.count = r.arraySize;
        if (contract) {
            for (const ContractBinding& c : contract->fixed) {
                if (c.set == r.set && c.binding == r.binding) {
                    // Bindings outside the routine's table, such as material textures, keep the
                    // default semantic.
                    binding.block.semantic = c.semantic;
                }
            }
        }
        effect.bindings.push_back(binding);
    }
    index = static_cast<uint32_t>(scene.materialDescriptors.size());
    // The effect is added and index set even when reflection reported errors, so after a false
    // result the scene still contains it.
    scene.materialDescriptors.push_back(std::move(effect));
    if (!errors.empty()) {
        error = errors.front();
        return false;
    }
    return true;
}

} // namespace

bool appendEffect(mw::QarScene& scene, const std::string& name, uint32_t vertexShader,
                  uint32_t fragmentShader, uint32_t vertexLayout, uint32_t& index, std::string& error) {
    // Stage values are 1 for vertex and 2 for fragment; without a fragment shader the effect has
    // the vertex entry alone.
    std::vector<mw::ShaderStageEntry> stages = {{1, vertexShader}};
    if (fragmentShader != mw::kQarNoIndex) {
        stages.push_back({2, fragmentShader});
    }
    return appendEffectOver(scene, name, std::move(stages), vertexLayout, index, error);
}

bool appendComputeEffect(mw::QarScene& scene, const std::string& name, uint32_t computeShader,
                         uint32_t& index, std::string& error) {
    return appendEffectOver(scene, name, {{4, computeShader}}, mw::kQarNoIndex, index, error);
}

bool checkEffectsFrom(const mw::QarScene& scene, size_t first, std::string& error) {
    std::vector<std::string> errors;
    // Pass the descriptor count taken before appending to check just the new effects. If first is
    // at or past the end, nothing is checked and the result is true.
    for (size_t i = first; i < scene.materialDescriptors.size(); ++i) {
        // The return value is not needed, since each mismatch lands in errors.
        checkEffect(scene, scene.shaders, i, errors);
    }
    if (errors.empty()) {
        return true;
    }
    for (const std::string& e : errors) {
        std::fprintf(stderr, "binding check: %s\n", e.c_str());
    }
    error = "binding check failed: " + errors.front();
    return false;
}

} // namespace mwContent
