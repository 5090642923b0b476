// Linux: the credential store over the Secret Service (libsecret). One item in the
// user's default collection, found by the schema name and the attribute
// entry=refresh_token. The secret never leaves this file except as the value
// returned by get(); nothing here logs it.
#include "platform/credential_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace talvero::platform {

namespace {

constexpr const char* SCHEMA_NAME = "com.talvero.Launcher";
constexpr const char* ENTRY_ATTRIBUTE = "entry";
constexpr const char* ENTRY_VALUE = "refresh_token";
constexpr const char* ITEM_LABEL = "Talvero sign-in";

// Each operation is bounded: the store is read on the UI thread before the
// window shows, and a Secret Service that is being activated, waits on a prompt
// nobody can answer, or a bus that accepts but never replies must not hold the
// launcher. A healthy service answers in milliseconds.
constexpr std::chrono::milliseconds OPERATION_LIMIT{3000};

struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(void* o) const noexcept { g_object_unref(o); }
};
struct SchemaUnref {
    void operator()(SecretSchema* s) const noexcept { secret_schema_unref(s); }
};
// libsecret's own free: it wipes the secret's bytes before releasing them.
struct PasswordFree {
    void operator()(gchar* p) const noexcept { secret_password_free(p); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
using SchemaPtr = std::unique_ptr<SecretSchema, SchemaUnref>;
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Cancels the operation's GCancellable when the limit passes before the
// operation ends. The destructor ends the watch at once.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watcher_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable_.get());
              }
          }) {}

    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        watcher_.join();
    }

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    CancellablePtr cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;  // last: it uses the members above
};

// Whether a session bus can be found without D-Bus autolaunch (which would spawn
// dbus-launch on an X display, or fail slowly): the address in the environment,
// or the per-user bus socket in XDG_RUNTIME_DIR that GLib falls back to.
bool session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return true;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) return false;
    const std::string socket_path = std::string(runtime_dir) + "/bus";
    struct stat st {};
    return ::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore()
        : schema_(secret_schema_new(SCHEMA_NAME, SECRET_SCHEMA_NONE, ENTRY_ATTRIBUTE,
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

    std::optional<std::string> get() noexcept override {
        try {
            if (!session_bus_configured()) return std::nullopt;
            Deadline deadline(OPERATION_LIMIT);
            GError* raw_error = nullptr;
            PasswordPtr secret(secret_password_lookup_sync(schema_.get(), deadline.cancellable(),
                                                           &raw_error, ENTRY_ATTRIBUTE, ENTRY_VALUE,
                                                           nullptr));
            ErrorPtr error(raw_error);
            if (error || !secret) return std::nullopt;
            return std::string(secret.get());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool put(const std::string& secret) noexcept override {
        try {
            if (!session_bus_configured()) return false;
            Deadline deadline(OPERATION_LIMIT);
            GError* raw_error = nullptr;
            const gboolean stored = secret_password_store_sync(
                schema_.get(), SECRET_COLLECTION_DEFAULT, ITEM_LABEL, secret.c_str(),
                deadline.cancellable(), &raw_error, ENTRY_ATTRIBUTE, ENTRY_VALUE, nullptr);
            ErrorPtr error(raw_error);
            return stored && !error;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool remove() noexcept override {
        try {
            if (!session_bus_configured()) return false;
            Deadline deadline(OPERATION_LIMIT);
            GError* raw_error = nullptr;
            // FALSE without an error means there was no item: that is success.
            secret_password_clear_sync(schema_.get(), deadline.cancellable(), &raw_error,
                                       ENTRY_ATTRIBUTE, ENTRY_VALUE, nullptr);
            ErrorPtr error(raw_error);
            return !error;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    SchemaPtr schema_;
};

}  // namespace

std::unique_ptr<CredentialStore> open_system_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace talvero::platform
