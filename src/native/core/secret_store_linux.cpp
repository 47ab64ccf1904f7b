// The Secret Service (gnome-keyring, KeePassXC, ...) through libsecret's
// synchronous calls.
//
// Two things the simple password calls of libsecret do are avoided here:
// - They unlock a locked keyring by showing a prompt and wait for the user
//   without any time limit, and a dismissed prompt reads as "no entry". We
//   never prompt: a locked item or collection is a StoreError, at once.
// - Their D-Bus calls wait up to the bus's 25 s default on a daemon that hangs.
//   Every call here runs under a cancellable that a watchdog thread cancels
//   once the caller's limit has passed.
//
// One SecretService (not libsecret's process-wide one) serves every call of
// the process: it is opened on first use, with its session, and kept.
// libsecret never closes the session a service object opens on the daemon,
// so a service per call left the daemon one more open session per call for
// as long as the process ran, and paid for the connection and the session's
// key exchange every time.
// A D-Bus failure drops the kept service, and a call that failed on a kept
// service (not by its time limit) is run once more on a newly opened one:
// a keyring daemon that was restarted knows nothing of the old session, and
// the new one is found at once instead of failing one call first.
#if !defined(_WIN32) && !defined(__APPLE__)

#include "core/secret_store.hpp"

// For secret_service_get_session_dbus_path (close_session below), which the
// headers still mark unstable although the library has long exported it.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kelvane::core::secret_store {

namespace {

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "app.kelvane.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* p) const noexcept { g_hash_table_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const noexcept { secret_value_unref(p); }
};
struct ItemsFree {
  void operator()(GList* p) const noexcept { g_list_free_full(p, g_object_unref); }
};
struct ErrorFree {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};

// Cancels `cancellable` when `limit` passes before the owner is done.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

// The kept service and the lock around it. The lock is also held while a
// service is opened, so that threads starting at once open one between them
// (each opening leaves a session on the daemon); a thread waits for it no
// longer than its own time limit.
std::timed_mutex g_service_lock;

// Asks the daemon that opened the session of a service to close it;
// libsecret never does, and the daemon would hold it for as long as the
// process lives (every failure drops the kept service, also one the daemon
// answered, such as an item deleted by another thread meanwhile). Sent
// without waiting for an answer, so a daemon that hangs holds no one up, and
// only to the daemon that opened it: a restarted one numbers its sessions
// afresh.
void close_session(SecretService* service) {
  const gchar* path = secret_service_get_session_dbus_path(service);
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  std::unique_ptr<gchar, decltype(&g_free)> owner(g_dbus_proxy_get_name_owner(proxy), &g_free);
  if (!path || !owner) return;
  GPtr<GDBusMessage> message(
      g_dbus_message_new_method_call(owner.get(), path, "org.freedesktop.Secret.Session", "Close"));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(g_dbus_proxy_get_connection(proxy), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                 nullptr, nullptr);
}

// A service shared by the calls that use it and the kept slot; the last one
// to let go closes its session, so a call still at work on a service that
// another call's failure dropped keeps its session to the end.
using SharedService = std::shared_ptr<SecretService>;

SharedService share(SecretService* opened) {
  return SharedService(opened, [](SecretService* service) {
    close_session(service);
    g_object_unref(service);
  });
}

// The kept service; never destroyed, so that nothing of libsecret runs in
// the static destructors at exit while a daemon thread may be in a call.
SharedService& g_service = *new SharedService;

// Thrown by Session::fail when a failure on the kept service may be due to a
// restarted daemon: the operation is run again on a new service.
struct RetryOnNewService {};

// One operation against the Secret Service, bounded by its limit.
class Session {
 public:
  explicit Session(std::chrono::milliseconds limit)
      : limit_(limit),
        deadline_(std::chrono::steady_clock::now() + limit),
        cancellable_(g_cancellable_new()),
        watchdog_(cancellable_.get(), limit) {}

  GCancellable* cancellable() const noexcept { return cancellable_.get(); }

