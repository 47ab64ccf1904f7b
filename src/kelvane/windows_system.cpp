// kelvane.windows_system: a few Windows process queries and one process
// setting, made directly through kernel32, for the app that the launcher
// loads. Elsewhere kernel32 is missing: the guarded operations answer None or
// do nothing, and the others raise OSError.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01 (UTC).
constexpr long long kFiletimeUnixEpoch = 116444736000000000LL;
// Handles are pointer-sized; this module is built for 64-bit processes.
constexpr unsigned kHandleBits = sizeof(void*) * 8;

// HANDLE(value): None for a null handle, else the value taken at full
// pointer width, so that the pseudo handle -1 reads as all bits set, as
// kernel32 returns it.
void handle_post_init(py::handle self) {
  kp::Ref value = kp::get_attr(self, "value");
  if (value.is_none()) return;
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    kp::raise_error(PyExc_TypeError, std::string("HANDLE value must be an int or None, not ") +
                                         Py_TYPE(value.ptr())->tp_name);
  // Signed (as -1 is written) or unsigned, but nothing wider than a pointer.
  py::int_ span = kp::call_method(py::int_(1), "__lshift__", kHandleBits).cast<py::int_>();
  py::int_ low = py::int_(0) - kp::call_method(span, "__rshift__", 1).cast<py::int_>();
  py::int_ number = value.cast<py::int_>();  // the value itself, held by `value` too
  if (number < low || number >= span)
    kp::raise_error(PyExc_OverflowError, "HANDLE value does not fit " + std::to_string(kHandleBits) + " bits");
  kp::Ref bits = kp::call_method(value, "__and__", span - py::int_(1));
  kp::Ref setattr = kp::get_attr(kp::get_attr(kp::import_module("builtins"), "object"), "__setattr__");
  kp::call(setattr, self, "value", bits.cast<unsigned long long>() == 0 ? kp::Ref(py::none()) : bits);
}

#ifdef _WIN32

// The Win32 structures the calls fill, in their own layout.
struct MemoryStatus {  // MEMORYSTATUSEX
  std::uint32_t length, load;
  std::uint64_t total_phys, avail_phys, total_page, avail_page, total_virtual, avail_virtual, avail_extended;
};
struct ProcessMemoryCounters {  // PROCESS_MEMORY_COUNTERS_EX
  std::uint32_t cb, page_fault_count;
  std::size_t peak_working_set, working_set, quota_peak_paged, quota_paged, quota_peak_nonpaged,
      quota_nonpaged, pagefile, peak_pagefile, private_bytes;
};
struct FileBasicInfo {  // FILE_BASIC_INFO
  std::int64_t creation, access, write, change;
  std::uint32_t attributes;
};
struct PowerThrottlingState {  // PROCESS_POWER_THROTTLING_STATE
  std::uint32_t version, control_mask, state_mask;
};
static_assert(sizeof(MemoryStatus) == 64);
static_assert(sizeof(ProcessMemoryCounters) == (sizeof(void*) == 8 ? 80 : 44));
static_assert(sizeof(FileBasicInfo) == 40);
static_assert(sizeof(PowerThrottlingState) == 12);

// The kernel32 entry points, resolved once by name so that a missing one is
// a load failure rather than a failure to start the process.
struct Kernel32 {
  HMODULE module;
  HANDLE(WINAPI* GetCurrentProcess)();
  HANDLE(WINAPI* OpenProcess)(DWORD, BOOL, DWORD);
  HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* K32GetProcessMemoryInfo)(HANDLE, void*, DWORD);
  BOOL(WINAPI* GetFileInformationByHandleEx)(HANDLE, int, void*, DWORD);
  BOOL(WINAPI* SetProcessInformation)(HANDLE, int, void*, DWORD);
  UINT(WINAPI* GetConsoleCP)();
  BOOL(WINAPI* GlobalMemoryStatusEx)(void*);
};

// The last-error code is read right after each call, on the calling thread,
// before anything else can overwrite it.
template <class Fn, class... Args>
auto call(DWORD& last_error, Fn fn, Args... args) {
  auto result = fn(args...);
  last_error = ::GetLastError();
  return result;
}

[[noreturn]] void raise_windows_error(DWORD code, py::handle filename = {}) {
  PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(code),
                                               filename ? filename.ptr() : nullptr);
  throw py::error_already_set();
}

