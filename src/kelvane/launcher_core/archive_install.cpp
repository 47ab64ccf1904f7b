// kelvane.launcher_core.archive_install: the app archive and its manifest,
// the all-or-nothing install of an archive into the apps folder, the check
// of an installed version and the sweep of other versions.
//
// Every disk, hashing and decompression step runs in the native core with
// the GIL released; Python is touched only for the manifest (parsed and
// written through the runtime's own types) and the per-file progress call.
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_files.hpp"
#include "core/archive_reader.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/safe_extract.hpp"
#include "core/sha256.hpp"
#include "core/tree_ops.hpp"
#include "python/canonical_json.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/json.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"
#include "python/regex.hpp"
#include "python/text.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;

namespace {

constexpr const char* kManifestName = "manifest.json";
constexpr const char* kLibFolder = "lib";
constexpr const char* kStagingPrefix = ".tmp-";
constexpr const char* kArchiveSuffix = ".tar.zst";
constexpr const char* kPartSuffix = ".part";
// A version folder that a re-install moves aside is named
// ".tmp-<key>.old-<random>": an install leftover of its key, as the staging
// folder is. It is deleted at once; one that an interruption left is deleted
// by the next install of its key and by the sweep of other versions.
constexpr const char* kAsideMarker = ".old-";
constexpr std::size_t kAsideRandomLength = 8;
// Held by every install for its whole run. Its name reduces to no version
// key, so the sweep of other versions leaves it alone.
constexpr const char* kInstallLock = ".install.lock";
// A manifest is read whole. Far above any real one (a few hundred bytes per
// file), but a hostile archive cannot make the launcher allocate more.
constexpr std::size_t kManifestLimit = std::size_t{16} << 20;

// The module's exception types, made once at import and kept for the life
// of the process (never released: they may be needed while finalizing).
PyObject* g_install_error = nullptr;
PyObject* g_tar_error = nullptr;

std::string aside_name(const std::string& key) {
  return kStagingPrefix + key + kAsideMarker + core::random_name_part(kAsideRandomLength);
}

// The version key of an aside name as aside_name makes it; "" for any other
// name.
std::string aside_key(std::string_view name) {
  const std::string_view prefix = kStagingPrefix, marker = kAsideMarker;
  if (name.size() < kAsideRandomLength ||
      !core::is_random_name_part(name.substr(name.size() - kAsideRandomLength), kAsideRandomLength))
    return std::string();
  name.remove_suffix(kAsideRandomLength);
  if (!name.starts_with(prefix) || !name.ends_with(marker)) return std::string();
  name.remove_prefix(prefix.size());
  name.remove_suffix(marker.size());
  return core::is_sha256_hex(name) ? std::string(name) : std::string();
}

// Deletes whatever is at `path` (core::remove_entry) as far as that goes,
// ignoring every error.
void discard_entry(const std::string& path) {
  try {
    core::remove_entry(path);
  } catch (const core::OsError&) {
  }
}

// Names inside the archive and under lib become text as UTF-8, whatever the
// process locale: manifest keys are UTF-8 JSON text and the archive stores
// UTF-8 names, so a key and its file agree in every process. Bytes that are
// not UTF-8 keep their value as lone surrogates, as file names do in Python.
py::str utf8_name(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Raises `type`(message). The class's construction goes through kp::call.
[[noreturn]] void raise_new(PyObject* type, py::handle message) { kp::raise_instance(kp::call(type, message)); }

[[noreturn]] void raise_install_error(const std::string& message) { kp::raise_error(g_install_error, message); }

// Raises `type`(prefix + str(cause)) chained to `cause`. The cause's text
// may hold a member name that is not UTF-8 (lone surrogates) or holds a
// line end: it goes in escaped.
[[noreturn]] void raise_from(PyObject* type, const std::string& prefix, kp::CaughtError& cause) {
  kp::raise_from(cause, type, prefix + kp::exception_text(cause.value()));
}

// Rethrows a failure of the native core as the Python exception it stands
// for; any other exception (a Python error of a callback that took the GIL
// for itself) passes through unchanged. Needs the GIL. The handlers only
// copy what the failure says: making the Python exception allocates, and
// an allocation may start a garbage collection that runs finalizers
// (Python code), which must not run while a handler is active.
[[noreturn]] void rethrow_as_python(std::exception_ptr failure) {
  enum class Kind { Os, Archive, Refused, NotRegular } kind = Kind::Os;
  std::optional<core::OsError> os_error;
  core::MemberRefused::Reason reason{};
  std::string name;
  try {
    std::rethrow_exception(failure);
  } catch (const core::OsError& e) {
    os_error.emplace(e);
  } catch (const core::ArchiveError& e) {
    kind = Kind::Archive;
    name = e.what();
  } catch (const core::MemberRefused& r) {
    kind = Kind::Refused;
    reason = r.reason();
    name = r.name();
  } catch (const core::NotRegularFile& e) {
    kind = Kind::NotRegular;
    name = e.name();
  }
  switch (kind) {
    case Kind::Os:
      kp::raise_os_error(*os_error);
    case Kind::Archive:
      // Member names inside the text are raw bytes.
      raise_new(g_tar_error, utf8_name(name));
    case Kind::Refused:
      switch (reason) {
        case core::MemberRefused::Reason::Kind:
          raise_new(g_install_error, py::str("Archive contains a forbidden entry: ") + utf8_name(name));
        case core::MemberRefused::Reason::Name:
          raise_new(g_install_error, py::str("Archive contains an unexpected path: ") + utf8_name(name));
        case core::MemberRefused::Reason::Unlisted:
          // The text the check after unpacking gives for the same file.
          raise_new(g_install_error,
                    py::str("Archive content does not match its manifest (extra: ") + utf8_name(name) + py::str(")"));
      }
      break;
    case Kind::NotRegular:
      // A version holding one is damaged: verified_app takes it for that.
      raise_new(g_install_error, py::str("Not a regular file: ") + utf8_name(name));
  }
  std::rethrow_exception(failure);
}

// Runs `work` with the GIL released and raises a failure of the native
// core as its Python exception right here (callers catch some of them as
// Python errors), once the handler that caught it has ended. A Python error
// thrown from inside (a callback that took the GIL for itself) passes
// through unchanged.
template <class F>
auto without_gil(F&& work) {
  std::exception_ptr failure;
  try {
    return kp::without_gil(std::forward<F>(work));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  rethrow_as_python(failure);
}

// ---------------------------------------------------------------------------
// Manifest

kp::Ref data_dir() { return kp::setting("user_data_dir")(); }


kp::Ref apps_dir() { return kp::join_path(data_dir(), py::str("app")); }

py::dict sorted_files_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Sorted by the code points of the decoded names, as Python sorts text.
  py::list items;
  for (const auto& [key, value] : entries) items.append(py::make_tuple(utf8_name(key), py::str(value)));
  kp::call_method(items, "sort");
  py::dict out;
  for (py::handle item : items) out[item[py::int_(0)]] = item[py::int_(1)];
  return out;
}

py::dict hash_app_files(py::handle folder) {
  std::string root = kp::fs_path(folder);
  return sorted_files_map(without_gil([&] { return core::list_app_files(root); }));
}

py::dict build_manifest(py::object root, py::object version, py::object platform, py::object min_launcher) {
  py::dict manifest;
  manifest["version"] = version;
  manifest["platform"] = platform;
  manifest["min_launcher"] = min_launcher;
  manifest["files"] = hash_app_files(root);
  return manifest;
}

py::bytes dumps(py::handle manifest) { return py::bytes(kp::canonical_json(manifest, {1, true})); }

bool member_is(PyObject* obj, const char* key, bool (*check)(PyObject*)) {
  PyObject* v = PyDict_GetItemString(obj, key);  // borrowed
  return v && check(v);
}

kp::Ref loads(py::handle data) {
  kp::Ref value;
  // The failure's text (its __str__) is read with no catch handler active.
  if (auto failure = kp::python_error([&] { value = kp::json_loads_obj(data); })) {
    if (failure.matches(PyExc_ValueError)) raise_from(g_install_error, "Invalid manifest: ", failure);
    failure.raise();
  }
  PyObject* m = value.ptr();
  auto is_str = [](PyObject* v) { return PyUnicode_Check(v) != 0; };
  // Only a number written without fraction or exponent is an integer, and
  // true/false are not numbers here.
  auto is_int = [](PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); };
  auto is_dict = [](PyObject* v) { return PyDict_Check(v) != 0; };
  bool ok = PyDict_Check(m) && member_is(m, "version", is_str) && member_is(m, "platform", is_str) &&
            member_is(m, "min_launcher", is_int) && member_is(m, "files", is_dict);
  if (ok) {
    PyObject* files = PyDict_GetItemString(m, "files");
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (ok && PyDict_Next(files, &pos, &key, &item)) ok = PyUnicode_Check(item);
  }
  if (!ok) raise_install_error("Invalid manifest: wrong fields or types");
  return value;
}

// The three runs of differences: missing and changed in the manifest's
// order, then extra in ascending order (`actual` is sorted).
py::list problems(py::handle expected, py::dict actual) {
  py::list missing, changed, extra;
  py::dict exp = py::reinterpret_borrow<py::dict>(expected);
  for (auto [key, value] : exp) {
    PyObject* have = PyDict_GetItemWithError(actual.ptr(), key.ptr());
    if (!have) {
      if (PyErr_Occurred()) throw py::error_already_set();
      missing.append(py::str("missing: ") + py::reinterpret_borrow<py::object>(key));
      continue;
    }
    int differs = PyObject_RichCompareBool(have, value.ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    if (differs) changed.append(py::str("changed: ") + py::reinterpret_borrow<py::object>(key));
  }
  for (auto [key, value] : actual) {
    int has = PyDict_Contains(exp.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) extra.append(py::str("extra: ") + py::reinterpret_borrow<py::object>(key));
  }
  py::list out;
  for (py::list run : {missing, changed, extra})
    for (py::handle item : run) out.append(item);
  return out;
}

kp::Ref manifest_files(py::handle manifest) { return kp::get_item(manifest, py::str("files")); }

py::list manifest_problems(py::handle folder, py::handle manifest) {
  kp::Ref files = manifest_files(manifest);
  return problems(files, hash_app_files(folder));
}

// ---------------------------------------------------------------------------
// Tar reader

// The open tar reader that read_manifest_member works on.
class TarReader {
 public:
  // `regular_only`: see core::TarZstdReader.
  explicit TarReader(py::handle path, bool regular_only = false) {
    std::string p = kp::fs_path(path);
    without_gil([&] { reader_ = std::make_unique<core::TarZstdReader>(p, regular_only); });
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // A reader dropped without close() (collected, or left by a C++ failure)
  // joins its decoding thread with the GIL as the dropping thread has it
  // (never released in a destructor: see python/gil.hpp). The wait is
  // short: the thread stops after the block it is decoding. close() waits
  // without the GIL.
  ~TarReader() = default;

  core::TarZstdReader& get() {
    if (!reader_) kp::raise_error(PyExc_ValueError, "I/O operation on closed archive");
    if (busy_) kp::raise_error(PyExc_RuntimeError, "the archive is being read by another call");
    return *reader_;
  }

  void close() {
    if (busy_) kp::raise_error(PyExc_RuntimeError, "the archive is being read by another call");
    std::unique_ptr<core::TarZstdReader> r = std::move(reader_);
    without_gil([&] { r.reset(); });
  }

  // Marks the reader in use while its work runs without the GIL, so another
  // thread cannot use it meanwhile (checked under the GIL, no lock to wait on).
  class Use {
   public:
    explicit Use(TarReader& owner) : owner_(owner), reader_(owner.get()) { owner_.busy_ = true; }
    ~Use() { owner_.busy_ = false; }
    core::TarZstdReader& operator*() { return reader_; }

   private:
    TarReader& owner_;
    core::TarZstdReader& reader_;
  };

 private:
  std::unique_ptr<core::TarZstdReader> reader_;
  bool busy_ = false;
};

kp::Ref read_manifest_member(TarReader& tf) {
  TarReader::Use use(tf);
  enum class Found { Manifest, NotFirst, TooLarge } found = Found::NotFirst;
  std::string data;
  core::TarZstdReader& reader = *use;
  without_gil([&] {
    core::TarEntry entry;
    if (!reader.next(entry) || entry.name != kManifestName || entry.kind != core::EntryKind::File) return;
    found = reader.read_all(data, kManifestLimit) ? Found::Manifest : Found::TooLarge;
  });
  if (found == Found::NotFirst) raise_install_error("Archive is damaged: manifest.json is not the first member");
  if (found == Found::TooLarge)
    raise_install_error("Invalid manifest: manifest.json is larger than " + std::to_string(kManifestLimit >> 20) +
                        " MiB");
  return loads(py::bytes(data));
}

kp::Ref archive_manifest(py::handle archive, bool regular_only) {
  kp::Ref manifest;
  if (auto failure = kp::python_error([&] {
        TarReader tf(archive, regular_only);
        manifest = kp::on_failure([&] { return read_manifest_member(tf); }, [&] { tf.close(); });
        tf.close();
      })) {
    if (failure.matches(g_tar_error)) raise_from(g_install_error, "Cannot read archive: ", failure);
    failure.raise();
  }
  return manifest;
}

kp::Ref read_archive_manifest(py::handle archive) { return archive_manifest(archive, false); }

// ---------------------------------------------------------------------------
// Install

void write_new_file(const std::string& path, const std::string& data) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) core::throw_errno(path);
  core::write_all(fd.get(), data.data(), data.size(), path);
  if (int err = fd.close()) throw core::OsError(err, path);
}

// The manifest's file names as the bytes that a member name resolves to
// (names that are not UTF-8 stand in a key as escaped surrogates). A key
// that no name can give is left out: it can only be "missing" later.
// `files` is a checked manifest's dict of str (loads).
std::set<std::string> listed_names(py::handle files) {
  std::set<std::string> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(files.ptr(), &pos, &key, &value)) {
    PyObject* raw = PyUnicode_AsEncodedString(key, "utf-8", "surrogateescape");
    if (!raw) {
      PyErr_Clear();
      continue;
    }
    out.emplace(std::string(py::reinterpret_steal<py::bytes>(raw)));
  }
  return out;
}

