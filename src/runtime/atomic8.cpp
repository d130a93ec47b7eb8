// The 8-byte atomic operations that OpenSSL's libcrypto.a asks of libatomic
// on ARMv5TE, which has no instruction for them (the ARMv6 build). The
// cross compiler's libatomic.a has them, but picks among variants at start,
// and one of those is ARMv7 code, which would mark the whole executable as
// ARMv7. One lock serialises them all; libcrypto uses them for its rarely
// changed flags, and __atomic_is_lock_free says no, so it takes its own
// lock path where it has one. Names of further operations show up as link
// errors, should a new caller need them.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

}  // namespace

extern "C" {

std::uint64_t AtomicLoad8(const volatile std::uint64_t* p, int) __asm__("__atomic_load_8");
void AtomicStore8(volatile std::uint64_t* p, std::uint64_t v, int) __asm__("__atomic_store_8");
std::uint64_t AtomicFetchAdd8(volatile std::uint64_t* p, std::uint64_t v,
                              int) __asm__("__atomic_fetch_add_8");
std::uint64_t AtomicFetchOr8(volatile std::uint64_t* p, std::uint64_t v,
                             int) __asm__("__atomic_fetch_or_8");
bool AtomicIsLockFree(std::size_t size, const volatile void*) __asm__("__atomic_is_lock_free");

std::uint64_t AtomicLoad8(const volatile std::uint64_t* p, int) {
  std::lock_guard hold(lock());
  return *p;
}

void AtomicStore8(volatile std::uint64_t* p, std::uint64_t v, int) {
  std::lock_guard hold(lock());
  *p = v;
}

std::uint64_t AtomicFetchAdd8(volatile std::uint64_t* p, std::uint64_t v, int) {
  std::lock_guard hold(lock());
  const std::uint64_t old = *p;
  *p = old + v;
  return old;
}

std::uint64_t AtomicFetchOr8(volatile std::uint64_t* p, std::uint64_t v, int) {
  std::lock_guard hold(lock());
  const std::uint64_t old = *p;
  *p = old | v;
  return old;
}

// Up to four bytes, g++ inlines the operations (with the kernel's helpers).
bool AtomicIsLockFree(std::size_t size, const volatile void*) { return size <= 4; }

}  // extern "C"
