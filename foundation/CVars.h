#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace mw {

// Value kind of a configuration variable. Tags 0 and 7 are not used.
enum class CVarType : uint64_t {
    Int = 1,
    UInt = 2,
    Float = 3,
    Double = 4,
    Bool = 5,
    String = 6,
    IVec2 = 8,
    Vec2 = 9,
    IVec3 = 10,
    Vec3 = 11,
    IVec4 = 12,
    Vec4 = 13,
};

// A configuration variable without its value. The registry owns variables and deletes
// them through this type.
struct ICVar {
    explicit ICVar(CVarType tag) : type(tag) {}
    virtual ~ICVar() = default;

    ICVar(const ICVar&) = delete;
    ICVar& operator=(const ICVar&) = delete;

    const CVarType type;
    // The config-file and command-line parsers leave a locked variable unchanged.
    bool locked = false;
};

template <typename T, CVarType N> struct CVar final : ICVar {
    using ValueType = T;
    static constexpr CVarType kType = N;

    CVar() : ICVar(N), value() {}
    explicit CVar(T initial) : ICVar(N), value(std::move(initial)) {}

    T value;
};

using CVarInt = CVar<int, CVarType::Int>;
using CVarUInt = CVar<uint32_t, CVarType::UInt>;
using CVarFloat = CVar<float, CVarType::Float>;
using CVarDouble = CVar<double, CVarType::Double>;
using CVarBool = CVar<bool, CVarType::Bool>;
using CVarString = CVar<std::string, CVarType::String>;
using CVarIVec2 = CVar<glm::ivec2, CVarType::IVec2>;
using CVarVec2 = CVar<glm::vec2, CVarType::Vec2>;
using CVarIVec3 = CVar<glm::ivec3, CVarType::IVec3>;
using CVarVec3 = CVar<glm::vec3, CVarType::Vec3>;
using CVarIVec4 = CVar<glm::ivec4, CVarType::IVec4>;
using CVarVec4 = CVar<glm::vec4, CVarType::Vec4>;

// Lower-cases ASCII letters in place.
void toLowerCase(std::string& text);

// The settings registry: owned variables by lower-cased name, so names are case-insensitive.
class CVars {
public:
    CVars();
    ~CVars();
    CVars(CVars&& other) noexcept;
    CVars& operator=(CVars&& other) noexcept;
    CVars(const CVars&) = delete;
    CVars& operator=(const CVars&) = delete;

    void init() { clear(); }
    // Deletes every variable and removes all entries.
    void clear();

    ICVar* getVar(const std::string& name) const;
    // Stores var under the name and takes ownership; a variable already stored under the
    // name is deleted first. Storing the variable that is already stored changes nothing.
    void setVar(const std::string& name, ICVar* var);

    // The variable of that name when its type tag is V's, else null.
    template <typename V> V* get(const std::string& name) const {
        ICVar* var = getVar(name);
        return var != nullptr && var->type == V::kType ? static_cast<V*>(var) : nullptr;
    }

    template <typename V> V* set(const std::string& name, V* var) {
        setVar(name, var);
        return var;
    }

    size_t size() const { return vars_.size(); }

private:
    std::unordered_map<std::string, ICVar*> vars_;
};

} // namespace mw

namespace mwGfx {

struct MarrowGlobalObject {
    // The process-wide registry, created before main and never deleted.
    static mw::CVars* singleton;

    // Logs "Shutting Down with code <code>" and ends the process with that status.
    [[noreturn]] static void shutdown(int code);
};

} // namespace mwGfx
