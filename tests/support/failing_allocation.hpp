// Allocation that fails on request, for the tests of what the threads do
// without memory: replaces the global operator new, so it is included by
// one source file of a test binary only (the pipeline's suites, of which a
// build has one: pipeline_test where files are mapped, pipeline_reads_test
// elsewhere).
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// Allocation that fails on request: the allocation numbered
// failingAllocation (from 0, counted from when it is set) throws
// std::bad_alloc, and with failFromThereOn every one after it too. Any
// thread may allocate.
namespace {
std::atomic<long> allocationsBeforeFailure{-1};  // -1: none fails
std::atomic<bool> failFromThereOn{false};
}  // namespace

// Not inlined: the compiler would take the free() of what new returned for
// a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
    const long before = allocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed);
    if (before == 0 || (before < 0 && failFromThereOn.load(std::memory_order_relaxed))) {
      allocationsBeforeFailure.store(failFromThereOn ? 0 : -1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// The nothrow forms too, which GoogleTest 1.16 uses: left to the runtime,
// AddressSanitizer's new would meet the free() above.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