// Steps from opening the archive to the check against the manifest, inside
// the staging folder. Tar-reader and operating-system failures come out as
// "Cannot unpack archive: ...", InstallError unchanged, anything else (a
// failing progress callback) as it is.
void unpack(py::handle archive, const std::string& staging_path, py::handle progress) {
  std::unique_ptr<TarReader> tf;
  kp::Ref expected;
  std::map<std::string, std::string> written;
  // The reader is closed (without the GIL) and the failure's text read (its
  // __str__) with no catch handler active.
  auto failure = kp::python_error([&] {
    tf = std::make_unique<TarReader>(archive);
    kp::Ref manifest = read_manifest_member(*tf);
    expected = manifest_files(manifest);
    const long long total = static_cast<long long>(py::len(expected));
    std::string manifest_bytes = kp::canonical_json(manifest, {1, true});
    // A file the manifest does not list is refused from its header: written
    // first and found "extra" later, it could fill the disk before that.
    const std::set<std::string> listed = listed_names(expected);
    TarReader::Use use(*tf);
    core::TarZstdReader& reader = *use;
    without_gil([&] {
      write_new_file(core::join_path(staging_path, kManifestName), manifest_bytes);
      core::SafeExtractor extractor(staging_path, kLibFolder);
      core::extract_members(
          reader, extractor, kManifestName,
          [&](std::int64_t done) {
            kp::with_gil([&] {
              kp::call(progress, done, total);
              // The GIL is held here anyway: let Ctrl-C end a long unpack.
              if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            });
          },
          [&](const std::string& path) { return listed.count(path) > 0; });
      written = extractor.files();
    });
  });
  if (failure) {
    // The first failure is the one told; one of the close is let go.
    if (tf) kp::python_error([&] { tf->close(); }).reset();
    if (failure.matches(g_install_error)) failure.raise();
    if (failure.matches(g_tar_error) || failure.matches(PyExc_OSError))
      raise_from(g_install_error, "Cannot unpack archive: ", failure);
    failure.raise();
  }
  tf->close();
  // The tree holds exactly the files written above (nothing else creates
  // entries under lib in the staging folder), so their digests, taken while
  // writing, stand for the walk a later verification makes.
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& [path, digest] : written)
    if (path.starts_with(std::string(kLibFolder) + "/")) actual.emplace_back(path, digest);
  py::list found = problems(expected, sorted_files_map(actual));
  if (py::len(found) > 0) {
    // Built as text: a name may not be UTF-8 (lone surrogates).
    py::object first = found[0];
    raise_new(g_install_error, py::str("Archive content does not match its manifest (") + first + py::str(")"));
  }
}

