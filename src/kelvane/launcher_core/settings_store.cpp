// kelvane.launcher_core.settings_store: the user's settings.json, read
// forgivingly and rewritten whole under one process-wide lock, plus the
// option, consent and pending-submission values kept in it.
#include <pybind11/pybind11.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "python/datetime.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/held_lock.hpp"
#include "python/json.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.launcher_core.settings_store";
constexpr const char* kFileTools = "kelvane.account_access.file_tools";
constexpr const char* kFileName = "settings.json";
constexpr int kConsentTextVersion = 5;
constexpr const char* kSeamsKey = "follow_reference_seams";
constexpr const char* kSubmissionKey = "crop_upload_submission";
constexpr const char* kConsentKey = "crop_upload_consent";
constexpr const char* kVersionKey = "consent_text_version";
constexpr const char* kDateKey = "consent_date";
constexpr const char* kDismissedKey = "crop_upload_prompt_dismissed";
// Far above anything this module writes (a few KiB); a larger file, or one
// that is not a regular file at all, is damaged content. Saves refuse to
// write more, so the module never writes a file it would then refuse.
constexpr std::size_t kMaxFileSize = 4u << 20;

const kp::Logger kLog(kModule);

kp::Ref settings_path();

// The advisory lock that keeps the saves of other processes apart: flock()
// on a file beside settings.json (settings.json itself cannot carry it, as
// every save replaces it with a new file). It is taken by the outermost
// SettingsLock of this process and released with it; the depth count and
// the descriptor are only touched while _SETTINGS_LOCK is held.
struct FileLock {
  int depth = 0;
  core::UniqueFd fd;
};
FileLock g_file_lock;

constexpr const char* kLockName = ".settings.json.lock";

// Opens and locks the lock file, waiting for another process's save to end.
// Runs without the GIL. An invalid descriptor when the folder or the lock
// file cannot be made: the save then goes on without it and meets the same
// failure itself when it writes, as it would have done anyway.
core::UniqueFd lock_settings_folder(const std::string& folder) {
  try {
    core::make_dirs(folder);
    return core::lock_file(core::join_path(folder, kLockName));
  } catch (const core::OsError&) {
    return core::UniqueFd();
  }
}

