// An owned, optional object that copies deeply: the parameter set keeps its
// annotation, profile and thumbnail holders this way, so that assigning one
// set to another copies them instead of sharing them.
#pragma once

#include <memory>
#include <utility>

namespace velmora {

template <typename T>
class TIEOwned {
public:
    TIEOwned() = default;
    TIEOwned(const TIEOwned& other) { *this = other; }
    TIEOwned(TIEOwned&&) noexcept = default;
    TIEOwned& operator=(TIEOwned&&) noexcept = default;
    TIEOwned& operator=(const TIEOwned& other) {
        if (this == &other) return *this;
        if (!other.m_ptr) {
            m_ptr.reset();
        } else {
            auto copy = std::make_unique<T>();
            CopyInto(*copy, *other.m_ptr);
            m_ptr = std::move(copy);
        }
        return *this;
    }

    bool Exists() const { return m_ptr != nullptr; }
    // Creates the object on first request.
    T& Get() {
        if (!m_ptr) m_ptr = std::make_unique<T>();
        return *m_ptr;
    }
    T* Peek() const { return m_ptr.get(); }
    void Free() { m_ptr.reset(); }
    void Reset(std::unique_ptr<T> p) { m_ptr = std::move(p); }

private:
    // Types that are not copyable (TIEBitmap) provide Assign.
    static void CopyInto(T& dst, const T& src) {
        if constexpr (std::is_copy_assignable_v<T>)
            dst = src;
        else
            dst.Assign(src);
    }
    std::unique_ptr<T> m_ptr;
};

}  // namespace velmora
