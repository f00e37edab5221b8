#include "ecs/TypeInfo.h"

#include <mutex>

namespace mwScene {

namespace {
// Registration may come from any thread's first use of a class; the lock keeps the maps whole.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
} // namespace

TypeInfoData& TypeInfoData::instance() {
    static TypeInfoData data;
    return data;
}

TypeInfo createTypeInfo(const char* name) {
    TypeInfoData& data = TypeInfoData::instance();
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = data.nameToId.find(name);
    if (it != data.nameToId.end()) {
        return TypeInfo{it->second};
    }
    ++data.lastTypeId;
    data.nameToId.emplace(name, data.lastTypeId);
    data.idToName.emplace(data.lastTypeId, name);
    return TypeInfo{data.lastTypeId};
}

const char* TypeInfo::getName() const {
    TypeInfoData& data = TypeInfoData::instance();
    std::lock_guard<std::mutex> lock(registryMutex());
    return data.idToName.at(id).c_str();
}

} // namespace mwScene
