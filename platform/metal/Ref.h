#pragma once
// Intrusive reference counting for every object of the layer.
#include <atomic>
#include <cstdint>
#include <utility>

namespace mtl {

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            lastReleased();
    }
    // Drops a reference unless it is the last one; false leaves the caller holding it.
    bool releaseUnlessLast() {
        uint32_t n = refs_.load(std::memory_order_relaxed);
        while (n > 1)
            if (refs_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        return false;
    }
    // Takes a reference unless the count has already reached 0 (the object is on its way out).
    bool retainUnlessGone() {
        uint32_t n = refs_.load(std::memory_order_relaxed);
        while (n != 0)
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        return false;
    }
    uint32_t retainCount() const { return refs_.load(std::memory_order_relaxed); }

protected:
    virtual ~Object() = default;
    // Runs when the count reaches 0.
    virtual void lastReleased() { delete this; }

private:
    std::atomic<uint32_t> refs_{1};
};

// Strong reference. Factories return a Ref that owns the object's first reference.
template <class T> class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(T* p) : p_(p) {
        if (p_)
            p_->retain();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U> Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
    ~Ref() {
        if (p_)
            p_->release();
    }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a reference the caller already owns.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }

    // Gives up the reference without releasing it: the caller has taken it over.
    T* detach() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const Ref& o) const { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

} // namespace mtl
