// kelvane.account_access.access_state: the one sign-in service of the process.
//
// SignInService holds the sign-in state in memory, saves it through a
// StateStore and runs the exchanges with the installer server about the
// sign-in one at a time: sign-in, re-check, access tokens, sign-out with its
// queued server sign-outs, and the app-link answer that the launcher flow
// reads. Its collaborators (server client, state store, installation id and
// version choice) are Python objects called through Python, so Python fakes
// and the C++ installer client are interchangeable.
//
// Locks. Both locks are threading.RLock objects: Python code (tests, the
// app) can see them, and their acquire() releases the GIL while it waits, so
// no thread ever waits for one of them while holding the GIL. The refresh
// lock is held across a whole server exchange about the sign-in; the state
// lock only for short local sections, never across a network call. Order:
// refresh lock, then state lock, then the locks of the server client and of
// the settings store inside their own calls. Every C++ field below is read
// and written with the GIL held; the state lock makes the multi-field
// sections atomic with respect to other threads.
//
// The revision counter decides whether the outcome of an exchange still
// counts: only sign_out() changes it, and every other operation compares it
// after its exchange.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/held_lock.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/text.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "kelvane.account_access.access_state";
constexpr const char* kServerContract = "kelvane.shared_contracts.server_contract";
constexpr const char* kAuthTypes = "kelvane.shared_contracts.auth_types";

constexpr const char* kAppUnknownText = "Connect to the internet to get this version of the app.";
constexpr const char* kUnreachableText = "The server cannot be reached.";
constexpr const char* kAuthRequiredText = "Sign in or reconnect to the server.";
constexpr const char* kRenewedNotSaved = "could not save the renewed sign-in; keeping it in memory";

// Optional operations of a StateStore that keeps the SHA-256 of the last
// app-link answer between runs. A store without them keeps nothing.
constexpr const char* kLoadAppSha256 = "load_app_sha256";
constexpr const char* kSaveAppSha256 = "save_app_sha256";

const kp::Logger& logger() {
  static const kp::Logger* log = new kp::Logger(kModule);  // never destroyed: outlives the interpreter
  return *log;
}

kp::Callable contract(const char* name) { return kp::module_attr(kServerContract, name); }
kp::Callable auth(const char* name) { return kp::module_attr(kAuthTypes, name); }
kp::Ref status(const char* name) { return kp::get_attr(auth("SignInStatus"), name); }

// Verification(status) with every other field at its default.
kp::Ref verification(const char* status_name) { return auth("Verification")(status(status_name)); }

// The classes are looked up as module attributes, which may run Python code:
// asked only of an error that kp::python_error took out of its handler.
bool is_api_error(const kp::CaughtError& e) { return e.matches(contract("ApiError")); }
bool is_storage_error(const kp::CaughtError& e) { return e.matches(auth("AuthStorageError")); }

bool has_status(py::handle result, const char* status_name) {
  return kp::equal(kp::get_attr(result, "status"), status(status_name));
}

// The e-mail as the sign-in sends it: trimmed and lower-cased with the
// runtime's full Unicode white space and case mapping.
kp::Ref normalised_email(py::handle email) { return kp::call_method(kp::call_method(email, "strip"), "lower"); }

// Whether two e-mails name the same account. The typed e-mail arrives
// normalised while the saved one keeps the server's spelling, so both sides
// are normalised before they are compared.
bool same_account(py::handle typed, py::handle saved) {
  if (!PyUnicode_Check(typed.ptr()) || !PyUnicode_Check(saved.ptr())) return kp::equal(typed, saved);
  return kp::equal(normalised_email(typed), normalised_email(saved));
}

// ---------------------------------------------------------------------------

kp::Ref verification_from_error(py::handle error) {
  kp::Ref code = kp::get_attr(error, "status");
  kp::Ref failure = kp::get_attr(error, "failure");
  kp::Ref raw = kp::get_attr(error, "raw_code");
  // The code as the server sent it may be any JSON value, or whatever a
  // caller built the error with: its str() may be Python code.
  py::str reason = raw.is_none() ? py::str("") : kp::str_of(raw);
  bool bad_request = false;
  if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) {
    bad_request = kp::equal(code, py::int_(400)) || kp::equal(code, py::int_(401));
  }
  kp::Callable verification_type = auth("Verification");
  if (bad_request) {
    bool reused = kp::equal(reason, py::str("refresh_token_already_used"));
    return verification_type(status("REFUSED"), "token_rejected"_a = reused, "reason"_a = reason);
  }
  const char* outcome =
      failure.is(kp::get_attr(contract("Failure"), "ACCESS_REFUSED")) ? "REFUSED" : "UNREACHABLE";
  return verification_type(status(outcome), "token_rejected"_a = false, "reason"_a = reason);
}

