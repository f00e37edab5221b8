#pragma once

// Shader reflection cache file: a flat little-endian stream without padding. A string is a u32 byte count
// and the bytes; a list is a u32 element count and the elements. 64-bit record fields are written as their
// low 32 bits; kinds, access flags and variable types as u16. The file starts with the u16 version.

#include "gfx/shadertools/ShaderReflection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace mwGfx::mwShaderTools {

inline constexpr uint16_t c_serializationVersionNumber = 1;

// Writes to an open file; failed stays set after the first write that does not complete.
struct ReflectionFileWriter {
    std::FILE* file = nullptr;
    bool failed = false;
};

// Reads from the bytes of a whole file; failed is set by the first read that would pass the end, and
// later reads then give nothing.
struct ReflectionFileReader {
    unsigned char const* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool failed = false;
    size_t remaining() const { return size - position; }
};

void writeString(ReflectionFileWriter& out, std::string const& text);
void serializeBasicReflection(ReflectionFileWriter& out, BasicReflection const& record);
void serializeStructMemberReflection(ReflectionFileWriter& out, StructMemberReflection const& record);
void serializeBufferReflection(ReflectionFileWriter& out, BufferReflection const& record);
void serializeBufferRangeReflection(ReflectionFileWriter& out, BufferRangeReflection const& record);
void serializePushConstant(ReflectionFileWriter& out, PushConstantReflection const& record);
void serializeStageIOReflection(ReflectionFileWriter& out, StageIOReflection const& record);
void serializeDescriptorSetBindings(ReflectionFileWriter& out, DescriptorSetBindings const& record);
void serializeBindingDefinition(ReflectionFileWriter& out, MwBindingDefinition const& record);
void serializeRawData(ReflectionFileWriter& out, ShaderReflectionData const& record);
void serializeShaderReflection(ReflectionFileWriter& out, MwShaderReflection const& record);

// Each reader returns false (and sets in.failed) when the bytes end early or a count is larger than the
// bytes that remain could hold.
bool readString(ReflectionFileReader& in, std::string& text);
bool deserializeBasicReflection(ReflectionFileReader& in, BasicReflection& record);
bool deserializeStructMemberReflection(ReflectionFileReader& in, StructMemberReflection& record);
bool deserializeBufferReflection(ReflectionFileReader& in, BufferReflection& record);
bool deserializeBufferRangeReflection(ReflectionFileReader& in, BufferRangeReflection& record);
bool deserializePushConstant(ReflectionFileReader& in, PushConstantReflection& record);
bool deserializeStageIOReflection(ReflectionFileReader& in, StageIOReflection& record);
bool deserializeDescriptorSetBindings(ReflectionFileReader& in, DescriptorSetBindings& record);
bool deserializeBindingDefinition(ReflectionFileReader& in, MwBindingDefinition& record);
bool deserializeRawData(ReflectionFileReader& in, ShaderReflectionData& record);
bool deserializeShaderReflection(ReflectionFileReader& in, MwShaderReflection& record);

} // namespace mwGfx::mwShaderTools
