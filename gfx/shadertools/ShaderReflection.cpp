/*
 * Reads a SPIR-V module through SPIRV-Cross and turns it into plain records of its resources,
 * blocks, stage variables and push constants. Two free functions answer narrow questions, about
 * image declarations and input locations, and report failure as false. The reflection constructor
 * does the full job: it collects records kind by kind, enters each descriptor resource in the
 * per-set and flat binding lists, and finally derives the binding definitions from the records.
 * Those definitions follow the same order of kinds as the flat list, so equal indices mean the
 * same resource. A module that cannot be read leaves a default-constructed reflection.
 */
#include "gfx/shadertools/ShaderReflection.h"

#include "foundation/Log.h"

#include <spirv_cross/spirv_glsl.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>

namespace mwGfx::mwShaderTools {

namespace {

using spirv_cross::SPIRType;

uint32_t firstArrayDimension(SPIRType const& type) {
    // A resource that is not an array counts as 1, so the value can serve as a descriptor count.
    // SPIRV-Cross stores a runtime-sized array as length 0, and that 0 is passed on.
    return type.array.empty() ? 1u : type.array[0];
}

BasicReflection reflectImageOrSampler(spirv_cross::CompilerGLSL const& compiler,
                                      spirv_cross::Resource const& resource, uint32_t kind) {
    BasicReflection record;
    record.name = resource.name;
    // A missing decoration reads as 0, so a resource without a set or binding is recorded under 0.
    record.set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
    record.binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
    // The array dimensions are on type_id; base_type_id names the type with them stripped.
    record.arraySize = firstArrayDimension(compiler.get_type(resource.type_id));
    record.kind = kind;
    record.access = deduceAccessFlags(compiler, resource.id);
    return record;
}

BufferReflection reflectBlock(spirv_cross::CompilerGLSL const& compiler,
                              spirv_cross::Resource const& resource, uint32_t kind) {
    SPIRType const& blockType = compiler.get_type(resource.base_type_id);
    BufferReflection block;
    // A runtime-sized array at the end adds nothing: a block of one uint followed by float
    // values[] has a declared size of 4. SPIRV-Cross throws for an empty struct, which ends the
    // whole reflection in the constructor's outer handler.
    block.declaredSize = compiler.get_declared_struct_size(blockType);
    block.basic.set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
    block.basic.binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
    block.basic.arraySize = firstArrayDimension(compiler.get_type(resource.type_id));
    block.basic.kind = kind;
    // Blocks get no deduced access; generateBindingDefinitions assigns one by block kind.
    block.basic.access = 0;
    block.basic.name = resource.name;
    block.fallbackName = compiler.get_fallback_name(resource.id);
    block.blockFallbackName = compiler.get_block_fallback_name(resource.id);

    // Only the block's direct members are listed. A nested struct appears as one member of struct
    // type, without its own members.
    for (uint32_t i = 0; i < blockType.member_types.size(); ++i) {
        SPIRType const& memberType = compiler.get_type(blockType.member_types[i]);
        StructMemberReflection member;
        member.name = compiler.get_member_name(resource.base_type_id, i);
        member.offset = compiler.type_struct_member_offset(blockType, i);
        // SPIRV-Cross throws when asked for the stride of a member that has none, so array and
        // matrix strides are requested only where they exist. A member mat4 bones[8] in a std140
        // block gives array stride 64, array size 8 and matrix stride 16.
        if (!memberType.array.empty()) {
            member.arrayStride = compiler.type_struct_member_array_stride(blockType, i);
            member.arraySize = memberType.array[0];
        } else {
            member.arrayStride = 0;
            member.arraySize = 1;
        }
        member.matrixStride =
            memberType.columns >= 2 ? compiler.type_struct_member_matrix_stride(blockType, i) : 0;
        member.type = getVariableType(memberType);
        block.members.push_back(std::move(member));
    }
    return block;
}

std::vector<StageIOReflection>
reflectStageVariables(spirv_cross::CompilerGLSL const& compiler,
                      spirv_cross::SmallVector<spirv_cross::Resource> const& list) {
    std::vector<StageIOReflection> variables;
    for (spirv_cross::Resource const& resource : list) {
        // The base type has no array dimensions, so the size below is that of one element.
        SPIRType const& type = compiler.get_type(resource.base_type_id);
        StageIOReflection v;
        v.location = compiler.get_decoration(resource.id, spv::DecorationLocation);
        v.componentWidth = type.width;
        v.vectorSize = type.vecsize;
        v.columnCount = type.columns;
        v.reserved = 0;
        v.name = resource.name;
        v.baseType = static_cast<uint32_t>(type.basetype);
        // Matrices are tested first because their base type is Float too. A mat3 gives 4 * 3 * 3 =
        // 36 bytes, a vec3 gives 12, and a bvec2 gives 2 because booleans count one byte each.
        if (type.columns >= 2) {
            v.size = 4ull * type.vecsize * type.columns;
        } else if (type.basetype == SPIRType::Float || type.basetype == SPIRType::Int) {
            v.size = 4ull * type.vecsize;
        } else if (type.basetype == SPIRType::Boolean) {
            v.size = type.vecsize;
        } else {
            v.size = 0;
        }
        variables.push_back(std::move(v));
    }
    // Has to follow the loop: an offset is a sum over the sizes of all variables at lower
    // locations.
    calculateAttributeOffsets(variables);
    return variables;
}

} // namespace

// True with an empty list means a readable module without images; false means no words or a module
// that SPIRV-Cross rejects. The list holds combined images first, then separate ones, then storage
// images.
bool reflectImageDeclarations(uint32_t const* words, uint64_t wordCount,
                              std::vector<ImageDeclaration>& images) {
    images.clear();
    if (words == nullptr || wordCount == 0) {
        return false;
    }
    try {
        spirv_cross::Compiler const compiler(words, static_cast<size_t>(wordCount));
        spirv_cross::ShaderResources const resources = compiler.get_shader_resources();
        for (auto const* list :
             {&resources.sampled_images, &resources.separate_images, &resources.storage_images}) {
            for (spirv_cross::Resource const& resource : *list) {
                SPIRType::ImageType const& image = compiler.get_type(resource.type_id).image;
                ImageDeclaration d;
                d.set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
                d.binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
                // Dimensions outside these four, such as texel buffers and subpass inputs, become
                // Other.
                d.dimension = image.dim == spv::Dim1D     ? ImageDimension::Dim1D
                              : image.dim == spv::Dim2D   ? ImageDimension::Dim2D
                              : image.dim == spv::Dim3D   ? ImageDimension::Dim3D
                              : image.dim == spv::DimCube ? ImageDimension::Cube
                                                          : ImageDimension::Other;
                // Tells whether the image itself has layers, as in a 2D array texture; an array of
                // descriptors does not set it.
                d.arrayed = image.arrayed;
                images.push_back(d);
            }
        }
    } catch (std::exception const&) {
        images.clear();
        return false;
    }
    return true;
}

bool reflectInputLocations(uint32_t const* words, uint64_t wordCount, std::vector<uint32_t>& locations) {
    locations.clear();
    if (words == nullptr || wordCount == 0) {
        return false;
    }
    try {
        spirv_cross::Compiler const compiler(words, static_cast<size_t>(wordCount));
        // Binding the loop to a member of the temporary keeps the whole temporary alive until the
        // loop ends.
        for (spirv_cross::Resource const& resource : compiler.get_shader_resources().stage_inputs) {
            // Built-in inputs have no location. Without this skip they would read as location 0
            // and seem to occupy it.
            if (compiler.has_decoration(resource.id, spv::DecorationBuiltIn)) {
                continue;
            }
            // No stage has more than 64 input locations: one past them is enough to refuse the shader. The
            // product stops growing there, so nested array sizes cannot wrap it to a small count.
            constexpr uint64_t kPastLocations = 65;
            SPIRType const& type = compiler.get_type(resource.type_id);
            // A matrix takes one location per column and an array repeats that per element: a mat4
            // at location 2 yields 2, 3, 4 and 5, and a mat3 array of length 2 takes 6 locations.
            uint64_t taken = std::max(type.columns, 1u);
            for (uint32_t length : type.array) {
                // Lengths of 0 count as 1, so an unsized dimension does not erase the input. For
                // dimensions 100 and 100 the value goes to 65 and stays there; 65 times any 32-bit
                // length fits in 64 bits.
                taken = std::min(taken * std::max<uint64_t>(length, 1), kPastLocations);
            }
            uint32_t const first = compiler.get_decoration(resource.id, spv::DecorationLocation);
            for (uint64_t i = 0; i < taken; ++i) {
                locations.push_back(first + static_cast<uint32_t>(i));
            }
        }
    } catch (std::exception const&) {
        locations.clear();
        return false;
    }
    return true;
}

uint32_t getCorrespondingShaderStageFromExecutionModel(uint32_t executionModel) {
    // The cases are the execution model numbers of SPIR-V, vertex to compute. Any other model is
    // reported as vertex.
    switch (executionModel) {
    case 0:
        return MW_SHADER_STAGE_VERTEX;
    case 1:
        return MW_SHADER_STAGE_TESSELLATION_CONTROL;
    case 2:
        return MW_SHADER_STAGE_TESSELLATION_EVALUATION;
    case 3:
        return MW_SHADER_STAGE_GEOMETRY;
    case 4:
        return MW_SHADER_STAGE_FRAGMENT;
    case 5:
        return MW_SHADER_STAGE_COMPUTE;
    default:
        return MW_SHADER_STAGE_VERTEX;
    }
}

uint32_t deduceAccessFlags(spirv_cross::Compiler const& compiler, uint32_t id) {
    bool const nonWritable = compiler.has_decoration(id, spv::DecorationNonWritable);
    bool const nonReadable = compiler.has_decoration(id, spv::DecorationNonReadable);
    // Tested first, so a resource with both decorations counts as write. One with neither, such as
    // an ordinary sampled image, counts as read and write.
    if (nonReadable) {
        return MW_ACCESS_WRITE;
    }
    return nonWritable ? MW_ACCESS_READ : MW_ACCESS_READ_WRITE;
}

VariableType getVariableType(SPIRType const& type) {
    // Only the column count decides, so a matrix with 4 columns and 3 rows is reported as MAT4.
    if (type.columns >= 2) {
        return type.columns == 3   ? VARIABLE_TYPE_MAT3
               : type.columns == 4 ? VARIABLE_TYPE_MAT4
                                   : VARIABLE_TYPE_MAT2;
    }
    // The casts below rely on the numeric values of the enumeration: boolean vectors are 1 to 3,
    // integer vectors 5 to 7 and float vectors 9 to 11. An ivec3 gives 3 + 3 = 6. Reordering the
    // enumeration breaks them.
    bool const isVector = type.vecsize >= 2 && type.vecsize <= 4;
    switch (type.basetype) {
    case SPIRType::Boolean:
        return isVector ? static_cast<VariableType>(type.vecsize - 1) : VARIABLE_TYPE_BOOL;
    case SPIRType::Int:
        return isVector ? static_cast<VariableType>(type.vecsize + 3) : VARIABLE_TYPE_INT;
    case SPIRType::Float:
        return isVector ? static_cast<VariableType>(type.vecsize + 7) : VARIABLE_TYPE_FLOAT;
    case SPIRType::Struct:
        return VARIABLE_TYPE_STRUCT;
    default:
        return VARIABLE_TYPE_UNKNOWN;
    }
}

uint32_t getVariableTypeSize(uint32_t type, uint32_t count) {
    // The comparisons rely on the enumeration placing boolean types before integer and float ones.
    // The type sets only the bytes per component, so count must be the number of components: VEC3
    // with 3 gives 12. For matrices count is the rows, so MAT3 with 3 gives 36.
    if (type <= VARIABLE_TYPE_BVEC4) {
        return count;
    }
    if (type <= VARIABLE_TYPE_VEC4) {
        return 4 * count;
    }
    switch (type) {
    case VARIABLE_TYPE_MAT2:
        return 8 * count;
    case VARIABLE_TYPE_MAT3:
        return 12 * count;
    case VARIABLE_TYPE_MAT4:
        return 16 * count;
    default:
        return 0;
    }
}

uint32_t getFinalType(uint32_t type, uint32_t count) {
    bool const scalarBase =
        type == VARIABLE_TYPE_BOOL || type == VARIABLE_TYPE_INT || type == VARIABLE_TYPE_FLOAT;
    if (scalarBase && count >= 2 && count <= 4) {
        // The vector types directly follow their scalar, so INT with count 3 moves two places on
        // to IVEC3. A count of 1 or above 4 returns the type unchanged.
        return type + count - 1;
    }
    // For matrices the count stands for the columns, and MAT2 is the starting type that 3 or 4
    // columns replace.
    if (type == VARIABLE_TYPE_MAT2 && (count == 3 || count == 4)) {
        return count == 3 ? VARIABLE_TYPE_MAT3 : VARIABLE_TYPE_MAT4;
    }
    return type;
}

void calculateAttributeOffsets(std::vector<StageIOReflection>& variables) {
    // The map sorts by location, so offsets do not depend on the order of the list. Locations 2, 0
    // and 1 with sizes 8, 12 and 16 get offsets 28, 0 and 12. Unused locations take no room and no
    // alignment is added. Variables that share a location get the same offset, and the last one's
    // size counts.
    std::map<uint32_t, uint64_t> sizeByLocation;
    for (StageIOReflection const& v : variables) {
        sizeByLocation[v.location] = v.size;
    }
    std::map<uint32_t, uint64_t> offsetByLocation;
    uint64_t offset = 0;
    for (auto const& [location, size] : sizeByLocation) {
        offsetByLocation[location] = offset;
        offset += size;
    }
    for (StageIOReflection& v : variables) {
        v.offset = offsetByLocation[v.location];
    }
}

MwShaderReflection::MwShaderReflection(uint32_t const* words, uint64_t wordCount) {
    try {
        auto compilerPtr = std::make_unique<spirv_cross::CompilerGLSL>(words, static_cast<size_t>(wordCount));
        // The ids in this list come from the module itself, so they stay valid for the fresh
        // compiler that may replace this one below.
        spirv_cross::ShaderResources const resources = compilerPtr->get_shader_resources();
        // The text is not used. Vulkan semantics: the modules are Vulkan SPIR-V, and without them the
        // compilation throws on separate images and samplers.
        spirv_cross::CompilerGLSL::Options options = compilerPtr->get_common_options();
        options.vulkan_semantics = true;
        compilerPtr->set_common_options(options);
        try {
            (void)compilerPtr->compile();
        } catch (std::exception const& e) {
            // A compilation that stopped halfway can leave marks (such as NonWritable on storage images)
            // that the module does not have: reflect from a fresh compiler.
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                                "Shader reflection: GLSL compilation failed: %s", e.what());
            compilerPtr = std::make_unique<spirv_cross::CompilerGLSL>(words, static_cast<size_t>(wordCount));
        }
        spirv_cross::CompilerGLSL const& compiler = *compilerPtr;

        auto const entryPoints = compiler.get_entry_points_and_stages();
        // Has to be set before the definitions are generated, as each of them copies it. With
        // several entry points the first decides.
        stage = entryPoints.empty()
                    ? MW_SHADER_STAGE_VERTEX
                    : getCorrespondingShaderStageFromExecutionModel(entryPoints[0].execution_model);

        auto addImages = [&](spirv_cross::SmallVector<spirv_cross::Resource> const& list, uint32_t kind,
                             std::vector<BasicReflection>& out) {
            for (spirv_cross::Resource const& resource : list) {
                BasicReflection record = reflectImageOrSampler(compiler, resource, kind);
                // Copies the record into the lists, so it must come before the move on the next
                // line.
                saveDescriptorSetBinding(record);
                out.push_back(std::move(record));
            }
        };
        auto addBlocks = [&](spirv_cross::SmallVector<spirv_cross::Resource> const& list, uint32_t kind,
                             std::vector<BufferReflection>& out) {
            for (spirv_cross::Resource const& resource : list) {
                BufferReflection block = reflectBlock(compiler, resource, kind);
                saveDescriptorSetBinding(block.basic);
                out.push_back(std::move(block));
            }
        };

        // The order of these six calls fixes the order of allBindings. generateBindingDefinitions
        // walks the same lists in the same order; change both together, or an index from
        // getBasicReflectionIndex no longer fits bindingDefinitions.
        addImages(resources.sampled_images, MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, data.combinedImageSamplers);
        addImages(resources.storage_images, MW_DESCRIPTOR_STORAGE_IMAGE, data.storageImages);
        addImages(resources.separate_images, MW_DESCRIPTOR_SAMPLED_IMAGE, data.sampledImages);
        addImages(resources.separate_samplers, MW_DESCRIPTOR_SAMPLER, data.samplers);
        addBlocks(resources.uniform_buffers, MW_DESCRIPTOR_UNIFORM_BUFFER, data.uniformBlocks);
        addBlocks(resources.storage_buffers, MW_DESCRIPTOR_STORAGE_BUFFER, data.storageBlocks);

        for (spirv_cross::Resource const& resource : resources.push_constant_buffers) {
            PushConstantReflection pushConstant;
            pushConstant.name = resource.name;
            // Only the members that the shader uses give a range, so an unused push constant block
            // is listed without ranges. Push constants have no set or binding and stay out of the
            // binding lists.
            for (spirv_cross::BufferRange const& range : compiler.get_active_buffer_ranges(resource.id)) {
                pushConstant.ranges.push_back({range.index, range.offset, range.range});
            }
            data.pushConstants.push_back(std::move(pushConstant));
        }

        data.stageInputs = reflectStageVariables(compiler, resources.stage_inputs);
        data.stageOutputs = reflectStageVariables(compiler, resources.stage_outputs);

        generateBindingDefinitions();
    } catch (std::exception const& e) {
        // spirv_cross::CompilerError for malformed or unsupported modules.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Shader reflection failed: %s",
                                            e.what());
        *this = MwShaderReflection();
    }
}