// Appends to a list of ours (no Python code).
void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
}

class Service {
 public:
  Service(py::object server, py::object states, bool sign_in_required, py::object install_id,
          py::object requested_app_version)
      : sign_in_required_(sign_in_required),
        server_(std::move(server)),
        states_(std::move(states)),
        lock_(kp::module_attr("threading", "RLock")()),
        refresh_lock_(kp::module_attr("threading", "RLock")()),
        install_id_source_(std::move(install_id)),
        requested_app_version_(std::move(requested_app_version)) {
    // No lock: the object is not shared yet.
    state_ = kp::call_method(states_, "load");
    load_kept_sha256();
    storage_error_ = false;
    if (auto failure = kp::python_error([&] { has_key_ = kp::truthy(kp::call_method(server_, "has_sign_in")); })) {
      if (!is_storage_error(failure)) failure.raise();
      has_key_ = false;
      storage_error_ = true;
    }
  }

  // -- sign-in and re-check ----------------------------------------------------

  kp::Ref sign_in(py::object email, py::object key) {
    std::uint64_t revision;
    {
      kp::HeldLock state(lock_);
      revision = revision_;
    }
    kp::HeldLock refresh(refresh_lock_);
    {
      kp::HeldLock state(lock_);
      if (revision_ != revision) return verification("SUPERSEDED");
    }
    kp::Ref typed = normalised_email(email);
    kp::Ref signed_in;
    // The failure is looked at once its handler has ended: the class test,
    // the lock and the outcome all run Python code.
    if (auto failure = kp::python_error([&] { signed_in = kp::call_method(server_, "sign_in", typed, key); })) {
      if (!is_api_error(failure)) failure.raise();
      {
        kp::HeldLock state(lock_);
        if (revision_ != revision) return verification("SUPERSEDED");
      }
      return verification_from_error(failure.value());
    }
    kp::Ref result = auth("Verification")(status("ACCEPTED"), "email"_a = kp::get_attr(signed_in, "email"));
    return apply(std::move(typed), result, revision, true);
  }

  kp::Ref recheck() {
    kp::HeldLock refresh(refresh_lock_);
    kp::Ref email;
    std::uint64_t revision;
    {
      kp::HeldLock state(lock_);
      email = kp::get_attr(state_, "email");
      bool held = false;
      if (auto failure = kp::python_error([&] { held = kp::truthy(kp::call_method(server_, "has_sign_in")); })) {
        if (!is_storage_error(failure)) failure.raise();
        storage_error_ = true;
        return verification("STORAGE_ERROR");
      }
      if (!kp::truthy(email) || !held) {
        has_key_ = false;
        return verification("REFUSED");
      }
      revision = revision_;
    }
    kp::Ref result;
    kp::Ref signed_in;
    if (auto failure = kp::python_error([&] { signed_in = kp::call_method(server_, "refresh"); })) {
      if (is_api_error(failure)) {
        result = verification_from_error(failure.value());
      } else if (is_storage_error(failure)) {
        {
          kp::HeldLock state(lock_);
          storage_error_ = true;
        }
        return verification("STORAGE_ERROR");
      } else {
        failure.raise();
      }
    }
    if (!result) {
      if (server_storage_error()) {
        logger().warning(kRenewedNotSaved);
        kp::HeldLock state(lock_);
        storage_error_ = true;
      }
      result = auth("Verification")(status("ACCEPTED"), "email"_a = kp::get_attr(signed_in, "email"));
    }
    return apply(std::move(email), result, revision, false);
  }

  // The common tail of sign_in and recheck; the caller holds the refresh lock.
  kp::Ref apply(kp::Ref email, py::handle result, std::uint64_t revision, bool fresh) {
    kp::Ref outcome;
    auto failure = kp::python_error([&] { outcome = apply_steps(email, result, revision, fresh); });
    if (!failure) return outcome;
    if (!is_storage_error(failure)) failure.raise();
    kp::HeldLock state(lock_);
    if (revision_ != revision) return verification("SUPERSEDED");
    if (!fresh) {
      storage_error_ = true;
      return verification("STORAGE_ERROR");
    }
    return storage_failed(email);
  }

