/*
 * Stores settings variables as owned raw pointers in a hash map. Names are lowered on both storing
 * and lookup, so any spelling of the case finds the same entry. A variable is deleted when it is
 * replaced or cleared, and a move empties the source so that no pointer has two owners.
 */
#include "foundation/CVars.h"

#include <cstdlib>

#include "foundation/Log.h"

namespace mw {

void toLowerCase(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

namespace {

std::string lowered(const std::string& name) {
    std::string key = name;
    toLowerCase(key);
    return key;
}

} // namespace

CVars::CVars() {
    vars_.max_load_factor(1.0f);
}

CVars::~CVars() {
    clear();
}

CVars::CVars(CVars&& other) noexcept : vars_(std::move(other.vars_)) {
    // The standard leaves a moved-from map unspecified, so it is emptied explicitly, without
    // deleting anything.
    other.vars_.clear();
}

CVars& CVars::operator=(CVars&& other) noexcept {
    if (this != &other) {
        clear();
        vars_ = std::move(other.vars_);
        other.vars_.clear();
    }
    return *this;
}

void CVars::clear() {
    for (auto& entry : vars_) {
        delete entry.second;
    }
    vars_.clear();
}

ICVar* CVars::getVar(const std::string& name) const {
    auto it = vars_.find(lowered(name));
    return it == vars_.end() ? nullptr : it->second;
}

void CVars::setVar(const std::string& name, ICVar* var) {
    if (var == nullptr) {
        return;
    }
    // A new name yields a null slot, and deleting null does nothing.
    ICVar*& slot = vars_[lowered(name)];
    if (slot != var) {
        delete slot;
        slot = var;
    }
}

} // namespace mw

namespace mwGfx {

mw::CVars* MarrowGlobalObject::singleton = new mw::CVars();

void MarrowGlobalObject::shutdown(int code) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Debug, 2048, "Shutting Down with code %d", code);
    fflush(stdout);
    std::exit(code);
}

} // namespace mwGfx
