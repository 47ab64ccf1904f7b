// Holding a Python lock (a threading.RLock that Python code can see and take
// too) from C++ for one scope.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

// Takes `lock` (anything with acquire() and release(), normally a
// threading.RLock) and lets go of it when the scope ends. Needs the GIL.
//
// The lock's own acquire() releases the GIL while it waits, so a waiting
// thread never blocks the holder that needs the GIL to finish. When the
// interpreter finalizes while a daemon thread waits there, CPython ends
// that thread as it asks for the GIL back; the thread parks for good inside
// call_method (gil.hpp), its frames untouched. Should a thread ever unwind
// through the destructor without the GIL, Python is not touched then, and
// the lock dies with the process.
class HeldLock {
 public:
  explicit HeldLock(py::handle lock);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  Ref lock_;
};

}  // namespace kelvane::python
