// kelvane.gui.taskbar_identity: gives the launcher process on Windows an
// explicit application identity for the taskbar (the shell's application
// user model id), so that its windows group under the launcher's own entry.
// Elsewhere it does nothing.
#include <pybind11/pybind11.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "python/module_attr.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

// The failure of a shell call as the user reads it: the HRESULT as 8
// upper-case hex digits of its 32-bit form. Written with to_chars so that no
// locale can touch it. Built on every platform so that it is tested too.
std::string hresult_text(std::int32_t result) {
  std::array<char, 8> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                 static_cast<std::uint32_t>(result), 16);
  std::string hex(digits.data(), end);
  for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return "Cannot set Windows taskbar identity (HRESULT 0x" + std::string(8 - hex.size(), '0') + hex + ").";
}

// None for a result of 0 or more (a positive result counts as success);
// OSError(result, text) for a failure.
void check_hresult(std::int32_t result) {
  if (result >= 0) return;
  PyErr_SetObject(PyExc_OSError, py::make_tuple(result, hresult_text(result)).ptr());
  throw py::error_already_set();
}

void set_taskbar_identity() {
#ifdef _WIN32
  py::str name = kp::str_of(kp::setting("APPLICATION_NAME"));
  Py_ssize_t size = 0;
  wchar_t* wide = PyUnicode_AsWideCharString(name.ptr(), &size);
  if (!wide) throw py::error_already_set();
  // Looked up at each call: shell32 is not needed to load this module.
  using SetId = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (!shell) {
    PyMem_Free(wide);
    PyErr_SetFromWindowsErr(0);
    throw py::error_already_set();
  }
  auto set_id = reinterpret_cast<SetId>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"));
  if (!set_id) {
    PyMem_Free(wide);
    PyErr_SetFromWindowsErr(0);
    throw py::error_already_set();
  }
  HRESULT result = set_id(wide);
  PyMem_Free(wide);
  check_hresult(static_cast<std::int32_t>(result));
#endif
}

}  // namespace

PYBIND11_MODULE(taskbar_identity, m) {
  m.doc() = "The launcher's taskbar identity on Windows (nothing elsewhere).";
  py::module_::import("kelvane.settings");
  m.def("set_taskbar_identity", &set_taskbar_identity,
        "Gives this process the taskbar identity settings.APPLICATION_NAME on Windows; OSError when the shell "
        "refuses it. Does nothing on other platforms.");
  m.def("_check_hresult", &check_hresult, py::arg("result"),
        "None for a shell result of 0 or more; else the OSError that set_taskbar_identity raises for it.");
}
