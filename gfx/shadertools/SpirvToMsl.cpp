/*
 * Translates a SPIR-V module to Metal shading language. Metal has no descriptor sets, so the (set,
 * binding) pairs are first flattened into one index range each for buffers, textures and samplers,
 * and the tables in MetalShader record which index each pair received. spirvToMsl drives the work:
 * parse, collapse the bindings, set options and work group size, then compile. The collapse must
 * come before compile, because the translator takes the indexes from the decorations it changes.
 * On any failure the shader is reset to an empty one.
 */
#include "gfx/shadertools/MetalShader.h"

#include "foundation/Log.h"

#include <spirv_cross/spirv_msl.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace mwGfx {

namespace {

// A copy of the original set and binding, taken before the decorations are overwritten; the id
// leads back to the variable in the compiler.
struct CollapsedResource {
    spirv_cross::ID id;
    uint64_t set;
    uint64_t binding;
};

using ResourceList = spirv_cross::SmallVector<spirv_cross::Resource>;

// The resources of the given lists, in list order, with their set and binding decorations, sorted by
// (set, binding).
std::vector<CollapsedResource> gatherSorted(spirv_cross::CompilerMSL const& compiler,
                                            std::initializer_list<ResourceList const*> lists) {
    // A resource without one of the decorations counts as 0 for it, as get_decoration returns 0
    // then.
    std::vector<CollapsedResource> out;
    for (ResourceList const* list : lists) {
        for (spirv_cross::Resource const& r : *list) {
            out.push_back({r.id, compiler.get_decoration(r.id, spv::DecorationDescriptorSet),
                           compiler.get_decoration(r.id, spv::DecorationBinding)});
        }
    }
    // Sorting makes the indexes independent of declaration order: (1,0), (0,3), (0,1) becomes
    // (0,1), (0,3), (1,0). Two resources with the same pair may come out in either order.
    std::sort(out.begin(), out.end(), [](CollapsedResource const& a, CollapsedResource const& b) {
        return a.set != b.set ? a.set < b.set : a.binding < b.binding;
    });
    return out;
}

// Appends one table entry per resource and returns nothing; ordinals count per set from 0.
void fillTable(std::vector<CollapsedResource> const& resources, uint64_t indexBase, MetalShader& shader,
               std::vector<MetalShaderBindingDefinition>& table) {
    // Indexed by set without a check, so the caller must already have refused sets of
    // kMetalShaderMaxSets or more.
    std::array<uint64_t, kMetalShaderMaxSets> setCounters{};
    for (CollapsedResource const& r : resources) {
        shader.maxBinding = std::max(shader.maxBinding, r.binding);
        shader.maxSet = std::max(shader.maxSet, r.set);
        uint64_t const ordinal = setCounters[r.set]++;
        // The index runs on across sets while the ordinal restarts in each. With a base of 2, the
        // pairs (0,1), (0,3), (1,0) get indexes 2, 3, 4 and ordinals 0, 1, 0. The table must be
        // empty at the start for the first index to equal the base.
        uint64_t const metalIndex = indexBase + table.size();
        table.push_back({r.set, r.binding, metalIndex, ordinal});
    }
}

} // namespace