  // The steps of apply(). `email` becomes the server's spelling once the
  // result is accepted, also for a storage failure after that.
  kp::Ref apply_steps(kp::Ref& email, py::handle result, std::uint64_t revision, bool fresh) {
    {
      kp::HeldLock state(lock_);
      if (revision_ != revision) return verification("SUPERSEDED");
      if (!has_status(result, "ACCEPTED")) {
        if (!fresh && has_status(result, "REFUSED")) drop_sign_in(email);
        return kp::Ref::borrow(result);
      }
      bool other_account = !same_account(email, kp::get_attr(state_, "email"));
      kp::Ref returned = kp::get_attr(result, "email");
      if (kp::truthy(returned)) email = std::move(returned);
      if (fresh && other_account) reset_app_link();
    }
    fetch_app_link(revision);
    kp::HeldLock state(lock_);
    if (revision_ != revision) return verification("SUPERSEDED");
    return commit_result(email, result, fresh);
  }

  // The caller holds the state lock.
  kp::Ref commit_result(py::handle email, py::handle result, bool fresh) {
    if (fresh || !has_key_) kp::call_method(server_, "keep_sign_in");
    has_key_ = true;
    save(auth("AuthState")(email));
    storage_error_ = server_storage_error();
    return kp::module_attr("dataclasses", "replace")(result, "email"_a = email);
  }

  // The caller holds the state lock. Nothing is caught: a failure reaches the
  // caller with the earlier steps done.
  void drop_sign_in(py::handle email) {
    has_key_ = false;
    state_ = auth("AuthState")(email);
    reset_app_link();
    kp::call_method(states_, "save", state_);
    keep_sha256();
    kp::call_method(server_, "forget_sign_in");
  }

  // The caller holds the state lock.
  kp::Ref storage_failed(py::handle email) {
    state_ = auth("AuthState")(email);
    has_key_ = false;
    storage_error_ = true;
    return verification("STORAGE_ERROR");
  }

  // The caller holds the state lock. `state` is replaced before the store is
  // asked, so a failed save leaves the new state in memory.
  void save(py::handle state) {
    state_ = kp::Ref::borrow(state);
    kp::call_method(states_, "save", state);
    keep_sha256();
  }

  // -- access tokens, sign-out, release -----------------------------------------

  kp::Ref access_token(py::object rejected) {
    kp::HeldLock refresh(refresh_lock_);
    std::uint64_t revision;
    {
      kp::HeldLock state(lock_);
      revision = revision_;
    }
    kp::Ref token;
    auto failure = kp::python_error([&] { token = kp::call_method(server_, "access_token", rejected); });
    if (!failure) return token;
    if (is_storage_error(failure)) {
      {
        kp::HeldLock state(lock_);
        storage_error_ = true;
      }
      failure.raise();
    }
    if (!is_api_error(failure)) failure.raise();
    kp::Ref error = failure.value();
    kp::Ref kind = kp::get_attr(error, "failure");
    kp::Ref kinds = contract("Failure");
    if (kind.is(kp::get_attr(kinds, "UNREACHABLE")) || kind.is(kp::get_attr(kinds, "TRY_LATER")))
      kp::raise_from(failure, auth("ServerUnreachable"), kUnreachableText);
    // The code as the server sent it: any JSON value, or what a caller built
    // the error with.
    if (kp::equal(kp::get_attr(error, "raw_code"), py::str("signed_out")))
      kp::raise_error(auth("AuthRequired"), kAuthRequiredText);
    kp::Ref outcome = verification_from_error(error);
    {
      kp::HeldLock state(lock_);
      if (has_status(outcome, "REFUSED") && revision_ == revision) {
        if (auto failed = kp::python_error([&] { drop_sign_in(kp::get_attr(state_, "email")); })) {
          if (!is_storage_error(failed)) failed.raise();
          storage_error_ = true;
        }
      }
    }
    kp::raise_error(auth("AuthRequired"), kAuthRequiredText);
  }