// Puts the staging folder in place of the version folder. The old folder is
// first moved aside in one rename and only then deleted: deleting it in
// place could fail half-way (a file that cannot be removed), and the rename
// over a non-empty folder would then fail too, leaving the version half gone
// and every later install of it failing the same way.
void replace_version(const std::string& staging, const std::string& version, const std::string& apps,
                     const std::string& key) {
  const std::string aside = core::join_path(apps, aside_name(key));
  if (::rename(version.c_str(), aside.c_str()) != 0) {
    if (errno != ENOENT) {
      // Cannot be moved: delete in place, as well as that goes.
      core::remove_tree(version);
    }
    core::rename_replace(staging, version);
    return;
  }
  try {
    core::rename_replace(staging, version);
  } catch (const core::OsError&) {
    ::rename(aside.c_str(), version.c_str());  // the old version back, if it can be
    throw;
  }
  // What was moved aside may have been a file rather than a folder.
  discard_entry(aside);
}

// Deletes the aside folders of `key` that interrupted re-installs left,
// ignoring every error.
void remove_aside_folders(const std::string& apps, const std::string& key) {
  std::vector<std::string> names;
  try {
    names = core::list_folder(apps);
  } catch (const core::OsError&) {
    return;
  }
  for (const std::string& name : names)
    if (aside_key(name) == key) discard_entry(core::join_path(apps, name));
}