// All limits are checked before anything is changed, so a false result leaves both the shader and
// the compiler's decorations as they were.
bool collapseBindingsForMetal(spirv_cross::CompilerMSL* compiler, MetalShader& shader, uint64_t bufferBase) {
    spirv_cross::ShaderResources const resources = compiler->get_shader_resources();

    std::vector<CollapsedResource> const buffers =
        gatherSorted(*compiler, {&resources.uniform_buffers, &resources.storage_buffers});
    std::vector<CollapsedResource> const textures = gatherSorted(
        *compiler, {&resources.storage_images, &resources.sampled_images, &resources.separate_images});
    // Combined image samplers are in this list and in the texture list, since Metal binds the
    // texture and its sampler separately; each gets an entry in both tables.
    std::vector<CollapsedResource> const samplers =
        gatherSorted(*compiler, {&resources.separate_samplers, &resources.sampled_images});

    // The per-set counters and the recorders' binding tables have 16 entries.
    for (auto const* list : {&buffers, &textures, &samplers}) {
        for (CollapsedResource const& r : *list) {
            if (r.set >= kMetalShaderMaxSets || r.binding >= kMetalShaderMaxBindings) {
                mwCommon::Logger::getInstance().Log(
                    mwCommon::Logger::Error, 2048,
                    "Shader resource '%s' uses descriptor set %llu binding %llu; sets and bindings must be "
                    "below 16.",
                    compiler->get_name(r.id).c_str(), static_cast<unsigned long long>(r.set),
                    static_cast<unsigned long long>(r.binding));
                return false;
            }
        }
    }

    // Needed when a shader object is reused: indexes come from the table size and the maxima only
    // grow, so old contents would shift or inflate the new values.
    shader.buffers.clear();
    shader.textures.clear();
    shader.samplers.clear();
    shader.buffers.reserve(16);
    shader.textures.reserve(16);
    shader.samplers.reserve(16);
    shader.maxBinding = 0;
    shader.maxSet = 0;

    fillTable(buffers, bufferBase, shader, shader.buffers);
    // fillTable added one entry per resource in the same order, so entry i belongs to buffers[i].
    // The set is removed because the new binding already accounts for it.
    for (size_t i = 0; i < buffers.size(); ++i) {
        compiler->unset_decoration(buffers[i].id, spv::DecorationDescriptorSet);
        compiler->set_decoration(buffers[i].id, spv::DecorationBinding,
                                 static_cast<uint32_t>(shader.buffers[i].metalIndex));
    }

    fillTable(textures, 0, shader, shader.textures);
    fillTable(samplers, 0, shader, shader.samplers);

    // The texture table starts from base 0, so the position i equals the metalIndex of entry i.
    for (size_t i = 0; i < textures.size(); ++i) {
        compiler->unset_decoration(textures[i].id, spv::DecorationDescriptorSet);
        compiler->set_decoration(textures[i].id, spv::DecorationBinding, static_cast<uint32_t>(i));
    }
    return true;
}

bool spirvToMsl(std::vector<uint32_t> const& words, MetalShader& shader, uint64_t bufferBase,
                uint32_t workGroupX, uint32_t workGroupY, uint32_t workGroupZ) {
    try {
        // The compiler works on its own parsed form, so the decoration changes below do not alter
        // words.
        spirv_cross::CompilerMSL compiler(words);
        if (!collapseBindingsForMetal(&compiler, shader, bufferBase)) {
            shader = MetalShader{};
            return false;
        }

        spirv_cross::CompilerMSL::Options options = compiler.get_msl_options();
        options.platform = spirv_cross::CompilerMSL::Options::macOS;
        options.msl_version = spirv_cross::CompilerMSL::Options::make_msl_version(2, 0);
        // Place every resource at its Binding decoration, which collapseBindingsForMetal set to the
        // index of its table entry; without this the translator numbers resources in declaration order.
        options.enable_decoration_binding = true;
        compiler.set_msl_options(options);

        // A workGroupX of 0 keeps the size declared in the module, whatever Y and Z are; otherwise
        // all three values are applied as given.
        if (workGroupX != 0) {
            spirv_cross::SpecializationConstant x, y, z;
            compiler.get_work_group_size_specialization_constants(x, y, z);
            uint32_t const sizes[3] = {workGroupX, workGroupY, workGroupZ};
            spirv_cross::SpecializationConstant const* constants[3] = {&x, &y, &z};
            for (int i = 0; i < 3; ++i) {
                // An id of 0 means this dimension is not a specialization constant. For the others
                // the constant's default value is replaced, so code that reads it agrees with the
                // local size set below.
                if (constants[i]->id != spirv_cross::ConstantID(0)) {
                    compiler.get_constant(constants[i]->id).m.c[0].r[0].u32 = sizes[i];
                }
            }
            compiler.set_execution_mode(spv::ExecutionModeLocalSize, workGroupX, workGroupY, workGroupZ);
        }

        shader.msl = compiler.compile();
        // Stores the input words, still with their original sets and bindings, and only once
        // compile has succeeded.
        shader.spirv = words;
        return true;
    } catch (std::exception const& e) {
        // spirv_cross::CompilerError for malformed or unsupported modules.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "SPIR-V to Metal translation failed: %s", e.what());
        // The binding tables may already be filled when compile throws, so the whole shader is
        // reset and not just its text.
        shader = MetalShader{};
        return false;
    }
}

} // namespace mwGfx