// Holds the module's _SETTINGS_LOCK, a threading.RLock, for one scope, and
// with it the file lock. Its acquire() releases the GIL while it waits, so
// waiting here never blocks the thread that holds the lock and needs the
// GIL to finish its save; the file lock is waited for without the GIL too.
class SettingsLock {
 public:
  // A failure before the depth is counted lets go of _SETTINGS_LOCK again
  // (as the member is destroyed) and leaves the file lock untaken.
  SettingsLock() : lock_(kp::module_attr(kModule, "_SETTINGS_LOCK")) {
    if (g_file_lock.depth == 0) {
      std::string folder = kp::fs_path(kp::get_attr(settings_path(), "parent"));
      g_file_lock.fd = kp::without_gil([&] { return lock_settings_folder(folder); });
    }
    ++g_file_lock.depth;
  }
  // The file lock goes first; the member then lets go of _SETTINGS_LOCK.
  ~SettingsLock() {
    if (--g_file_lock.depth == 0) g_file_lock.fd.close();  // closing unlocks
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  // Whether this process holds the file lock now (no other process saves).
  static bool holds_file_lock() { return g_file_lock.depth > 0 && static_cast<bool>(g_file_lock.fd); }

 private:
  kp::HeldLock lock_;
};

// Deletes the temporary files that saves killed half-way left beside the
// settings file. Only called under the file lock: every save writes its
// temporary file while holding it, so any one seen now is stale. Errors are
// ignored; the sweep must never stop a save. Runs without the GIL.
void sweep_stale_temporaries(const std::string& folder) {
  const std::string prefix = std::string(".") + kFileName + ".";
  const std::string suffix = ".tmp";
  std::vector<std::string> names;
  try {
    names = core::list_folder(folder);
  } catch (const core::OsError&) {
    return;
  }
  for (const std::string& name : names) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    const std::string path = core::join_path(folder, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

kp::Ref settings_path() {
  kp::Ref folder = kp::setting("user_data_dir")();
  return kp::call_method(kp::to_path(folder), "joinpath", kFileName);
}

// Raises ValueError("<text><path>").
[[noreturn]] void raise_damaged(const char* text, py::handle path) {
  PyErr_SetObject(PyExc_ValueError, (py::str(text) + kp::str_of(path)).ptr());
  throw py::error_already_set();
}

// The settings as read: a dict (of JSON values) in a Ref, as every object
// of a save is: the save may run on a thread that is ended at interpreter
// exit, and what it lets go of then must go through the parking core.
kp::Ref read_settings_object(py::handle path) {
  std::string p = kp::fs_path(path);
  // Not regular (a FIFO, a link to a device) or too large: reading it would
  // block for ever or without end, under the settings lock during a save.
  std::string data;
  core::RegularRead found =
      kp::without_gil_on(path, [&] { return core::read_regular_file(p, kMaxFileSize, data); });
  switch (found) {
    case core::RegularRead::kMissing:
      return kp::Ref(py::dict());
    case core::RegularRead::kNotRegular:
      raise_damaged("Settings file is not a regular file: ", path);
    case core::RegularRead::kTooLarge:
      raise_damaged("Settings file is too large: ", path);
    case core::RegularRead::kRead:
      break;
  }
  // Decoding comes first and apart from parsing: bytes that are not UTF-8
  // pass on as the decoding failure, not as damaged JSON.
  PyObject* decoded = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!decoded) throw py::error_already_set();
  kp::Ref text = kp::Ref::steal(decoded);
  kp::Ref value;
  // A lone surrogate or an infinite number would read, but then fail every
  // later save: damaged content, like NaN.
  if (auto failure = kp::python_error([&] { value = kp::json_loads_obj(text, kp::JsonText::RefuseLoneSurrogates); })) {
    if (!failure.matches(PyExc_ValueError)) failure.raise();
    // Formatting the path runs its __str__ (Python code).
    kp::Ref message = kp::call_method(py::str("Invalid settings JSON: {}"), "format", path);
    kp::raise_from(failure, PyExc_ValueError, kp::utf8_of(message));
  }
  if (!PyDict_Check(value.ptr())) raise_damaged("Settings JSON must be an object: ", path);
  return value;
}

kp::Ref read_settings() {
  kp::Ref settings;
  if (auto failure = kp::python_error([&] { settings = read_settings_object(settings_path()); })) {
    // ValueError covers the decoding failure (UnicodeDecodeError). The
    // failure (its traceback may hold a caller's objects) is let go as it
    // goes out of scope, through the parking core.
    if (!failure.matches(PyExc_OSError) && !failure.matches(PyExc_TypeError) && !failure.matches(PyExc_ValueError))
      failure.raise();
    return kp::Ref(py::dict());
  }
  return settings;
}

// Runs `with cm as stream: stream.write(text)`. A failed write is handed to
// __exit__ with no catch handler active: __exit__ closes the stream and
// removes the temporary file (Python code, and the GIL released). A failure
// that __exit__ swallows is let go through the parking core.
void write_in_scope(py::handle cm, py::handle text) {
  kp::Ref stream = kp::call_method(cm, "__enter__");
  if (auto failure = kp::python_error([&] { kp::call_method(stream, "write", text); })) {
    // A failure of the stream's C code alone (a full disk) has no
    // traceback: __exit__ is given None for it.
    kp::Ref trace = failure.trace_or_none();
    if (!kp::truthy(kp::call_method(cm, "__exit__", failure.type(), failure.value(), trace)))
      failure.raise();
    return;
  }
  kp::call_method(cm, "__exit__", py::none(), py::none(), py::none());
}

// The settings as JSON text (indented by 2, non-ASCII kept, NaN refused),
// UTF-8 encoded. Text that has no UTF-8 form (a lone surrogate) fails as its
// encoding does, with UnicodeEncodeError: a ValueError, as for NaN.
void save_settings(py::handle updates, py::handle remove) {
  SettingsLock lock;
  kp::Ref path = settings_path();
  kp::Ref current = py::dict();
  // Damaged content (also bytes that are not UTF-8) is replaced; a file that
  // cannot be read at all is left alone and the save fails. The log line is
  // written with no catch handler active (logging handlers are Python code).
  if (auto failure = kp::python_error([&] { current = read_settings_object(path); })) {
    if (!failure.matches(PyExc_ValueError)) failure.raise();
    kLog.warning("The settings file %s is damaged; it is rewritten from empty", path);
  }
  // `remove` is any iterable a caller hands in: its items (a generator's,
  // say, held by nothing else) are let go by the loop, through the parking
  // core.
  kp::for_each(remove, [&](py::handle key) { kp::call_method(current, "pop", key, py::none()); });
  // dict.update keeps an existing key in its place and appends new keys in
  // the order of `updates`; removal came first, so a removed-then-updated
  // key moves to the end.
  kp::call_method(current, "update", updates);
  // Serialised before the disk is touched: a value that is not JSON fails
  // here and leaves no folder, temporary file or changed file behind.
  std::string text = kp::json_dumps(current, false, 2);
  text.push_back('\n');
  if (text.size() > kMaxFileSize) raise_damaged("Settings JSON too large to save: ", path);
  kp::make_dirs(kp::get_attr(path, "parent"));
  if (SettingsLock::holds_file_lock()) {
    std::string folder = kp::fs_path(kp::get_attr(path, "parent"));
    kp::without_gil([&] { sweep_stale_temporaries(folder); });
  }
  // A text stream: the line end becomes the platform's one.
  kp::Ref cm = kp::module_attr(kFileTools, "atomic_write")(path, "w", py::arg("encoding") = "utf-8",
                                                            py::arg("fsync") = true);
  write_in_scope(cm, py::str(text));
}

bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// The value of `key` in the settings dict `d`, or None.
kp::Ref member(py::handle d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);  // borrowed
  return kp::Ref::borrow(v ? v : Py_None);
}

kp::Ref read_consent() {
  kp::Ref settings = read_settings();
  kp::Ref version = member(settings, kVersionKey);
  kp::Ref date = member(settings, kDateKey);
  bool current = false;
  if (is_integer(version)) {
    // Two ints: no Python code runs.
    int at_least = PyObject_RichCompareBool(version.ptr(), py::int_(kConsentTextVersion).ptr(), Py_GE);
    if (at_least < 0) throw py::error_already_set();
    current = at_least == 1;
  }
  bool consent = current && member(settings, kConsentKey).is(Py_True);
  bool dismissed = current && member(settings, kDismissedKey).is(Py_True);
  kp::Ref none = py::none();
  return kp::module_attr(kModule, "ConsentRecord")(consent, is_integer(version) ? version : none,
                                                   PyUnicode_Check(date.ptr()) ? date : none, dismissed);
}

bool consent_given() { return kp::get_attr(read_consent(), kConsentKey).cast<bool>(); }

void save_consent(py::object consented, py::object prompt_dismissed) {
  bool yes = kp::truthy(consented);
  py::dict updates;
  updates[kConsentKey] = yes;
  updates[kVersionKey] = kConsentTextVersion;
  updates[kDateKey] = kp::iso_text(kp::utc_now());
  if (!prompt_dismissed.is_none()) updates[kDismissedKey] = prompt_dismissed;
  SettingsLock lock;
  // A refusal always drops a stored submission, also when the consent read
  // back was already off (given under an older text, or stored in a broken
  // form): no submission may outlive a "no".
  bool changed = consent_given() != yes;
  py::tuple remove = changed || !yes ? py::make_tuple(kSubmissionKey) : py::tuple();
  save_settings(updates, remove);
}

bool save_submission_if_consented(py::object submission) {
  SettingsLock lock;
  if (!consent_given()) return false;
  py::dict updates;
  updates[kSubmissionKey] = submission;
  save_settings(updates, py::tuple());
  return true;
}

bool read_follow_reference_seams() {
  return !member(read_settings(), kSeamsKey).is(Py_False);
}

void save_follow_reference_seams(py::object enabled) {
  bool on = kp::truthy(enabled);
  py::dict updates;
  updates[kSeamsKey] = on;
  save_settings(updates, py::tuple());
}

}  // namespace