// Both as text: realpath of a bytes path gives bytes, which never equal text.
bool same_file_path(const std::string& a, const std::string& b) {
  kp::Ref realpath = kp::get_attr(kp::import_module("os.path"), "realpath");
  return kp::equal(kp::call(realpath, kp::fs_decode(a)), kp::call(realpath, kp::fs_decode(b)));
}

kp::Ref install(py::handle archive, py::handle sha256, py::handle progress) {
  if (!PyUnicode_Check(sha256.ptr())) raise_install_error("Invalid archive checksum");
  Py_ssize_t key_len = 0;
  const char* key_chars = PyUnicode_AsUTF8AndSize(sha256.ptr(), &key_len);
  if (!key_chars || !core::is_sha256_hex(std::string_view(key_chars, static_cast<std::size_t>(key_len)))) {
    PyErr_Clear();
    raise_install_error("Invalid archive checksum");
  }
  const std::string key(key_chars, static_cast<std::size_t>(key_len));
  const std::string archive_path = kp::fs_path(archive);

  // The whole archive is checked before anything is written, so a damaged
  // download costs no writes.
  std::string digest = kp::without_gil_on(archive, [&] { return core::sha256_file_hex(archive_path); });
  if (digest != key) raise_install_error("Downloaded archive does not match its checksum");

  kp::Ref apps = apps_dir();
  const std::string apps_path = kp::fs_path(apps);
  kp::Ref version = kp::join_path(apps, sha256);
  const std::string version_path = kp::fs_path(version);
  const std::string staging_path = core::join_path(apps_path, kStagingPrefix + key);
  without_gil([&] { core::make_dirs(apps_path); });
  // Two installs (of one key: they would share the staging folder and delete
  // each other's files) never run at once, in one process or in several.
  // Held until this call returns, the kept archive's copy included.
  core::UniqueFd install_lock;
  if (auto failure = kp::python_error([&] {
        without_gil([&] {
          install_lock = core::lock_file(core::join_path(apps_path, kInstallLock));
          // Leftovers of interrupted installs of this key.
          core::remove_tree(staging_path);
          remove_aside_folders(apps_path, key);
          if (::mkdir(staging_path.c_str(), core::kDataFolderMode) != 0) core::throw_errno(staging_path);
        });
      })) {
    if (failure.matches(PyExc_OSError)) raise_from(g_install_error, "Cannot unpack archive: ", failure);
    failure.raise();
  }

  // From here until the version folder is in place, any failure (a
  // KeyboardInterrupt from the progress call included) removes the staging
  // folder before it reaches the caller; the removal releases the GIL, so it
  // runs once the catch handler has ended.
  kp::on_failure(
      [&] {
        unpack(archive, staging_path, progress);
        without_gil([&] { replace_version(staging_path, version_path, apps_path, key); });
      },
      [&] { kp::without_gil([&] { core::remove_tree(staging_path); }); });

  kp::Ref kept = kp::join_path(apps, py::str(key + kArchiveSuffix));
  const std::string kept_path = kp::fs_path(kept);
  if (!same_file_path(archive_path, kept_path)) {
    const std::string staging_archive = core::join_path(apps_path, kStagingPrefix + key + kArchiveSuffix);
    without_gil([&] {
      try {
        core::copy_file(archive_path, staging_archive);
        core::rename_replace(staging_archive, kept_path);
      } catch (...) {
        ::unlink(staging_archive.c_str());
        throw;
      }
    });
  }
  return version;
}