// Runs without the GIL: the loader lock may be held by a thread that waits
// for the GIL. Returns 0 or the last-error code of the step that failed.
template <class T>
DWORD resolve(HMODULE module, T& slot, const char* name) {
  slot = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return slot ? 0 : ::GetLastError();
}

DWORD load(Kernel32& k) {
  k.module = ::LoadLibraryW(L"kernel32.dll");
  if (!k.module) return ::GetLastError();
  DWORD err = 0;
  for (DWORD e : {resolve(k.module, k.GetCurrentProcess, "GetCurrentProcess"),
                  resolve(k.module, k.OpenProcess, "OpenProcess"),
                  resolve(k.module, k.CreateFileW, "CreateFileW"),
                  resolve(k.module, k.CloseHandle, "CloseHandle"),
                  resolve(k.module, k.K32GetProcessMemoryInfo, "K32GetProcessMemoryInfo"),
                  resolve(k.module, k.GetFileInformationByHandleEx, "GetFileInformationByHandleEx"),
                  resolve(k.module, k.SetProcessInformation, "SetProcessInformation"),
                  resolve(k.module, k.GetConsoleCP, "GetConsoleCP"),
                  resolve(k.module, k.GlobalMemoryStatusEx, "GlobalMemoryStatusEx")})
    if (!err) err = e;
  if (err) ::FreeLibrary(k.module);
  return err;
}

// The binding lives for the process. It is published under the GIL, so two
// threads that loaded at once keep the first one; a failed load publishes
// nothing and the next call tries again.
Kernel32* g_kernel32 = nullptr;
PyObject* g_binding = nullptr;

const Kernel32& kernel32() {
  if (g_kernel32) return *g_kernel32;
  auto k = std::make_unique<Kernel32>();
  DWORD err = kp::without_gil([&] { return load(*k); });
  if (err) raise_windows_error(err);
  if (!g_kernel32) g_kernel32 = k.release();
  return *g_kernel32;
}

py::object load_kernel32() {
  kernel32();
  if (!g_binding) {
    // An opaque token of the binding: the calls themselves are made from C++.
    kp::Ref token = kp::module_attr("kelvane.windows_system", "Kernel32")();
    g_binding = token.release();  // lives as long as the binding
  }
  return py::reinterpret_borrow<py::object>(g_binding);
}

bool has_console() { return kernel32().GetConsoleCP() != 0; }

py::object physical_memory() {
  MemoryStatus status{};
  status.length = sizeof status;
  BOOL ok = FALSE;
  if (auto failure = kp::python_error([&] {
        const Kernel32& k = kernel32();
        ok = kp::without_gil([&] { return k.GlobalMemoryStatusEx(&status); });
      })) {
    if (!failure.matches(PyExc_OSError)) failure.raise();
    return py::none();
  }
  if (!ok) return py::none();
  return py::make_tuple(status.total_phys, status.avail_phys);
}

py::object process_memory_counters(py::object pid) {
  const Kernel32* k = nullptr;
  if (auto failure = kp::python_error([&] { k = &kernel32(); })) {
    if (!failure.matches(PyExc_OSError)) failure.raise();
    return py::none();
  }
  if (!PyLong_Check(pid.ptr()))
    kp::raise_error(PyExc_TypeError, std::string("process id must be an int, not ") + Py_TYPE(pid.ptr())->tp_name);
  if (pid < py::int_(0) || pid > py::int_(0xFFFFFFFFull))
    kp::raise_error(PyExc_OverflowError, "process id does not fit 32 bits");
  DWORD id = static_cast<DWORD>(pid.cast<unsigned long long>());
  HANDLE process = kp::without_gil([&] { return k->OpenProcess(0x1010, FALSE, id); });
  if (!process) return py::none();
  ProcessMemoryCounters counters{};
  counters.cb = sizeof counters;
  BOOL ok = kp::without_gil([&] {
    BOOL got = k->K32GetProcessMemoryInfo(process, &counters, counters.cb);
    k->CloseHandle(process);
    return got;
  });
  if (!ok) return py::none();
  return py::make_tuple(counters.working_set, counters.private_bytes, counters.peak_working_set);
}