  kp::Ref sign_out() {
    kp::HeldLock state(lock_);
    ++revision_;
    has_key_ = false;
    append(releases_, kp::call_method(server_, "sign_out"));
    reset_app_link();
    if (auto failure = kp::python_error([&] { save(auth("AuthState")()); })) {
      if (!is_storage_error(failure)) failure.raise();
      state_ = auth("AuthState")();
      return verification("STORAGE_ERROR");
    }
    if (server_storage_error()) return verification("STORAGE_ERROR");
    return verification("REFUSED");
  }

  // Every taken job runs even when an earlier one fails: a failure of one
  // job must not lose the server sign-outs queued after it. The first
  // failure is raised once all have run. Only an interruption (an exception
  // that is not an Exception, such as KeyboardInterrupt) stops at once; the
  // jobs not yet run then go back to the front of the queue.
  kp::Ref release() {
    kp::Ref jobs;
    {
      kp::HeldLock state(lock_);
      jobs = std::move(releases_);
      releases_ = py::list();
    }
    kp::CaughtError first;
    const Py_ssize_t count = PyList_GET_SIZE(jobs.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
      auto failure = kp::python_error([&] { kp::call_method(kp::get_item(jobs, py::int_(i)), "run"); });
      if (!failure) continue;
      if (!failure.matches(PyExc_Exception)) {
        // Taking the lock may release the GIL: after the handler.
        kp::HeldLock state(lock_);
        kp::Ref queued = py::list();
        for (Py_ssize_t j = i + 1; j < count; ++j) append(queued, kp::get_item(jobs, py::int_(j)));
        kp::for_each(releases_, [&](py::handle job) { append(queued, job); });
        releases_ = std::move(queued);
        failure.raise();
      }
      if (!first) first = std::move(failure);
    }
    if (first) first.raise();
    return verification("ACCEPTED");
  }

  // -- app link ------------------------------------------------------------------

  void request_app_link(py::object wanted) {
    bool flag = kp::truthy(wanted);
    kp::HeldLock state(lock_);
    want_link_ = flag;
  }

  kp::Ref app_link() {
    kp::HeldLock state(lock_);
    if (!app_answered_) kp::raise_error(kp::module_attr(kModule, "AppUnknown"), kAppUnknownText);
    return app_;
  }

  kp::Ref app_sha256() {
    kp::HeldLock state(lock_);
    return current_sha256();
  }

  // The app-link step of an accepted sign-in or re-check; the caller holds
  // the refresh lock and not the state lock. An ApiError of the version
  // choice or of the request leaves the app-link state as it was and the
  // sign-in goes on; an AuthStorageError of the installation id reaches the
  // caller.
  void fetch_app_link(std::uint64_t revision) {
    kp::Ref sha256;
    {
      kp::HeldLock state(lock_);
      if (!want_link_) return;
      sha256 = current_sha256();
    }
    kp::Ref answer;
    bool no_version = false;
    auto failure = kp::python_error([&] {
      kp::Ref version = kp::call(requested_app_version_, sha256);
      if (version.is_none()) {
        no_version = true;
        kp::HeldLock state(lock_);
        if (revision_ == revision) store_answer(py::none());
        return;
      }
      kp::Ref install_id = kp::call(install_id_source_);
      kp::Ref platform = kp::setting("app_platform")();
      answer = kp::call_method(server_, "fetch_app_link", install_id, "app_version"_a = version,
                               "platform"_a = platform, "want_link"_a = true);
    });
    if (failure) {
      if (!is_api_error(failure)) failure.raise();
      return;
    }
    if (no_version || !PyDict_Check(answer.ptr())) return;
    PyObject* found = PyDict_GetItemWithError(answer.ptr(), py::str("app").ptr());  // borrowed
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    kp::Ref app = kp::Ref::borrow(found);
    kp::Ref link = contract("parse_app_link")(app);
    kp::HeldLock state(lock_);
    if (revision_ == revision) store_answer(link);
  }

  // The caller holds the state lock. Forgets the answer and the SHA-256 kept
  // from an earlier run; the store forgets it with the next state save.
  void reset_app_link() {
    app_ = py::none();
    app_answered_ = false;
    kept_sha256_ = py::none();
  }

  // -- fields --------------------------------------------------------------------

  // The server's storage flag. The server may be of a Python class, and
  // the flag a property of it.
  bool server_storage_error() { return kp::truthy(kp::get_attr(server_, "storage_error")); }