// ---------------------------------------------------------------------------
// Verification and sweep

// Steps 3 to 5 of the check, with every file of the version already being
// hashed on other threads. The kept archive's manifest and the installed
// one are read meanwhile; a failure of that reading counts only once the
// archive's digest has matched, as in a check made step by step.
kp::Ref check_version(py::handle sha256, py::handle folder, py::handle kept, const std::string& folder_path,
                      core::VersionHash& hashing) {
  kp::Ref archived, installed;
  bool too_large = false;
  kp::CaughtError manifest_failure = kp::python_error([&] {
    // The kept archive was a regular file when its kind was looked at; it
    // is opened without waiting and must still be one on its descriptor.
    archived = archive_manifest(kept, true);
    std::string installed_bytes;
    const std::string manifest_path = core::join_path(folder_path, kManifestName);
    // No archived manifest is larger, so a larger file cannot match.
    too_large = !without_gil([&] { return core::read_file(manifest_path, installed_bytes, kManifestLimit); });
    if (!too_large) installed = loads(py::bytes(installed_bytes));
  });
  const std::string digest = without_gil([&] { return hashing.archive_digest(); });
  // A failure to read the manifests that does not count is let go through
  // the parking core as this returns.
  if (!kp::equal(py::str(digest), sha256)) return py::none();
  if (manifest_failure) manifest_failure.raise();
  if (too_large || !kp::equal(archived, installed)) return py::none();
  auto files = without_gil([&] { return hashing.files(); });
  if (py::len(problems(manifest_files(installed), sorted_files_map(files))) > 0) return py::none();
  return kp::Ref::borrow(folder);
}

