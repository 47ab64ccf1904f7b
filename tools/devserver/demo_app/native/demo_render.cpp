// A tiny native library of the demo app. The launcher loads every library of a
// new version once before its first start; the app itself calls into it to
// show that the library it was prepared with works.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t kelvane_demo_answer() { return 42; }

// A checksum over a caller's buffer (FNV-1a): real work, cheap to verify from
// Python.
__attribute__((visibility("default"))) uint32_t kelvane_demo_checksum(const unsigned char* data, uint64_t size) {
  uint32_t hash = 2166136261u;
  for (uint64_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}
