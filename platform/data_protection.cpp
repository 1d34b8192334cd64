/*
 * Seals short texts with a per-user random key kept in the Secret Service, and opens them again,
 * without blocking the calling thread. Each request gets two detached threads: one runs the
 * blocking libsecret work, the other waits for its outcome under a deadline and posts the answer
 * to the receiver's thread. They share a secret_call, whose deadline is moved by hooks in a
 * SecretService subclass whenever a prompt opens or is answered. libsecret is reached only through
 * the function table that secret() loads, so nothing here may call it directly. libsodium must be
 * initialised before a key is made or a text sealed or opened, which the public methods check
 * first.
 */
#include "platform/data_protection.h"

#include "platform/log_categories.h"

// GLib's headers use "signals" as a member name, which Qt defines as a keyword.
#undef signals
// For secret_service_search_for_dbus_paths_sync, part of libsecret since 0.15.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sodium.h>

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Marks a sealed text and its format. The 13 characters are followed directly by Base64, so
// changing them would make texts sealed so far count as unprotected.
constexpr char protected_prefix[] = "protected:v1:";
// Only a label for the stored item. Lookups go by schema and attributes, so this text takes no
// part in finding the key.
constexpr const char* key_label = "Vexmira password protection key";

// The schema name and the "purpose" attribute are what the key is found by. If either changed,
// existing keys would look missing and protect_in() would make new ones, which cannot open the old
// texts.
const SecretSchema* key_schema()
{
    // Static because libsecret gets a pointer to it in several calls. The entry with a null name
    // ends the attribute list.
    static const SecretSchema schema = {
        "org.vexmira.DataProtection",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// libsecret, and GIO and GObject with it, is loaded on first need rather than
// at start-up: the windows need none of it until a password is sealed or opened.
struct secret_library {
    // decltype takes each pointer's type from the library's own headers without creating a
    // link-time reference to the function.
    decltype(&secret_service_get_type) service_get_type = nullptr;
    decltype(&secret_service_open_sync) service_open = nullptr;
    decltype(&secret_service_lookup_sync) service_lookup = nullptr;
    decltype(&secret_service_store_sync) service_store = nullptr;
    decltype(&secret_service_search_for_dbus_paths_sync) service_search_paths = nullptr;
    decltype(&secret_attributes_build) attributes_build = nullptr;
    decltype(&secret_value_new) value_new = nullptr;
    decltype(&secret_value_get) value_get = nullptr;
    decltype(&secret_value_unref) value_unref = nullptr;
    decltype(&g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&g_strfreev) strfreev = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_type_register_static_simple) type_register = nullptr;
    decltype(&g_type_class_peek_parent) class_peek_parent = nullptr;
    // A Secret Service proxy of our own type, which tells when a prompt opens.
    GType service_type = 0;
};

// Takes the pointer type from the field it fills. The compiler cannot check that `name` belongs to
// that field, so each pair in secret() has to be kept in step by hand.
template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Declared early because the class initialiser below needs the table, while secret() in turn needs
// that initialiser to register the type.
const secret_library* secret();

using clock = std::chrono::steady_clock;

// What one Secret Service operation shares between the thread that runs it
// (blocked inside libsecret), the one that waits for it, and libsecret's
// prompt hook. The waiter gives up once `deadline` passes; an open prompt
// moves the deadline out, its answer back in.
struct secret_call {
    // Members are initialised in the order of their declaration, so `quiet` has to stay declared
    // before `deadline`, which is computed from it. The time starts here, before the worker thread
    // exists.
    secret_call(const secret_library& functions, int quiet_ms, int prompt_ms)
        : lib(functions), quiet(quiet_ms), prompt(prompt_ms),
          cancellable(functions.cancellable_new()), deadline(clock::now() + quiet)
    {
    }
    // Gives back the reference that g_cancellable_new returned. Both threads hold the call through
    // a shared_ptr, so this happens only when the last of them has let go.
    ~secret_call() { lib.object_unref(cancellable); }
    secret_call(const secret_call&) = delete;
    secret_call& operator=(const secret_call&) = delete;

    // Sets the deadline afresh from now instead of adding to it. With the default bounds of 3 s
    // and 120 s, a prompt opened 1 s into the operation moves the deadline to 121 s; answered at
    // 40 s, it comes back to 43 s.
    void prompt_opens()
    {
        std::lock_guard<std::mutex> lock(mutex);
        deadline = clock::now() + prompt;
        // The waiter sleeps until the old deadline, so it has to be woken to take up the new one.
        // This matters most in prompt_answered(), where the deadline comes nearer.
        changed.notify_all();
    }
    void prompt_answered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        deadline = clock::now() + quiet;
        changed.notify_all();
    }
    // Called once by the worker thread, perhaps after the waiter has given up. The outcome is then
    // stored all the same and goes away with the call.
    void finish(std::optional<QString> outcome)
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(outcome);
        finished = true;
        changed.notify_all();
    }
    // The operation's outcome, or nothing when a bound passed first; the
    // operation is then cancelled and left to end alone.
    std::optional<QString> wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished) {
            // A timeout alone does not end the wait. A prompt may have opened between the timeout
            // and the mutex being taken again, so the deadline is compared once more and the loop
            // goes on if it has moved out.
            if (changed.wait_until(lock, deadline) == std::cv_status::timeout && !finished &&
                clock::now() >= deadline) {
                // Cancelling runs the handlers connected to the cancellable on this thread.
                // Without the mutex held, neither they nor a worker in finish() or a prompt hook
                // can be blocked by this call.
                lock.unlock();
                qCWarning(lc_keyring) << "timed out: the Secret Service did not answer in time";
                lib.cancellable_cancel(cancellable);
                return std::nullopt;
            }
        }
        return result;
    }
    // Needs no lock, since a GCancellable may be cancelled from another thread. It only asks the
    // operation to stop: wait() still returns through finish() or the deadline.
    void cancel() { lib.cancellable_cancel(cancellable); }

    // Refers to the static table inside secret(), so it remains valid for a worker that outlives
    // its waiter.
    const secret_library& lib;
    const std::chrono::milliseconds quiet;
    const std::chrono::milliseconds prompt;
    GCancellable* const cancellable;

    // Guards `deadline`, `finished` and `result`. The other members are fixed at construction and
    // are read without it.
    std::mutex mutex;
    std::condition_variable changed;
    clock::time_point deadline;
    bool finished = false;
    std::optional<QString> result;
};