  bool has_usable_sign_in() {
    kp::HeldLock state(lock_);
    return has_key_ && (sign_in_required_ || kp::truthy(kp::get_attr(state_, "email")));
  }

  kp::Ref state() {
    kp::HeldLock state(lock_);
    return state_;
  }
  bool storage_error() {
    kp::HeldLock state(lock_);
    return storage_error_;
  }
  bool want_link() {
    kp::HeldLock state(lock_);
    return want_link_;
  }
  kp::Ref app() {
    kp::HeldLock state(lock_);
    return app_;
  }
  bool app_answered() {
    kp::HeldLock state(lock_);
    return app_answered_;
  }

  // The Python objects are Refs: one replaced or let go on the sign-in
  // worker (a state, an answer, a queued job, the service itself) goes
  // through the parking core.
  bool sign_in_required_;
  kp::Ref server_;
  kp::Ref states_;
  kp::Ref lock_;
  kp::Ref refresh_lock_;
  std::uint64_t revision_ = 0;
  kp::Ref install_id_source_;
  kp::Ref requested_app_version_;
  bool want_link_ = false;
  kp::Ref app_ = py::none();
  bool app_answered_ = false;
  // A list of the SignOutJobs not yet run.
  kp::Ref releases_ = py::list();
  kp::Ref state_;
  bool storage_error_ = false;
  bool has_key_ = false;
  // The SHA-256 named by the last answer of an earlier run (or None); what
  // app_sha256 gives while no answer has come in this run.
  kp::Ref kept_sha256_ = py::none();
  // What the state store holds, as far as this service knows (empty: not
  // known, so the next write goes through); writes are made only when the
  // value changes.
  kp::Ref stored_sha256_;

 private:
  // The caller holds the state lock.
  kp::Ref current_sha256() {
    if (!app_answered_) return kept_sha256_;
    if (app_.is_none()) return py::none();
    return kp::get_attr(app_, "sha256");
  }

  // The caller holds the state lock.
  void store_answer(py::handle link) {
    app_ = kp::Ref::borrow(link);
    app_answered_ = true;
    keep_sha256();
  }

  // The store's operation that writes the kept SHA-256, or None when the
  // store keeps none: both optional operations must be there, so that a
  // store never hands back a value that it cannot also forget.
  kp::Ref sha256_saver() {
    if (!store_attr(kLoadAppSha256)) return py::none();
    kp::Ref saver = store_attr(kSaveAppSha256);
    if (!saver) return py::none();
    return saver;
  }

  // The store's attribute `name`, or an empty Ref when reading it fails,
  // as hasattr() and getattr() with a default tell. The store may be of a
  // Python class: a __getattr__ or a property runs Python code.
  kp::Ref store_attr(const char* name) {
    kp::Ref value;
    if (kp::python_error([&] { value = kp::get_attr(states_, name); })) return kp::Ref();
    return value;
  }

  // Writes the SHA-256 that app_sha256 gives now to a store that keeps it,
  // when it differs from what the store holds. The caller holds the state
  // lock; an AuthStorageError reaches the caller like a failed state save.
  void keep_sha256() {
    kp::Ref saver = sha256_saver();
    if (saver.is_none()) return;
    kp::Ref value = current_sha256();
    if (stored_sha256_ && kp::equal(value, stored_sha256_)) return;
    kp::call(saver, value);
    stored_sha256_ = value;
  }

  // Takes the SHA-256 that the store kept from an earlier run; None when it
  // keeps none, cannot be read, or holds something that is not a version
  // key. What the store holds is known only when it could be read and was
  // a version key or None, so that a sign-out still overwrites anything else.
  void load_kept_sha256() {
    kept_sha256_ = py::none();
    stored_sha256_.reset();
    if (sha256_saver().is_none()) return;
    kp::Ref value;
    if (auto failure = kp::python_error([&] { value = kp::call_method(states_, kLoadAppSha256); })) {
      if (!is_storage_error(failure)) failure.raise();
      return;
    }
    if (value.is_none()) {
      stored_sha256_ = value;
    } else if (kp::is_sha256_text(value)) {
      kept_sha256_ = value;
      stored_sha256_ = value;
    }
  }
};

std::uint64_t revision_arg(py::handle value) { return value.cast<std::uint64_t>(); }

}  // namespace

