#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace mwScene {

// A 16-bit id per registered class name; 0 is never given.
struct TypeInfo {
    uint16_t id = 0;

    // The registered name of the id; std::out_of_range for an id that was never given.
    const char* getName() const;
};

// The process-wide registry of type names. Ids are handed out in first-use order.
class TypeInfoData {
public:
    static TypeInfoData& instance();

    uint16_t lastTypeId = 0;
    std::unordered_map<std::string, uint16_t> nameToId;
    std::unordered_map<uint16_t, std::string> idToName;
};

TypeInfo createTypeInfo(const char* name);

// The cached type id of T, registered under T::c_typeName at first use.
template <typename T> struct MetaTypeInfo {
    static TypeInfo getTypeInfo() {
        static const TypeInfo info = createTypeInfo(T::c_typeName);
        return info;
    }
};

} // namespace mwScene
