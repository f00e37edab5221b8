/*
 * Holds an effect's SPIR-V modules, the binding blocks the scene stores for it and the table of
 * what its drawing routine writes against each other. reflectEffectBindings merges the
 * declarations of the stages into one list keyed by set and binding; checkEffect compares that
 * list with the routine's table and with the scene's blocks, in both directions each, and then the
 * vertex inputs with the layout. An effect name without a contract ends its check at once, while
 * other mismatches add a message and let the check go on. Success means that the caller's error
 * list did not grow.
 */
#include "content/lib/EffectContract.h"

#include "gfx/DescriptorSets.h"
#include "gfx/shadertools/ShaderReflection.h"

#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>

namespace mwContent {

namespace {

using mw::kKindCubemap;
using mw::kKindDynamicUbo;
using mw::kKindSsbo;
using mw::kKindStorageImage;
using mw::kKindTexture;
using mw::kKindUbo;

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    // vsnprintf bounds and terminates the text, so a message longer than 1023 characters is cut
    // rather than overrunning the buffer.
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// A string_view need not end in a null character, so its length is passed as the precision of
// %.*s.
std::string bindingName(std::string_view effect, uint32_t set, uint32_t binding) {
    return format("effect \"%.*s\": set %u binding %u", static_cast<int>(effect.size()), effect.data(), set,
                  binding);
}

// Cube or 2D for each combined image-sampler of a module, by (set, binding).
std::map<std::pair<uint32_t, uint32_t>, ResourceClass> imageClasses(const std::vector<uint32_t>& words) {
    std::map<std::pair<uint32_t, uint32_t>, ResourceClass> classes;
    // SPIRV-Cross throws on a module it cannot parse. The map then lacks entries, and the caller
    // classes samplers it cannot find as Other.
    try {
        spirv_cross::Compiler compiler(words);
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        for (const spirv_cross::Resource& r : resources.sampled_images) {
            const spirv_cross::SPIRType& type = compiler.get_type(r.type_id);
            const uint32_t set = compiler.get_decoration(r.id, spv::DecorationDescriptorSet);
            const uint32_t binding = compiler.get_decoration(r.id, spv::DecorationBinding);
            // Arrays of descriptors, multisampled images, cube arrays and other dimensions keep
            // this class, which kindFits accepts for no kind.
            ResourceClass c = ResourceClass::Other;
            // type.array counts descriptors while image.arrayed means layers within one image:
            // sampler2DArray passes here, but sampler2D t[4] has a non-empty type.array and stays
            // Other.
            if (type.array.empty() && type.image.arrayed && !type.image.ms && type.image.dim == spv::Dim2D) {
                c = ResourceClass::Texture2DArray;
            } else if (type.array.empty() && !type.image.arrayed && !type.image.ms) {
                if (type.image.dim == spv::Dim2D) {
                    c = ResourceClass::Texture2D;
                } else if (type.image.dim == spv::DimCube) {
                    c = ResourceClass::TextureCube;
                } else if (type.image.dim == spv::Dim3D) {
                    c = ResourceClass::Texture3D;
                }
            }
            classes[{set, binding}] = c;
        }
    } catch (const std::exception&) {
        // The reflection below reports the module.
    }
    return classes;
}

// The looser of the two kind tests: it tells whether a kind can hold the resource class at all. A
// uniform block passes with either uniform buffer kind here; checkEffect then asks contractKind
// for the exact one.
bool kindFits(ResourceClass c, uint32_t kind) {
    switch (c) {
    case ResourceClass::UniformBlock:
        return kind == kKindDynamicUbo || kind == kKindUbo;
    case ResourceClass::StorageBlock:
        return kind == kKindSsbo;
    case ResourceClass::Texture2D:
    case ResourceClass::Texture3D:
        return kind == 1 || kind == 2;
    case ResourceClass::TextureCube:
        return kind == kKindCubemap;
    case ResourceClass::Texture2DArray:
        return kind == 1 || kind == 2;
    case ResourceClass::StorageImage:
        return kind == kKindStorageImage;
    case ResourceClass::Other:
        return false;
    }
    // Reached only by a value outside the cases above. With no default label, compilers can warn
    // when a new ResourceClass lacks a case.
    return false;
}

} // namespace

// Each module is reflected by itself into found and then folded into merged, so a block used by
// stages 1 and 2 comes out once with stage mask 3. The module pointers must not be null. The list
// is returned even when errors were added, so callers have to look at errors as well.
std::vector<ReflectedBinding> reflectEffectBindings(std::string_view effectName,
                                                    const std::vector<const mw::QarShader*>& modules,
                                                    std::vector<std::string>& errors) {
    using namespace mwGfx::mwShaderTools;
    // The map orders its keys by set and then binding, which gives the returned list its order:
    // (0, 5) comes before (1, 0).
    std::map<std::pair<uint32_t, uint32_t>, ReflectedBinding> merged;
    const std::string effect(effectName);
    for (const mw::QarShader* module : modules) {
        const MwShaderReflection reflection(module->code.data(), module->code.size());
        if (reflection.stage == 0) {
            errors.push_back(format("effect \"%s\": a shader module (stage %u) does not reflect",
                                    effect.c_str(), module->header.stage));
            // The other modules still contribute their bindings, so one bad module does not hide
            // mismatches in the rest.
            continue;
        }
        // The value comes from the scene's record, not from the reflected code. Each stage value
        // is a single bit, so it serves directly as a mask.
        const uint32_t stageBit = module->header.stage; // 1 vertex, 2 fragment, 4 compute
        if (!reflection.data.pushConstants.empty()) {
            errors.push_back(format("effect \"%s\": stage %u uses push constants, which no routine sets",
                                    effect.c_str(), stageBit));
        }
        const auto images = imageClasses(module->code);
        std::vector<ReflectedBinding> found;
        auto addBlock = [&](const BufferReflection& b, ResourceClass c) {
            found.push_back({b.basic.set, b.basic.binding, c, static_cast<uint32_t>(b.declaredSize),
                             b.basic.arraySize, stageBit});
        };
        for (const BufferReflection& b : reflection.data.uniformBlocks) {
            addBlock(b, ResourceClass::UniformBlock);
        }
        for (const BufferReflection& b : reflection.data.storageBlocks) {
            addBlock(b, ResourceClass::StorageBlock);
        }
        for (const BasicReflection& r : reflection.data.combinedImageSamplers) {
            // Joins the two reflections by set and binding: this one supplies the array size,
            // imageClasses the dimension.
            const auto it = images.find({r.set, r.binding});
            found.push_back({r.set, r.binding, it != images.end() ? it->second : ResourceClass::Other, 0,
                             r.arraySize, stageBit});
        }
        // An array of storage images is classed as Other, in line with arrays of combined
        // samplers.
        for (const BasicReflection& r : reflection.data.storageImages) {
            found.push_back({r.set, r.binding,
                             r.arraySize == 1 ? ResourceClass::StorageImage : ResourceClass::Other, 0,
                             r.arraySize, stageBit});
        }
        // Separate images and samplers have no resource class here. They are still listed as
        // Other, so that the later comparisons see them instead of passing over them.
        for (const auto* list : {&reflection.data.sampledImages, &reflection.data.samplers}) {
            for (const BasicReflection& r : *list) {
                found.push_back({r.set, r.binding, ResourceClass::Other, 0, r.arraySize, stageBit});
            }
        }
        for (const ReflectedBinding& b : found) {
            // try_emplace leaves an existing entry alone, so the first declaration of a binding is
            // the one kept and later ones are compared with it.
            auto [it, inserted] = merged.try_emplace({b.set, b.binding}, b);
            if (inserted) {
                continue;
            }
            ReflectedBinding& m = it->second;
            // If the vertex stage declares 64 bytes and the fragment stage 80 at one binding, the
            // difference is reported, the 64 bytes stay and both stage bits are still set.
            if (m.resource != b.resource || m.size != b.size || m.arraySize != b.arraySize) {
                errors.push_back(
                    bindingName(effectName, b.set, b.binding) +
                    format(": the stages declare it differently (%s of %u bytes, %s of %u bytes)",
                           resourceClassName(m.resource), m.size, resourceClassName(b.resource), b.size));
            }
            // The union matters because checkEffect requires the file's mask to equal it exactly.
            m.stageMask |= b.stageMask;
        }
    }
    std::vector<ReflectedBinding> out;
    for (const auto& [key, b] : merged) {
        out.push_back(b);
    }
    return out;
}

// Entries of the routine's table come first and match by position alone; whether the resource
// class agrees is left to checkEffect. The general rule for set 2 applies only if the contract
// allows material textures, and covers plain 2D and cube textures. A 3D or layered texture there
// yields 0 unless the table names it.
uint32_t contractKind(const EffectContract& contract, const ReflectedBinding& binding) {
    for (const ContractBinding& c : contract.fixed) {
        if (c.set == binding.set && c.binding == binding.binding) {
            return c.kind;
        }
    }
    if (binding.set == 2 && contract.materialTextures) {
        if (binding.resource == ResourceClass::Texture2D) {
            return kKindTexture;
        }
        if (binding.resource == ResourceClass::TextureCube) {
            return kKindCubemap;
        }
    }
    return 0;
}

// descriptorIndex must be valid, since at() throws otherwise. The comparisons run shaders against
// routine, file against shaders, then vertex inputs against layout, and all rely on the merged
// list from reflectEffectBindings.
bool checkEffect(const mw::QarSceneCommon& scene, const std::vector<mw::QarShader>& shaders,
                 size_t descriptorIndex, std::vector<std::string>& errors) {
    // The list may already hold messages of other effects, so the result compares its size instead
    // of testing for emptiness.
    const size_t before = errors.size();
    const mw::QarMaterialDescriptor& effect = scene.materialDescriptors.at(descriptorIndex);
    const std::string name = scene.name(effect.head.nameIndex);
    const EffectContract* contract = findEffectContract(name);
    if (!contract) {
        errors.push_back(
            format("effect \"%s\": no routine of the scene draws an effect of this name", name.c_str()));
        return false;
    }

    std::vector<const mw::QarShader*> modules;
    const mw::QarShader* vertexModule = nullptr;
    for (const mw::ShaderStageEntry& stage : effect.stages) {
        if (stage.shaderIndex >= shaders.size()) {
            errors.push_back(
                format("effect \"%s\": shader index %u is out of range", name.c_str(), stage.shaderIndex));
            // A stage without a module cannot be reflected; the remaining stages are still
            // checked.
            continue;
        }
        const mw::QarShader& module = shaders[stage.shaderIndex];
        if (module.header.stage != stage.stage) {
            errors.push_back(format("effect \"%s\": stage entry %u names a module of stage %u", name.c_str(),
                                    stage.stage, module.header.stage));
        }
        // The stage entry decides which module is the vertex module, even where the module's own
        // header names another stage.
        if (stage.stage == 1) {
            vertexModule = &module;
        }
        modules.push_back(&module);
    }
    const std::vector<ReflectedBinding> reflected = reflectEffectBindings(name, modules, errors);

    // The shaders against the routine.
    for (const ContractBinding& c : contract->fixed) {
        const std::string where = bindingName(name, c.set, c.binding) + " (" + c.what + ")";
        const auto it = std::find_if(reflected.begin(), reflected.end(), [&](const ReflectedBinding& r) {
            return r.set == c.set && r.binding == c.binding;
        });
        // The routine writes every fixed binding, so each needs a declaration in some shader.
        // Without one there is nothing to compare further.
        if (it == reflected.end()) {
            errors.push_back(where +
                             format(": the %s writes it but no shader declares it", contract->routine));
            continue;
        }
        if (it->resource != c.resource) {
            errors.push_back(where + format(": the shader declares a %s, the %s writes a %s",
                                            resourceClassName(it->resource), contract->routine,
                                            resourceClassName(c.resource)));
        } else if (c.resource == ResourceClass::UniformBlock || c.resource == ResourceClass::StorageBlock) {
            // Sizes are compared only for blocks of the agreed class, as images are reflected with
            // size 0. They must be equal: a block declared larger than what is written is reported
            // just like a smaller one.
            if (it->size != c.size) {
                errors.push_back(where + format(": the shader declares %u bytes, the %s writes %u bytes",
                                                it->size, contract->routine, c.size));
            }
        }
    }
    // The opposite direction: everything the shaders declare must be one descriptor that the
    // routine fills.
    for (const ReflectedBinding& r : reflected) {
        const std::string where = bindingName(name, r.set, r.binding);
        if (r.arraySize != 1) {
            errors.push_back(where +
                             format(": arrays of descriptors (count %u) cannot be bound", r.arraySize));
        }
        if (contractKind(*contract, r) == 0) {
            errors.push_back(where + format(": the shader declares a %s that the %s does not write",
                                            resourceClassName(r.resource), contract->routine));
        }
    }

    // The file's binding blocks against the shaders.
    for (const mw::QarMaterialBinding& fileBinding : effect.bindings) {
        const mw::MaterialBindingBlock& b = fileBinding.block;
        const std::string where = bindingName(name, b.setIndex, b.binding);
        const auto it = std::find_if(reflected.begin(), reflected.end(), [&](const ReflectedBinding& r) {
            return r.set == b.setIndex && r.binding == b.binding;
        });
        // The remaining tests read the reflected entry, so a block that no shader declares ends
        // here.
        if (it == reflected.end()) {
            errors.push_back(where + ": the file declares it but no shader does");
            continue;
        }
        if (!kindFits(it->resource, b.kind)) {
            errors.push_back(where + format(": the file's kind %u does not fit the shader's %s", b.kind,
                                            resourceClassName(it->resource)));
        }
        // A plain uniform buffer kind passes kindFits for a uniform block, yet is reported here if
        // the routine writes a dynamic one. An expected kind of 0 is passed over because the loop
        // above has already reported that binding.
        const uint32_t expectedKind = contractKind(*contract, *it);
        if (expectedKind != 0 && b.kind != expectedKind) {
            errors.push_back(where + format(": the file's kind %u is not the kind %u the %s writes", b.kind,
                                            expectedKind, contract->routine));
        }
        // The masks must be equal, not merely overlap: a file mask of 0x1 is reported when vertex
        // and fragment shaders both use the binding (0x3).
        if (b.stageMask != it->stageMask) {
            errors.push_back(where + format(": the file's stage mask 0x%x is not the shaders' 0x%x",
                                            b.stageMask, it->stageMask));
        }
        if (b.count != 1) {
            errors.push_back(where + format(": count %u (only single descriptors are bound)", b.count));
        }
        // Only bindings in the routine's table have a prescribed semantic; those of material
        // textures are not checked.
        for (const ContractBinding& c : contract->fixed) {
            if (c.set == b.setIndex && c.binding == b.binding && c.semantic != b.semantic) {
                errors.push_back(where + format(": semantic %u, the %s binds semantic %u", b.semantic,
                                                contract->routine, c.semantic));
            }
        }
    }
    for (const ReflectedBinding& r : reflected) {
        const bool declared =
            std::any_of(effect.bindings.begin(), effect.bindings.end(), [&](const mw::QarMaterialBinding& b) {
                return b.block.setIndex == r.set && b.block.binding == r.binding;
            });
        if (!declared) {
            errors.push_back(bindingName(name, r.set, r.binding) +
                             ": a shader declares it but the file's effect does not");
        }
    }

    // Vertex inputs: locations 0..n-1 of the layout's attributes, in size order.
    const uint32_t layoutIndex = effect.head.vertexLayoutIndex;
    // An index outside the scene's layouts gives a null layout with zero inputs, which agrees with
    // a contract that draws without vertex inputs.
    const mw::QarVertexLayout* layout =
        layoutIndex < scene.vertexLayouts.size() ? &scene.vertexLayouts[layoutIndex] : nullptr;
    const size_t inputCount = layout ? layout->formats.size() : 0;
    if (inputCount != contract->vertexInputs) {
        errors.push_back(format("effect \"%s\": vertex layout with %zu inputs, the %s draws with %u",
                                name.c_str(), inputCount, contract->routine, contract->vertexInputs));
    }
    // The vertex module is reflected a second time because the merged list holds descriptor
    // bindings only, not stage inputs.
    if (vertexModule) {
        const mwGfx::mwShaderTools::MwShaderReflection reflection(vertexModule->code.data(),
                                                                  vertexModule->code.size());
        std::vector<const mwGfx::mwShaderTools::StageIOReflection*> inputs;
        for (const auto& input : reflection.data.stageInputs) {
            inputs.push_back(&input);
        }
        // The comparison goes by position, so the inputs must be in location order first.
        std::sort(inputs.begin(), inputs.end(), [](auto* a, auto* b) { return a->location < b->location; });
        // Equal counts are required before formats is indexed. They also keep a null layout from
        // being read: its count is 0, so the loop below does not run.
        if (inputs.size() != inputCount) {
            errors.push_back(format("effect \"%s\": the vertex shader has %zu inputs, the layout %zu",
                                    name.c_str(), inputs.size(), inputCount));
        } else {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const uint32_t attributeSize = mw::qarAttributeSize(layout->formats[i]);
                // Locations must run from 0 without gaps: with locations 0, 1 and 3, the input at
                // position 2 is reported because 3 is not 2.
                if (inputs[i]->location != i || inputs[i]->size != attributeSize) {
                    errors.push_back(
                        format("effect \"%s\": vertex input %zu (location %u, %llu bytes) does not "
                               "match layout attribute %zu (%u bytes)",
                               name.c_str(), i, inputs[i]->location,
                               static_cast<unsigned long long>(inputs[i]->size), i, attributeSize));
                }
            }
        }
    } else if (contract->vertexInputs != 0) {
        // A missing vertex stage is accepted only when the contract asks for no vertex inputs.
        errors.push_back(format("effect \"%s\": no vertex stage", name.c_str()));
    }
    return errors.size() == before;
}

bool checkSceneEffects(const mw::QarScene& scene, std::vector<std::string>& errors) {
    bool ok = true;
    for (size_t i = 0; i < scene.materialDescriptors.size(); ++i) {
        // checkEffect stands left of && so that it runs for each effect even after an earlier one
        // failed.
        ok = checkEffect(scene, scene.shaders, i, errors) && ok;
    }
    return ok;
}

} // namespace mwContent