  // Throws E describing `error` (consumed), or the time-out when the
  // watchdog cancelled the call. The service used is no longer kept: the
  // next call opens a new one.
  template <class E>
  [[noreturn]] void fail(const char* what, GError* error) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    drop_service();
    if (g_cancellable_is_cancelled(cancellable_.get())) time_out<E>(what);
    if (service_ && !opened_here_ && !retried_) throw RetryOnNewService{};
    throw E(std::string(what) + ": " + (error ? error->message : "unknown failure"));
  }

  template <class E>
  SecretService* service() {
    if (service_) return service_.get();
    std::unique_lock<std::timed_mutex> lock(g_service_lock, std::defer_lock);
    if (!lock.try_lock_until(deadline_)) time_out<E>("cannot reach the credential store");
    if (!g_service) {
      GError* error = nullptr;
      // The session is opened here, under the lock, with the service: left
      // to the first secret sent or received, every thread that got there
      // before any session existed would open one of its own on the daemon.
      SecretService* opened =
          secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), &error);
      if (!opened) {
        lock.unlock();
        fail<E>("cannot reach the credential store", error);
      }
      g_service = share(opened);
      opened_here_ = true;
    }
    service_ = g_service;
    return service_.get();
  }

  // Runs `op()`, and once more on a new service when it failed on the kept
  // one (see fail); the second run shares the first one's time limit.
  template <class Op>
  auto run(Op&& op) {
    try {
      return op();
    } catch (const RetryOnNewService&) {
      retried_ = true;
      service_.reset();
      return op();
    }
  }

  // Every item of the entry, locked ones included (nothing is unlocked and
  // no secret is loaded yet).
  template <class E>
  std::unique_ptr<GList, ItemsFree> items(const std::string& service_name, const std::string& entry) {
    std::unique_ptr<GHashTable, HashUnref> attributes(secret_attributes_build(
        &schema(), "service", service_name.c_str(), "username", entry.c_str(), static_cast<char*>(nullptr)));
    if (!attributes) throw E("cannot build the credential store query");
    GError* error = nullptr;
    GList* found = secret_service_search_sync(service<E>(), &schema(), attributes.get(), SECRET_SEARCH_ALL,
                                              cancellable(), &error);
    if (error) {
      g_list_free_full(found, g_object_unref);
      fail<E>("cannot search the credential store", error);
    }
    return std::unique_ptr<GList, ItemsFree>(found);
  }

 private:
  template <class E>
  [[noreturn]] void time_out(const char* what) const {
    throw E(std::string(what) + ": the credential store did not answer within " + std::to_string(limit_.count()) +
            " ms");
  }

  // Stops keeping the service this call used (when it is still the kept one).
  void drop_service() {
    if (!service_) return;
    SharedService dropped;  // let go after the lock, with service_ still held
    {
      std::unique_lock<std::timed_mutex> lock(g_service_lock, std::defer_lock);
      // The lock is held for long only by a thread that opens a service,
      // and then none is kept: giving up here leaves nothing stale kept.
      if (!lock.try_lock_until(deadline_)) return;
      if (g_service == service_) dropped.swap(g_service);
    }
  }

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  GPtr<GCancellable> cancellable_;
  Watchdog watchdog_;
  SharedService service_;  // released before the watchdog stops
  bool opened_here_ = false;  // service_ was opened by this call
  bool retried_ = false;
};

std::optional<std::string> get_once(Session& session, const std::string& service_name, const std::string& entry) {
  auto found = session.items<StoreError>(service_name, entry);
  if (!found) return std::nullopt;
  for (GList* l = found.get(); l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) throw StoreError("the credential store is locked");
  SecretItem* item = SECRET_ITEM(found->data);
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, session.cancellable(), &error))
    session.fail<StoreError>("cannot read from the credential store", error);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) throw StoreError("the credential store gave no value");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

void set_once(Session& session, const std::string& service_name, const std::string& entry, const std::string& value) {
  GError* error = nullptr;
  // A missing default collection would be created through a password
  // prompt: refused like a locked one.
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      session.service<StoreError>(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, session.cancellable(),
      &error));
  if (error) session.fail<StoreError>("cannot open the default keyring", error);
  if (!collection) throw StoreError("the credential store has no default keyring");
  if (secret_collection_get_locked(collection.get())) throw StoreError("the credential store is locked");
  std::unique_ptr<GHashTable, HashUnref> attributes(secret_attributes_build(
      &schema(), "service", service_name.c_str(), "username", entry.c_str(), static_cast<char*>(nullptr)));
  if (!attributes) throw StoreError("cannot build the credential store entry");
  std::unique_ptr<SecretValue, ValueUnref> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  std::string label = service_name + " " + entry;
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), &schema(), attributes.get(), label.c_str(),
                                                secret.get(), SECRET_ITEM_CREATE_REPLACE, session.cancellable(),
                                                &error));
  if (!item) session.fail<StoreError>("cannot write to the credential store", error);
}

// Run again after a failure, it searches again: items deleted by the first
// run are not found twice.
void remove_once(Session& session, const std::string& service_name, const std::string& entry) {
  auto found = session.items<DeleteError>(service_name, entry);
  for (GList* l = found.get(); l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) throw DeleteError("the credential store is locked");
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, session.cancellable(), &error))
      session.fail<DeleteError>("cannot delete from the credential store", error);
  }
}

}  // namespace

std::optional<std::string> get(const std::string& service_name, const std::string& entry,
                               std::chrono::milliseconds limit) {
  Session session(limit);
  return session.run([&] { return get_once(session, service_name, entry); });
}

void set(const std::string& service_name, const std::string& entry, const std::string& value,
         std::chrono::milliseconds limit) {
  Session session(limit);
  session.run([&] { set_once(session, service_name, entry, value); });
}

void remove(const std::string& service_name, const std::string& entry, std::chrono::milliseconds limit) {
  Session session(limit);
  session.run([&] { remove_once(session, service_name, entry); });
}

}  // namespace kelvane::core::secret_store

#endif
