#pragma once
// A vector of plain values (internal to the data layer) whose large buffers are mappings of their
// own that grow and shrink in place (mremap), so a column of a million rows never exists twice.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace data {

namespace growarray {
// The buffer of `oldBytes` (capacity) at `p` resized to `newBytes`, holding its first `keepBytes`;
// buffers of kMapBytes and more are mappings of their own. Throws std::bad_alloc.
void* resize(void* p, size_t oldBytes, size_t newBytes, size_t keepBytes);
void release(void* p, size_t bytes);
}  // namespace growarray

// The subset of std::vector the dataset's columns use, for trivially copyable values. Growing
// doubles the capacity: a std::vector would copy every value into a new buffer each time (and once
// more to shrink it), holding old and new at once; here a large buffer is remapped, its pages
// moved rather than copied, and the pages of the capacity not yet written take no memory.
template <class T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    GrowArray() = default;
    GrowArray(const GrowArray& o) { assign(o.begin(), o.end()); }
    GrowArray(GrowArray&& o) noexcept { swap(o); }
    GrowArray& operator=(GrowArray o) noexcept
    {
        swap(o);
        return *this;
    }
    ~GrowArray() { growarray::release(m_p, m_cap * sizeof(T)); }

    size_t size() const { return m_size; }
    size_t capacity() const { return m_cap; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_p; }
    const T* data() const { return m_p; }
    T& operator[](size_t i) { return m_p[i]; }
    const T& operator[](size_t i) const { return m_p[i]; }
    T& back() { return m_p[m_size - 1]; }
    iterator begin() { return m_p; }
    iterator end() { return m_p + m_size; }
    const_iterator begin() const { return m_p; }
    const_iterator end() const { return m_p + m_size; }

    void reserve(size_t n)
    {
        if (n > m_cap)
            setCapacity(n);
    }
    void shrink_to_fit()
    {
        if (m_cap > m_size)
            setCapacity(m_size);
    }
    void clear() { m_size = 0; }
    void swap(GrowArray& o) noexcept
    {
        std::swap(m_p, o.m_p);
        std::swap(m_size, o.m_size);
        std::swap(m_cap, o.m_cap);
    }
    void push_back(const T& v)
    {
        if (m_size == m_cap)
            grow(m_size + 1);
        m_p[m_size++] = v;
    }
    // Inserts [first, last) before `pos`, each converted to T.
    template <class It>
    void insert(const_iterator pos, It first, It last)
    {
        const size_t at = static_cast<size_t>(pos - m_p);
        const auto n = static_cast<size_t>(std::distance(first, last));
        if (m_size + n > m_cap)
            grow(m_size + n);
        if (at < m_size)
            std::memmove(m_p + at + n, m_p + at, (m_size - at) * sizeof(T));
        T* out = m_p + at;
        for (; first != last; ++first)
            *out++ = static_cast<T>(*first);
        m_size += n;
    }
    template <class It>
    void assign(It first, It last)
    {
        clear();
        insert(end(), first, last);
    }
    void erase(const_iterator pos)
    {
        const size_t at = static_cast<size_t>(pos - m_p);
        std::memmove(m_p + at, m_p + at + 1, (m_size - at - 1) * sizeof(T));
        --m_size;
    }

private:
    void grow(size_t need) { setCapacity(std::max({need, m_cap * 2, size_t(16)})); }
    void setCapacity(size_t n)
    {
        m_p = static_cast<T*>(growarray::resize(m_p, m_cap * sizeof(T), n * sizeof(T), m_size * sizeof(T)));
        m_cap = n;
    }

    T* m_p = nullptr;
    size_t m_size = 0;
    size_t m_cap = 0;
};

}  // namespace data