// Returns the first match. An unknown name gives allBindings.size(), which callers must check
// before using the result as an index.
uint64_t MwShaderReflection::getBasicReflectionIndex(std::string const& name) const {
    for (uint64_t i = 0; i < allBindings.size(); ++i) {
        if (allBindings[i].name == name) {
            return i;
        }
    }
    return allBindings.size();
}

void MwShaderReflection::saveDescriptorSetBinding(BasicReflection const& record) {
    bool found = false;
    // Sets stay in order of first appearance and repeated bindings are kept. Records with set and
    // binding 1/3, 0/0 and 1/4 give set 1 with bindings 3 and 4, then set 0 with binding 0.
    for (DescriptorSetBindings& entry : descriptorSets) {
        if (entry.set == record.set) {
            entry.bindings.push_back(record.binding);
            found = true;
            break;
        }
    }
    if (!found) {
        descriptorSets.push_back({record.set, {record.binding}});
    }
    allBindings.push_back(record);
}

void MwShaderReflection::generateBindingDefinitions() {
    // Makes a repeated call rebuild the list instead of doubling it.
    bindingDefinitions.clear();
    // Access is passed in by resource kind, and the access deduced for an image stays in its
    // record. The set number is not copied; it is found in allBindings at the same index.
    auto add = [&](BasicReflection const& record, uint32_t access) {
        MwBindingDefinition definition;
        definition.type = record.kind;
        definition.stages = stage;
        definition.descriptorCount = record.arraySize;
        definition.binding = record.binding;
        definition.access = access;
        bindingDefinitions.push_back(definition);
    };
    for (BasicReflection const& r : data.combinedImageSamplers) {
        add(r, MW_ACCESS_READ);
    }
    for (BasicReflection const& r : data.storageImages) {
        add(r, MW_ACCESS_WRITE);
    }
    for (BasicReflection const& r : data.sampledImages) {
        add(r, MW_ACCESS_READ);
    }
    for (BasicReflection const& r : data.samplers) {
        add(r, MW_ACCESS_READ);
    }
    for (BufferReflection const& b : data.uniformBlocks) {
        add(b.basic, MW_ACCESS_READ);
    }
    for (BufferReflection const& b : data.storageBlocks) {
        add(b.basic, MW_ACCESS_WRITE);
    }
}

} // namespace mwGfx::mwShaderTools