// The operation that the current thread runs, for the prompt hook.
thread_local secret_call* running_call = nullptr;

// Set by the class initialiser, which GObject runs before the first instance exists, so the hooks
// can rely on it. They pass the real prompting on to this parent class.
SecretServiceClass* parent_service_class = nullptr;

// Stands in for libsecret's own callback and user data while a prompt is open, so that the answer
// can be noted before it is passed on. prompt_async_hook() allocates it and relay_prompt_answer()
// frees it.
struct prompt_relay {
    GAsyncReadyCallback callback;
    gpointer user_data;
    secret_call* call;
};

void relay_prompt_answer(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes ownership first, so the relay is freed on return. An asynchronous GIO operation calls
    // back once, which makes this its single owner.
    const std::unique_ptr<prompt_relay> relay(static_cast<prompt_relay*>(data));
    if (relay->call)
        relay->call->prompt_answered();
    // The deadline is already back to the short bound here, so the work libsecret does after the
    // prompt counts against that bound and no longer against the prompt's.
    relay->callback(source, result, relay->user_data);
}

// libsecret's synchronous calls prompt through the asynchronous hook, in
// the calling thread's own main context; the other is there for the rest.
void prompt_async_hook(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
    // Null when a prompt is started on a thread that is not running one of our operations. The
    // prompt then works as usual and no deadline is touched.
    secret_call* call = running_call;
    if (call)
        call->prompt_opens();
    // The relay carries the call itself, so the answer reaches the operation that opened the
    // prompt without another look at the thread's variable.
    parent_service_class->prompt_async(self, prompt, return_type, cancellable, relay_prompt_answer,
                                       new prompt_relay{callback, user_data, call});
}