// The check of the version `folder`, with its kept archive `kept`: the
// folder, or None.
kp::Ref check_folder(py::handle sha256, py::handle folder, py::handle kept) {
  const std::string folder_path = kp::fs_path(folder);
  const std::string kept_path = kp::fs_path(kept);
  // Every file of the version is read and hashed once, on as many threads
  // as the process may use: the kept archive and the lib tree together.
  std::unique_ptr<core::VersionHash> hashing = without_gil([&] {
    std::unique_ptr<core::VersionHash> h;
    if (core::path_is(folder_path, S_IFDIR) && core::path_is(kept_path, S_IFREG))
      h = std::make_unique<core::VersionHash>(folder_path, kept_path);
    return h;
  });
  if (!hashing) return py::none();
  // On failure too the threads are stopped and joined (a chunk at most)
  // without the GIL, once the catch handler has ended.
  kp::Ref result = kp::on_failure([&] { return check_version(sha256, folder, kept, folder_path, *hashing); },
                                  [&] {
                                    hashing->cancel();
                                    kp::without_gil([&] { hashing.reset(); });
                                  });
  hashing->cancel();
  kp::without_gil([&] { hashing.reset(); });
  return result;
}

kp::Ref verified_app(py::handle sha256) {
  kp::Ref apps = apps_dir();
  kp::Ref folder = kp::join_path(apps, sha256);
  kp::Ref kept = kp::join_path(apps, kp::add(sha256, py::str(kArchiveSuffix)));
  kp::Ref result;
  // A version that is damaged or gone is no version: its failure is let go
  // through the parking core.
  if (auto failure = kp::python_error([&] { result = check_folder(sha256, folder, kept); })) {
    if (failure.matches(g_install_error) || failure.matches(PyExc_FileNotFoundError)) return py::none();
    failure.raise();
  }
  return result;
}

// The last component, as PurePath(keep).name gives it.
std::string last_component(const std::string& path) {
  std::string last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = std::move(part);
    pos = end + 1;
  }
  return last;
}