py::int_ file_change_time_ns(py::object path) {
  const Kernel32& k = kernel32();
  py::object text = py::str(kp::call_method(kp::import_module("os"), "fspath", path));
  Py_ssize_t size = 0;
  wchar_t* wide = PyUnicode_AsWideCharString(text.ptr(), &size);
  if (!wide) throw py::error_already_set();
  std::unique_ptr<wchar_t, void (*)(void*)> owned(wide, &PyMem_Free);
  FileBasicInfo info{};
  DWORD error = 0;
  bool opened = false;
  BOOL ok = FALSE;
  kp::without_gil([&] {
    HANDLE file = call(error, k.CreateFileW, wide, 0x80, 7, nullptr, 3, 0x2000000, nullptr);
    opened = file && file != INVALID_HANDLE_VALUE;
    if (opened) {
      ok = call(error, k.GetFileInformationByHandleEx, file, 0, &info, static_cast<DWORD>(sizeof info));
      // Closed before the result is looked at; `error` keeps the query's code.
      k.CloseHandle(file);
    }
  });
  if (!opened || !ok) raise_windows_error(error, text);
  // Exact: the interval count times 100 does not fit 64 bits for every value.
  py::int_ intervals(static_cast<long long>(info.change));
  return py::int_((intervals - py::int_(kFiletimeUnixEpoch)) * py::int_(100));
}

void disable_power_throttling(py::object process_handle) {
  // A missing binding, an operating-system error or a handle that cannot be
  // passed: the setting is a best effort, so a failure is let go.
  kp::python_error([&] {
    try {
      const Kernel32& k = kernel32();
      HANDLE target;
      if (process_handle.is_none()) {
        target = k.GetCurrentProcess();
      } else {
        // A plain int is read like HANDLE(int): at full pointer width.
        kp::Ref handle = PyLong_Check(process_handle.ptr())
                             ? kp::module_attr("kelvane.windows_system", "HANDLE")(process_handle)
                             : kp::Ref::borrow(process_handle);
        kp::Ref value = kp::get_attr(handle, "value");
        if (value.is_none()) return;
        target = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value.cast<unsigned long long>()));
      }
      PowerThrottlingState state{1, 1, 0};
      kp::without_gil([&] { k.SetProcessInformation(target, 4, &state, static_cast<DWORD>(sizeof state)); });
    } catch (py::cast_error&) {
    }
  }).reset();
}

#else  // no kernel32 on this system

[[noreturn]] void raise_missing() {
  kp::raise_instance(kp::call(PyExc_OSError, ENOSYS, "kernel32 is not available on this system"));
}

py::object load_kernel32() { raise_missing(); }
bool has_console() { raise_missing(); }
py::object physical_memory() { return py::none(); }
py::object process_memory_counters(py::object) { return py::none(); }
py::int_ file_change_time_ns(py::object) { raise_missing(); }
void disable_power_throttling(py::object) {}

#endif

}  // namespace

PYBIND11_MODULE(windows_system, m) {
  m.doc() = "Windows process queries and settings made through kernel32.";

  m.attr("FILETIME_UNIX_EPOCH") = py::int_(kFiletimeUnixEpoch);

  py::dict handle_ns;
  handle_ns["__post_init__"] = kp::method(py::cpp_function(&handle_post_init));
  handle_ns["__doc__"] = "A Win32 HANDLE: a pointer-sized opaque value; a null handle reads as None.";
  kp::make_record(m, "HANDLE", {{"value", py::none()}}, handle_ns);
  kp::make_class(m, "Kernel32", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 py::dict(py::arg("__doc__") = "The process-wide kernel32 binding."));

  m.def("load_kernel32", &load_kernel32, "The process-wide kernel32 binding; raises OSError without kernel32.");
  m.def("has_console", &has_console, "True when the process has a console.");
  m.def("physical_memory", &physical_memory, "(total, available) physical memory in bytes, or None.");
  m.def("process_memory_counters", &process_memory_counters, py::arg("pid"),
        "(working set, private bytes, peak working set) of a process in bytes, or None.");
  m.def("file_change_time_ns", &file_change_time_ns, py::arg("path"),
        "The change time of a file or folder in nanoseconds since 1970-01-01 UTC.");
  m.def("disable_power_throttling", &disable_power_throttling, py::arg("process_handle") = py::none(),
        "Opts a process (default: this one) out of execution-speed power throttling.");
}