GVariant* prompt_sync_hook(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                           const GVariantType* return_type, GError** error)
{
    secret_call* call = running_call;
    if (call)
        call->prompt_opens();
    // Blocks until the prompt is over, so the answer can be noted right after it returns and no
    // relay is needed.
    GVariant* answer =
        parent_service_class->prompt_sync(self, prompt, cancellable, return_type, error);
    if (call)
        call->prompt_answered();
    return answer;
}

// GObject runs this when the class is first used, not when the type is registered. By then the
// call_once in secret() is over, so calling secret() from here does not wait on itself.
void watched_service_class_init(gpointer klass, gpointer)
{
    const secret_library* lib = secret();
    // GObject has already copied the parent's method table into `klass`. Only the two prompt
    // methods are replaced below; the rest keep the parent's behaviour.
    parent_service_class = static_cast<SecretServiceClass*>(lib->class_peek_parent(klass));
    auto* service_class = static_cast<SecretServiceClass*>(klass);
    service_class->prompt_async = prompt_async_hook;
    service_class->prompt_sync = prompt_sync_hook;
}

// Null when the library or any of its functions is missing: then there is no
// Secret Service to be had.
const secret_library* secret()
{
    static secret_library functions;
    // Tried once per process, and a failure is remembered too: a library installed later is found
    // only after a restart. The initialisation of a static is thread-safe, so first calls may come
    // from several threads at once.
    static const secret_library* const loaded = []() -> const secret_library* {
        // The handle is never closed, which keeps the function pointers and the registered type
        // valid to the end. RTLD_LOCAL keeps the library's symbols out of other lookups; dlsym on
        // this handle still finds the GLib functions, because it searches the library's
        // dependencies too.
        void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        secret_library& f = functions;
        if (!(resolve(library, "secret_service_get_type", f.service_get_type) &&
              resolve(library, "secret_service_open_sync", f.service_open) &&
              resolve(library, "secret_service_lookup_sync", f.service_lookup) &&
              resolve(library, "secret_service_store_sync", f.service_store) &&
              resolve(library, "secret_service_search_for_dbus_paths_sync",
                      f.service_search_paths) &&
              resolve(library, "secret_attributes_build", f.attributes_build) &&
              resolve(library, "secret_value_new", f.value_new) &&
              resolve(library, "secret_value_get", f.value_get) &&
              resolve(library, "secret_value_unref", f.value_unref) &&
              resolve(library, "g_hash_table_unref", f.hash_table_unref) &&
              resolve(library, "g_strfreev", f.strfreev) &&
              resolve(library, "g_cancellable_new", f.cancellable_new) &&
              resolve(library, "g_cancellable_cancel", f.cancellable_cancel) &&
              resolve(library, "g_object_unref", f.object_unref) &&
              resolve(library, "g_error_free", f.error_free) &&
              resolve(library, "g_type_register_static_simple", f.type_register) &&
              resolve(library, "g_type_class_peek_parent", f.class_peek_parent)))
            return nullptr;
        return &functions;
    }();
    if (loaded) {
        static std::once_flag registered;
        // A type name can be registered only once in a process. The sizes are those of the parent,
        // as the subclass adds no fields of its own.
        std::call_once(registered, [] {
            functions.service_type =
                functions.type_register(functions.service_get_type(), "VexmiraWatchedSecretService",
                                        sizeof(SecretServiceClass), watched_service_class_init,
                                        sizeof(SecretService), nullptr, GTypeFlags(0));
        });
    }
    // A zero type means that registration failed. Without the subclass no deadline would follow a
    // prompt, so this counts as having no library at all.
    return loaded && functions.service_type ? loaded : nullptr;
}

