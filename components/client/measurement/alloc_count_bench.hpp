#pragma once

// Benchmark support: counts heap allocations of the whole process, so a
// benchmark can report how many its loop made. Include from exactly one
// source file of a benchmark binary (it replaces the global operator new).

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tolv::measurement::bench {
inline std::atomic<std::size_t> g_allocations{0};
}  // namespace tolv::measurement::bench

void* operator new(std::size_t size) {
  tolv::measurement::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