PYBIND11_MODULE(settings_store, m) {
  kp::register_core_translators();
  m.doc() = "The user's settings file settings.json: forgiving reads, locked crash-safe saves.";

  m.attr("CONSENT_TEXT_VERSION") = kConsentTextVersion;
  m.attr("FOLLOW_REFERENCE_SEAMS_KEY") = kSeamsKey;
  m.attr("CROP_UPLOAD_SUBMISSION_KEY") = kSubmissionKey;
  m.attr("_SETTINGS_LOCK") = py::module_::import("threading").attr("RLock")();
  m.attr("_LOGGER") = py::module_::import("logging").attr("getLogger")(kModule);

  kp::make_record(m, "ConsentRecord",
                  {{kConsentKey}, {kVersionKey}, {kDateKey}, {kDismissedKey}});

  m.def("settings_path", &settings_path, "The path of settings.json in the user data folder.");
  m.def("_read_settings_object", &read_settings_object, py::arg("path"));
  m.def("read_settings", &read_settings, "The current settings; empty for a missing or damaged file.");
  m.def("save_settings", &save_settings, py::arg("updates"), py::kw_only(), py::arg("remove") = py::tuple(),
        "Merges updates into settings.json and removes the keys of remove, under the settings lock.");
  m.def("read_consent", &read_consent, "The user's answer to the crop-upload request.");
  m.def("save_consent", &save_consent, py::arg("consented"), py::kw_only(),
        py::arg("prompt_dismissed") = py::none(), "Stores the user's answer to the crop-upload request.");
  m.def("save_submission_if_consented", &save_submission_if_consented, py::arg("submission"),
        "Stores a pending crop-upload submission while consent holds; true when stored.");
  m.def("read_follow_reference_seams", &read_follow_reference_seams);
  m.def("save_follow_reference_seams", &save_follow_reference_seams, py::arg("enabled"));
}