// Bytes that are wiped when they go.
class wiped_bytes {
  public:
    wiped_bytes() = default;
    explicit wiped_bytes(std::size_t size) : bytes_(size) {}
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    // A moved-from vector is empty, so the bytes have one owner and the source has nothing left to
    // wipe.
    wiped_bytes(wiped_bytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    wiped_bytes& operator=(wiped_bytes&& other) noexcept
    {
        // The old bytes go first: the assignment below may free their buffer, after which they
        // could no longer be wiped.
        wipe();
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    ~wiped_bytes() { wipe(); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    void wipe()
    {
        if (!bytes_.empty())
            sodium_memzero(bytes_.data(), bytes_.size());
    }
    // Sized once at construction and never grown, so no reallocation leaves an unwiped copy
    // behind.
    std::vector<unsigned char> bytes_;
};

// Only `missing` lets protect_in() make a key. Whatever leaves it unclear whether a key exists has
// to be `failed`.
enum class lookup_status { failed, missing, found };

// Starts as `failed`, so every early return refuses. `key` holds bytes only when the status is
// `found`.
struct key_lookup {
    lookup_status status = lookup_status::failed;
    wiped_bytes key;
};

// The user's key items through one Secret Service proxy. Every call runs on
// the operation's own thread and may prompt.
class key_store {
  public:
    key_store(const secret_library& lib, secret_call& call, const QByteArray& key_name)
        : lib_(lib), call_(call)
    {
        GError* error = nullptr;
        // Opens a proxy of our own subclass, without which the prompt hooks would not run. On
        // failure service_ stays null, and lookup() and store_new_key() test for that.
        service_ = lib.service_open(lib.service_type, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                    call.cancellable, &error);
        if (error) {
            qCWarning(lc_keyring) << "no Secret Service:" << error->message;
            lib.error_free(error);
        }
        // The names and values form a variable argument list that ends at the null pointer.
        attributes_ = lib.attributes_build(key_schema(), "purpose", key_name.constData(), nullptr);
    }
    ~key_store()
    {
        if (attributes_)
            lib_.hash_table_unref(attributes_);
        if (service_)
            lib_.object_unref(service_);
    }
    key_store(const key_store&) = delete;
    key_store& operator=(const key_store&) = delete;

    // A locked key whose unlocking was refused is not "missing": making a
    // new one would replace the key of every password sealed so far.
    key_lookup lookup()
    {
        key_lookup lookup;
        if (!service_ || !attributes_)
            return lookup;
        GError* error = nullptr;
        // Finds the item and unlocks it if need be, which may open a prompt. A null value without
        // an error has two meanings, no such item or one left locked, and the search further down
        // tells them apart.
        SecretValue* value =
            lib_.service_lookup(service_, key_schema(), attributes_, call_.cancellable, &error);
        if (error) {
            // The Secret Service's own message, never a key or value.
            qCWarning(lc_keyring) << "key lookup failed:" << error->message;
            lib_.error_free(error);
            return lookup;
        }
        if (value) {
            gsize length = 0;
            // The text belongs to `value`, so it has to be decoded before the value is released.
            const gchar* text = lib_.value_get(value, &length);
            lookup = decode_key(text, length);
            lib_.value_unref(value);
            return lookup;
        }
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        // Lists matching items without unlocking them, so it opens no prompt. Two empty lists
        // prove that there is no key; an entry in either one, or a failed search, leaves the
        // status at `failed`.
        const bool searched = lib_.service_search_paths(
            service_, key_schema(), attributes_, call_.cancellable, &unlocked, &locked, &error);
        if (!drop(error) && searched) {
            const bool none = (!unlocked || !unlocked[0]) && (!locked || !locked[0]);
            lookup.status = none ? lookup_status::missing : lookup_status::failed;
            if (!none)
                qCWarning(lc_keyring) << "the key is locked and was not unlocked";
        }
        // g_strfreev accepts null, so this also holds when the search failed and filled neither
        // list.
        lib_.strfreev(unlocked);
        lib_.strfreev(locked);
        return lookup;
    }

    // Makes and stores a key but does not hand it out. The caller looks it up again, so that it
    // seals with what the keyring really holds.
    bool store_new_key()
    {
        if (!service_ || !attributes_)
            return false;
        wiped_bytes key(crypto_secretbox_KEYBYTES);
        crypto_secretbox_keygen(key.data());
        // Secret Service tools expect text, so the key is stored as Base64. The length includes
        // the closing zero: 32 key bytes give 44 characters and a buffer of 45.
        wiped_bytes text(
            sodium_base64_ENCODED_LEN(crypto_secretbox_KEYBYTES, sodium_base64_VARIANT_ORIGINAL));
        sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), key.data(), key.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // A length of -1 makes libsecret read up to the closing zero. It keeps its own copy, so
        // `text` may be wiped when this method returns.
        SecretValue* value =
            lib_.value_new(reinterpret_cast<const gchar*>(text.data()), -1, "text/plain");
        GError* error = nullptr;
        // An item with the same attributes in the default collection is updated, not doubled. This
        // call may prompt to create or unlock that collection.
        const gboolean stored =
            lib_.service_store(service_, key_schema(), attributes_, SECRET_COLLECTION_DEFAULT,
                               key_label, value, call_.cancellable, &error);
        lib_.value_unref(value);
        if (error || !stored) {
            // A dismissed prompt can come back as a plain false with no error set, so the message
            // must not be read unconditionally.
            qCWarning(lc_keyring) << "key store failed:"
                                  << (error ? error->message
                                            : "refused, or the prompt was dismissed");
            if (error)
                lib_.error_free(error);
            return false;
        }
        return true;
    }

  private:
    // A stored text that does not decode yields `failed`, not `missing`, so that a damaged key
    // item is never replaced by a new key.
    static key_lookup decode_key(const gchar* text, gsize length)
    {
        key_lookup lookup;
        wiped_bytes key(crypto_secretbox_KEYBYTES);
        std::size_t decoded = 0;
        // Both tests are needed. Too long a text fails to decode because it would overrun the
        // buffer, but one that holds only 24 bytes decodes well and is caught by the size
        // comparison.
        if (text &&
            sodium_base642bin(key.data(), key.size(), text, length, nullptr, &decoded, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) == 0 &&
            decoded == key.size()) {
            lookup.status = lookup_status::found;
            lookup.key = std::move(key);
        } else {
            qCWarning(lc_keyring) << "key lookup failed: the stored key is not a key of the "
                                     "expected size";
        }
        return lookup;
    }

    // Frees the error if there is one and tells whether there was, so a caller can test and clean
    // up in one step.
    bool drop(GError* error) const
    {
        if (!error)
            return false;
        lib_.error_free(error);
        return true;
    }

    const secret_library& lib_;
    secret_call& call_;
    SecretService* service_ = nullptr;
    GHashTable* attributes_ = nullptr;
};

bool sodium_ready()
{
    // sodium_init returns 0 the first time and 1 when it was done before, so only a negative value
    // is a failure. The result is kept for the whole process.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        qCWarning(lc_keyring) << "libsodium cannot be initialised";
    return ready;
}

// The layout is nonce (24 bytes), authentication tag (16), then cipher text as long as the UTF-8
// text. A password of 8 bytes gives 48 bytes, 64 Base64 characters and, with the prefix, a text of
// 77.
std::optional<QString> seal(const QString& plain, const wiped_bytes& key)
{
    QByteArray message = plain.toUtf8();
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(),
                      Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    // A fresh nonce for each text: a nonce used twice under one key would expose how the two texts
    // relate. It also makes sealing the same text twice give two different results.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          message.size(), nonce, key.data());
    sodium_memzero(message.data(), message.size());
    return QLatin1String(protected_prefix) + QString::fromLatin1(sealed.toBase64());
}

// Nonce and cipher text of a protected text; nothing when it has none.
std::optional<QByteArray> sealed_bytes(const QString& protected_text)
{
    if (!rg_data_protection::is_protected(protected_text))
        return std::nullopt;
    // The prefix array counts its closing zero, hence the -1. Strict decoding turns a stray
    // character into an error instead of skipping it.
    auto decoded = QByteArray::fromBase64Encoding(
        QStringView(protected_text).mid(sizeof(protected_prefix) - 1).toLatin1(),
        QByteArray::AbortOnBase64DecodingErrors);
    // Sealing the empty text already gives 40 bytes, so anything shorter cannot be a sealed value.
    // open_sealed() relies on this bound for its size arithmetic.
    if (!decoded ||
        decoded.decoded.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        qCWarning(lc_keyring) << "a protected text is damaged: not a sealed value";
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

// `sealed` must have passed sealed_bytes(), or the sizes below could go negative. For 48 bytes the
// cipher part is 24, the buffer 9, and 8 bytes are returned as text.
std::optional<QString> open_sealed(const QByteArray& sealed, const wiped_bytes& key)
{
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const qsizetype cipher_size = sealed.size() - crypto_secretbox_NONCEBYTES;
    // One byte more, so that an empty password still has a buffer.
    wiped_bytes message(cipher_size - crypto_secretbox_MACBYTES + 1);
    // The tag is verified before anything is decrypted, so a wrong key and an altered text both
    // end here and cannot be told apart.
    if (crypto_secretbox_open_easy(message.data(), nonce + crypto_secretbox_NONCEBYTES, cipher_size,
                                   nonce, key.data()) != 0) {
        qCWarning(lc_keyring) << "a protected text does not open with this user's key";
        return std::nullopt;
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(message.data()),
                             cipher_size - crypto_secretbox_MACBYTES);
}

// Runs on the worker thread. Looks for the key, makes one only if it is certain that none exists,
// and seals with the key that a lookup returned.
std::optional<QString> protect_in(secret_call& call, const QByteArray& key_name,
                                  const QString& plain)
{
    key_store store(call.lib, call, key_name);
    key_lookup lookup = store.lookup();
    if (lookup.status == lookup_status::missing) {
        // Looked up again after storing: when two instances make a key at
        // once, both go on with the one that the keyring kept.
        if (!store.store_new_key())
            return std::nullopt;
        lookup = store.lookup();
    }
    if (lookup.status != lookup_status::found)
        return std::nullopt;
    return seal(plain, lookup.key);
}

// Never makes a key: a new one could not open a text that was sealed earlier.
std::optional<QString> unprotect_in(secret_call& call, const QByteArray& key_name,
                                    const QByteArray& sealed)
{
    key_store store(call.lib, call, key_name);
    const key_lookup lookup = store.lookup();
    if (lookup.status == lookup_status::missing)
        qCWarning(lc_keyring) << "a protected text cannot be opened: this user has no key";
    if (lookup.status != lookup_status::found)
        return std::nullopt;
    return open_sealed(sealed, lookup.key);
}

using secret_work = std::function<std::optional<QString>(secret_call&)>;

// Starts `work` on a thread of its own: libsecret's synchronous calls run
// their own main context there, so they neither wait for nor disturb the Qt
// event loop. A call stuck in a hung daemon finishes, or not, alone.
bool start(const std::shared_ptr<secret_call>& call, secret_work work)
{
    try {
        // The thread owns the call through the shared_ptr, so a worker still stuck in libsecret
        // after the waiter gave up keeps valid memory to finish in.
        std::thread([call, work = std::move(work)] {
            // Lets the prompt hooks, which libsecret calls on this thread, find the operation. It
            // must be set before the work starts, as opening the service already goes through
            // libsecret.
            running_call = call.get();
            std::optional<QString> outcome = work(*call);
            running_call = nullptr;
            call->finish(std::move(outcome));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        qCWarning(lc_keyring) << "the Secret Service not asked: no thread for the call";
        return false;
    }
}

// Where an answer goes once it is there: nowhere after the receiver's end.
struct answer_target {
    // Held both while the answer is posted and while the receiver's end is noted. A receiver being
    // destroyed thus waits in its `destroyed` signal until the posting is done, and the pointer
    // cannot go stale between test and use.
    std::mutex mutex;
    QObject* receiver = nullptr;
    QMetaObject::Connection watch;
};

void run_later(int quiet_ms, int prompt_ms, secret_work work, QObject* receiver,
               std::function<void(std::optional<QString>)> done)
{
    const secret_library* lib = secret();
    // Queues even an immediate refusal, so `done` does not run inside the caller's own call.
    const auto answer_now = [&](std::optional<QString> outcome) {
        QMetaObject::invokeMethod(
            receiver, [done, outcome = std::move(outcome)] { done(outcome); },
            Qt::QueuedConnection);
    };
    if (!lib) {
        qCWarning(lc_keyring) << "libsecret cannot be loaded";
        answer_now(std::nullopt);
        return;
    }
    auto call = std::make_shared<secret_call>(*lib, quiet_ms, prompt_ms);
    auto target = std::make_shared<answer_target>();
    // The receiver is noted and watched before a thread starts, so its end cannot be missed while
    // the operation runs.
    target->receiver = receiver;
    // Runs on the receiver's thread while it is destroyed.
    target->watch = QObject::connect(receiver, &QObject::destroyed, [target, call] {
        std::lock_guard<std::mutex> lock(target->mutex);
        target->receiver = nullptr;
        call->cancel();
    });
    if (!start(call, std::move(work))) {
        QObject::disconnect(target->watch);
        answer_now(std::nullopt);
        return;
    }
    try {
        std::thread([call, target, done = std::move(done)]() mutable {
            // Waits without the target's mutex. Holding it here would block the receiver's
            // destruction for as long as the operation or its prompt lasts.
            std::optional<QString> outcome = call->wait();
            std::lock_guard<std::mutex> lock(target->mutex);
            if (!target->receiver)
                return;
            QMetaObject::invokeMethod(
                target->receiver,
                [target, done = std::move(done), outcome = std::move(outcome)] {
                    // The operation is over, so the receiver's later end has nothing to cancel.
                    // Disconnecting also drops the references that the handler holds.
                    QObject::disconnect(target->watch);
                    done(outcome);
                },
                Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error&) {
        call->cancel();
        QObject::disconnect(target->watch);
        answer_now(std::nullopt);
    }
}

} // namespace

rg_data_protection::rg_data_protection(QString key_name, int timeout_ms, int prompt_timeout_ms)
    : key_name_(std::move(key_name)), timeout_ms_(timeout_ms), prompt_timeout_ms_(prompt_timeout_ms)
{
}

bool rg_data_protection::is_protected(const QString& text)
{
    // Looks at the prefix alone. "protected:v1:" with nothing after it passes here and is refused
    // later by sealed_bytes().
    return text.startsWith(QLatin1String(protected_prefix));
}

void rg_data_protection::protect_later(const QString& plain, QObject* receiver,
                                       std::function<void(std::optional<QString>)> done) const
{
    if (!sodium_ready()) {
        QMetaObject::invokeMethod(
            receiver, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    // The work takes copies of the key name and the text and does not use `this`, so this object
    // may be gone before the answer comes.
    run_later(
        timeout_ms_, prompt_timeout_ms_,
        [key_name = key_name_.toUtf8(), plain](secret_call& call) {
            return protect_in(call, key_name, plain);
        },
        receiver, std::move(done));
}

void rg_data_protection::unprotect_later(const QString& protected_text, QObject* receiver,
                                         std::function<void(QString)> done) const
{
    // The text is checked before the Secret Service is asked, so a damaged or unprotected one
    // never opens a prompt.
    const std::optional<QByteArray> sealed = sealed_bytes(protected_text);
    if (!sealed || !sodium_ready()) {
        QMetaObject::invokeMethod(
            receiver, [done = std::move(done)] { done(QString()); }, Qt::QueuedConnection);
        return;
    }
    run_later(
        timeout_ms_, prompt_timeout_ms_,
        [key_name = key_name_.toUtf8(), sealed = *sealed](secret_call& call) {
            return unprotect_in(call, key_name, sealed);
        },
        receiver,
        [done = std::move(done)](std::optional<QString> outcome) {
            // Failure becomes the empty text, which is also what a sealed empty password opens to.
            // The caller cannot tell these two apart.
            done(outcome.value_or(QString()));
        });
}
