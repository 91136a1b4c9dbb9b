#pragma once
// Raw native memory: typed addresses, element loads and stores, the process allocator and C strings. The
// operating-system wrappers use it to copy C strings into the program's own buffers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trelmont::c {

template <class T>
class Pointer {
 public:
  Pointer() = default;
  explicit Pointer(T* address) : address_(address) {}

  static Pointer null() { return Pointer(); }
  bool is_null() const { return address_ == nullptr; }
  bool not_null() const { return address_ != nullptr; }
  friend bool operator==(Pointer a, Pointer b) { return a.address_ == b.address_; }

  // The same address seen as a pointer to another element type.
  template <class U>
  Pointer<U> as() const {
    return Pointer<U>(reinterpret_cast<U*>(address_));
  }

  // The element at address + index * sizeof(T). Unaligned addresses are allowed.
  T load(std::int32_t index) const {
    T v;
    std::memcpy(&v,
                reinterpret_cast<const char*>(address_) + std::ptrdiff_t(index) * std::ptrdiff_t(sizeof(T)),
                sizeof(T));
    return v;
  }
  void store(std::int32_t index, T v) const {
    std::memcpy(reinterpret_cast<char*>(address_) + std::ptrdiff_t(index) * std::ptrdiff_t(sizeof(T)), &v,
                sizeof(T));
  }

  T* get() const { return address_; }

 private:
  T* address_ = nullptr;
};

// The byte element. Its load extends the sign (a byte above 127 reads as a negative number); users keep the
// low 8 bits.
struct Byte {
  static std::int32_t load(Pointer<char> p, std::int32_t index) {
    return static_cast<std::int32_t>(static_cast<signed char>(p.load(index)));
  }
};
inline std::int32_t op_get(Pointer<char> p, std::int32_t index) { return Byte::load(p, index); }

// Native memory of `size` bytes from the process's allocator (null when it is exhausted).
inline Pointer<char> malloc(std::size_t size) { return Pointer<char>(static_cast<char*>(std::malloc(size))); }
template <class T>
void free(Pointer<T> p) {
  std::free(p.get());
}
template <class T>
void c_free(Pointer<T> p) {
  std::free(p.get());
}

// Length of a NUL-terminated byte string.
inline std::size_t strlen(Pointer<char> p) { return std::strlen(p.get()); }
// The bytes of a NUL-terminated string, copied into a buffer of our own (empty for a null address).
inline std::string copy_cstring(const char* s) { return s ? std::string(s, std::strlen(s)) : std::string(); }

}  // namespace trelmont::c