PYBIND11_MODULE(access_state, m) {
  m.doc() = "The one sign-in service of the process.";
  // The neighbours are reached through their module attributes at call time;
  // importing them here makes a missing one fail the import.
  kp::import_module(kServerContract);
  kp::import_module(kAuthTypes);
  kp::import_module("dataclasses");
  kp::import_module("threading");

  m.attr("_LOGGER") = kp::call_method(kp::import_module("logging"), "getLogger", kModule);
  kp::make_exception(m, "AppUnknown", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
                     "The server has not answered about the app yet.");
  m.def("verification_from_error", &verification_from_error, "error"_a,
        "The sign-in outcome of a failed server exchange.");

  py::class_<Service> cls(m, "SignInService", "The one sign-in service of the process.");
  cls.def(py::init<py::object, py::object, bool, py::object, py::object>(), "server"_a, "states"_a, py::kw_only(),
          "sign_in_required"_a = true, "install_id"_a, "requested_app_version"_a);

  cls.def("sign_in", &Service::sign_in, "email"_a, "key"_a,
          "Signs in with e-mail address and API key; returns a Verification.");
  cls.def("recheck", &Service::recheck, "Renews the stored sign-in with the server; returns a Verification.");
  cls.def("access_token", &Service::access_token, "rejected"_a = py::none(),
          "The current bearer token; raises ServerUnreachable, AuthRequired or AuthStorageError.");
  cls.def("sign_out", &Service::sign_out,
          "Forgets the sign-in here at once and queues the server sign-out; returns a Verification.");
  cls.def("release", &Service::release, "Sends the queued server sign-outs; returns a Verification.");
  cls.def("request_app_link", &Service::request_app_link, "wanted"_a,
          "Whether accepted sign-ins and re-checks ask the server for the app link.");
  cls.def("app_link", &Service::app_link,
          "The AppLink of the last app-link answer, or None when it named no app; AppUnknown before an answer.");
  cls.def_property_readonly("app_sha256", &Service::app_sha256,
                            "The SHA-256 of the app to run, or None when none is named.");
  cls.def_property_readonly("has_usable_sign_in", &Service::has_usable_sign_in,
                            "True when a sign-in exists that may be used.");
  cls.def_property_readonly("state", &Service::state, "The current saved sign-in state (AuthState).");
  cls.def_property_readonly("storage_error", &Service::storage_error,
                            "A store write or look-up failed; the sign-in lives on in memory.");
  cls.def_property_readonly("want_link", &Service::want_link);
  cls.def_property_readonly("app", &Service::app);
  cls.def_property_readonly("app_answered", &Service::app_answered);

  cls.def_property_readonly("_sign_in_required", [](Service& s) { return s.sign_in_required_; });
  cls.def_property_readonly("_server", [](Service& s) { return s.server_; });
  cls.def_property_readonly("_states", [](Service& s) { return s.states_; });
  cls.def_property_readonly("_lock", [](Service& s) { return s.lock_; });
  cls.def_property_readonly("_refresh_lock", [](Service& s) { return s.refresh_lock_; });
  cls.def_property_readonly("_revision", [](Service& s) { return s.revision_; });
  cls.def_property_readonly("_install_id_source", [](Service& s) { return s.install_id_source_; });
  cls.def_property_readonly("_requested_app_version", [](Service& s) { return s.requested_app_version_; });
  cls.def_property_readonly("_releases", [](Service& s) { return s.releases_; });
  cls.def_property_readonly("_has_key", [](Service& s) { return s.has_key_; });

  // The internal steps, for callers that hold the locks they expect.
  cls.def("_save", &Service::save, "state"_a);
  cls.def(
      "_apply",
      [](Service& s, py::object email, py::object result, py::object revision, bool fresh) {
        return s.apply(std::move(email), result, revision_arg(revision), fresh);
      },
      "email"_a, "result"_a, "revision"_a, py::kw_only(), "fresh"_a = false);
  cls.def("_commit_result", &Service::commit_result, "email"_a, "result"_a, py::kw_only(), "fresh"_a);
  cls.def("_drop_sign_in", &Service::drop_sign_in, "email"_a);
  cls.def("_storage_failed", &Service::storage_failed, "email"_a);
  cls.def(
      "_fetch_app_link", [](Service& s, py::object revision) { s.fetch_app_link(revision_arg(revision)); },
      "revision"_a);
  cls.def("_reset_app_link", &Service::reset_app_link);
}
