// Must not compile: the test that builds it (tests/native/CMakeLists.txt)
// passes only on with_gil's refusal. REFUSED names the result's type. Work
// whose result holds a Python reference would hand that reference out past
// the point where the GIL is released again, to be used or let go without
// it.
#include "python/gil.hpp"

namespace kp = kelvane::python;

void hands_a_reference_out() {
  kp::with_gil([] { return REFUSED(); });
}