// The version key an apps-folder name belongs to ("" for none).
std::string key_of(std::string name) {
  if (name.ends_with(kPartSuffix)) name.resize(name.size() - std::strlen(kPartSuffix));
  if (name.ends_with(kArchiveSuffix)) name.resize(name.size() - std::strlen(kArchiveSuffix));
  if (name.starts_with(kStagingPrefix)) name.erase(0, std::strlen(kStagingPrefix));
  return core::is_sha256_hex(name) ? name : std::string();
}

void remove_other_apps(py::handle keep) {
  const std::string keep_key = last_component(kp::fs_path(keep));
  const std::string apps_path = kp::fs_path(apps_dir());
  without_gil([&] {
    // The whole listing first: a folder that cannot be listed fails before
    // anything is deleted.
    const std::vector<std::string> names = core::list_folder(apps_path);
    for (const std::string& name : names) {
      // Folders moved aside by re-installs, of every key: the kept one's too.
      if (!aside_key(name).empty()) {
        discard_entry(core::join_path(apps_path, name));
        continue;
      }
      const std::string key = key_of(name);
      if (key.empty()) continue;
      const bool staging = name.starts_with(kStagingPrefix);
      if (key == keep_key && !staging) continue;
      const std::string path = core::join_path(apps_path, name);
      struct stat st;
      // Kinds as a directory listing reports them: links followed, and an
      // entry gone meanwhile counts as neither.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A link to a folder is left alone: remove_tree never follows one.
        if (name == key || name == kStagingPrefix + key) core::remove_tree(path);
      } else if (S_ISREG(st.st_mode) && name != key) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) core::throw_errno(path);
      }
    }
  });
}

}  // namespace

PYBIND11_MODULE(archive_install, m) {
  kp::register_core_translators();
  m.doc() = "The app archive and its manifest, installing it into the apps folder, and the apps folder's upkeep.";

  py::tuple exception_base = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
  g_install_error = kp::make_exception(m, "InstallError", exception_base, py::dict(),
                                       "An archive, manifest or unpacking failure.")
                        .release()
                        .ptr();
  g_tar_error = kp::make_exception(m, "TarError", exception_base, py::dict(),
                                   "The tar reader's failure: damaged or foreign data, or a refused member.")
                    .release()
                    .ptr();
  m.attr("MANIFEST_NAME") = kManifestName;
  m.attr("SHA256_HEX") = kp::re_compile("[0-9a-f]{64}");

  m.def("data_dir", &data_dir, "The per-user data folder, as the settings module gives it at this call.");
  m.def("apps_dir", &apps_dir, "The apps folder: data_dir() / \"app\" (not created here).");
  m.def("hash_app_files", &hash_app_files, py::arg("folder"),
        "The folder's lib tree as a manifest's \"files\" map, sorted by path.");
  m.def("build_manifest", &build_manifest, py::arg("root"), py::arg("version"), py::arg("platform"),
        py::arg("min_launcher"), "The manifest describing the version folder `root`.");
  m.def("dumps", &dumps, py::arg("manifest"), "The canonical bytes of a manifest.");
  m.def("loads", &loads, py::arg("data"), "Parses and checks manifest bytes; raises InstallError.");
  m.def("manifest_problems", &manifest_problems, py::arg("folder"), py::arg("manifest"),
        "The differences between a folder's lib tree and a manifest: missing, changed, extra.");

  py::class_<TarReader>(m, "TarReader", "An open Zstandard-compressed tar archive, read forwards once.")
      .def(py::init<py::handle>(), py::arg("path"))
      .def("close", &TarReader::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](TarReader& self, py::handle, py::handle, py::handle) {
        self.close();
        return false;
      });
  m.def("read_manifest_member", &read_manifest_member, py::arg("tf"),
        "Reads the manifest from the first member of a freshly opened TarReader.");
  m.def("read_archive_manifest", &read_archive_manifest, py::arg("archive"),
        "The manifest of the archive file at `archive`.");

  m.def("install", &install, py::arg("archive"), py::arg("sha256"), py::arg("progress"),
        "Unpacks a checked archive into apps_dir()/sha256, all or nothing, and keeps a copy of it.");
  m.def("verified_app", &verified_app, py::arg("sha256"),
        "The version folder when folder, kept archive and manifests all verify, else None.");
  m.def("remove_other_apps", &remove_other_apps, py::arg("keep"),
        "Deletes every other version, and the staging leftovers of the kept one.");
}
