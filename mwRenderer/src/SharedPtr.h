#pragma once

// Intrusive reference-counted pointer to a render resource. Textures and buffers count through their
// increaseRefCount/decreaseRefCount; the other resources (derived from RenderResource) are counted
// here directly, and destroy() is called when the count falls from 1 to 0. A null pointer is never
// counted.

#include "mwRenderer/src/RenderResource.h"

#include <cstddef>
#include <type_traits>

namespace mwRenderer {

template <typename T> class SharedPtr {
public:
    SharedPtr() = default;
    SharedPtr(std::nullptr_t) {}
    SharedPtr(T* pointer) : ptr_(pointer) { acquire(ptr_); }
    SharedPtr(const SharedPtr& other) : ptr_(other.ptr_) { acquire(ptr_); }
    SharedPtr(SharedPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~SharedPtr() { release(ptr_); }

    SharedPtr& operator=(const SharedPtr& other) {
        assign(other.ptr_);
        return *this;
    }
    SharedPtr& operator=(SharedPtr&& other) noexcept {
        if (this != &other) {
            T* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            // Also right when both held the same object: that object loses the moved-from reference.
            release(old);
        }
        return *this;
    }
    SharedPtr& operator=(T* pointer) {
        assign(pointer);
        return *this;
    }

    void reset() {
        T* old = ptr_;
        ptr_ = nullptr;
        release(old);
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    friend bool operator==(const SharedPtr& a, const SharedPtr& b) { return a.ptr_ == b.ptr_; }
    friend bool operator==(const SharedPtr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

private:
    void assign(T* pointer) {
        if (pointer == ptr_) {
            return;
        }
        T* old = ptr_;
        ptr_ = nullptr;
        release(old);
        ptr_ = pointer;
        acquire(ptr_);
    }

    static void acquire(T* p) {
        if (p == nullptr) {
            return;
        }
        if constexpr (std::is_base_of_v<RenderResource, T>) {
            ++p->refCount;
        } else {
            p->increaseRefCount();
        }
    }

    static void release(T* p) {
        if (p == nullptr) {
            return;
        }
        if constexpr (std::is_base_of_v<RenderResource, T>) {
            if (--p->refCount == 0) {
                p->destroy();
            }
        } else {
            p->decreaseRefCount();
        }
    }

    T* ptr_ = nullptr;
};

} // namespace mwRenderer
