#include "platform/data_protection.h"

#include "platform/log_categories.h"

// GLib's headers use "signals" as a member name, which Qt defines as a keyword.
#undef signals
#include <libsecret/secret.h>
#include <sodium.h>

#include <QByteArray>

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

constexpr char protected_prefix[] = "protected:v1:";
constexpr const char* key_label = "Vexmira password protection key";

const SecretSchema* key_schema()
{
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
    decltype(&secret_password_lookup_nonpageable_sync) password_lookup = nullptr;
    decltype(&secret_password_store_sync) password_store = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
};

template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Null when the library or any of its functions is missing: then there is no
// Secret Service to be had.
const secret_library* secret()
{
    static const secret_library* const loaded = []() -> const secret_library* {
        void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static secret_library functions;
        if (resolve(library, "secret_password_lookup_nonpageable_sync",
                    functions.password_lookup) &&
            resolve(library, "secret_password_store_sync", functions.password_store) &&
            resolve(library, "secret_password_free", functions.password_free) &&
            resolve(library, "g_cancellable_new", functions.cancellable_new) &&
            resolve(library, "g_cancellable_cancel", functions.cancellable_cancel) &&
            resolve(library, "g_object_unref", functions.object_unref) &&
            resolve(library, "g_error_free", functions.error_free))
            return &functions;
        return nullptr;
    }();
    return loaded;
}

using clock = std::chrono::steady_clock;

// Bytes that are wiped when they go.
class wiped_bytes {
  public:
    wiped_bytes() = default;
    explicit wiped_bytes(std::size_t size) : bytes_(size) {}
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    wiped_bytes(wiped_bytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    wiped_bytes& operator=(wiped_bytes&& other) noexcept
    {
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
    std::vector<unsigned char> bytes_;
};

enum class lookup_status { failed, missing, found };

struct key_lookup {
    lookup_status status = lookup_status::failed;
    wiped_bytes key;
    QByteArray error; // the Secret Service's own message, never a key or value
};

struct key_store {
    bool stored = false;
    QByteArray error;
};

// One Secret Service call on a worker thread of its own: libsecret's
// synchronous calls run their own main context there, so they neither wait
// for nor disturb the Qt event loop. The caller waits until the deadline and
// then walks away; a call stuck in a hung daemon finishes, or not, alone.
template <typename Result, typename Work>
std::optional<Result> call_secret_service(const secret_library& lib, const char* what,
                                          clock::time_point deadline, Work work)
{
    struct shared_call {
        const secret_library& lib;
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<Result> result;
        GCancellable* cancellable = lib.cancellable_new();
        explicit shared_call(const secret_library& functions) : lib(functions) {}
        ~shared_call() { lib.object_unref(cancellable); }
    };
    auto call = std::make_shared<shared_call>(lib);
    try {
        std::thread([call, work = std::move(work)]() mutable {
            Result result = work(call->cancellable);
            std::lock_guard<std::mutex> lock(call->mutex);
            call->result.emplace(std::move(result));
            call->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        qCWarning(lc_keyring) << what << "not asked: no thread for the Secret Service call";
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->finished.wait_until(lock, deadline, [&] { return call->result.has_value(); })) {
        lib.cancellable_cancel(call->cancellable);
        qCWarning(lc_keyring) << what << "timed out: the Secret Service did not answer in time";
        return std::nullopt;
    }
    return std::move(call->result);
}

key_lookup decode_key(const gchar* text)
{
    key_lookup lookup;
    if (!text) {
        lookup.status = lookup_status::missing;
        return lookup;
    }
    wiped_bytes key(crypto_secretbox_KEYBYTES);
    std::size_t length = 0;
    if (sodium_base642bin(key.data(), key.size(), text, std::strlen(text), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        length == key.size()) {
        lookup.status = lookup_status::found;
        lookup.key = std::move(key);
    } else {
        lookup.error = "the stored key is not a key of the expected size";
    }
    return lookup;
}

key_lookup lookup_key(const QByteArray& key_name, clock::time_point deadline)
{
    const secret_library* lib = secret();
    if (!lib) {
        qCWarning(lc_keyring) << "key lookup failed: libsecret cannot be loaded";
        return {};
    }
    std::optional<key_lookup> lookup = call_secret_service<key_lookup>(
        *lib, "key lookup", deadline, [lib, key_name](GCancellable* cancellable) {
            GError* error = nullptr;
            gchar* text = lib->password_lookup(key_schema(), cancellable, &error, "purpose",
                                               key_name.constData(), nullptr);
            if (error) {
                key_lookup failed;
                failed.error = error->message;
                lib->error_free(error);
                lib->password_free(text);
                return failed;
            }
            key_lookup found = decode_key(text);
            lib->password_free(text);
            return found;
        });
    if (!lookup)
        return {};
    if (lookup->status == lookup_status::failed)
        qCWarning(lc_keyring) << "key lookup failed:" << lookup->error.constData();
    return std::move(*lookup);
}

bool store_new_key(const QByteArray& key_name, clock::time_point deadline)
{
    const secret_library* lib = secret();
    if (!lib)
        return false;
    wiped_bytes key(crypto_secretbox_KEYBYTES);
    crypto_secretbox_keygen(key.data());
    auto text = std::make_shared<wiped_bytes>(
        sodium_base64_ENCODED_LEN(crypto_secretbox_KEYBYTES, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(text->data()), text->size(), key.data(), key.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    std::optional<key_store> stored = call_secret_service<key_store>(
        *lib, "key store", deadline, [lib, key_name, text](GCancellable* cancellable) {
            GError* error = nullptr;
            key_store result;
            result.stored =
                lib->password_store(key_schema(), SECRET_COLLECTION_DEFAULT, key_label,
                                    reinterpret_cast<const gchar*>(text->data()), cancellable,
                                    &error, "purpose", key_name.constData(), nullptr) == TRUE;
            if (error) {
                result.error = error->message;
                lib->error_free(error);
            }
            return result;
        });
    if (!stored)
        return false;
    if (!stored->stored)
        qCWarning(lc_keyring) << "key store failed:"
                              << (stored->error.isEmpty() ? "refused, or the prompt was dismissed"
                                                          : stored->error.constData());
    return stored->stored;
}

bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        qCWarning(lc_keyring) << "libsodium cannot be initialised";
    return ready;
}

} // namespace

rg_data_protection::rg_data_protection(QString key_name, int timeout_ms)
    : key_name_(std::move(key_name)), timeout_ms_(timeout_ms)
{
}

bool rg_data_protection::is_protected(const QString& text)
{
    return text.startsWith(QLatin1String(protected_prefix));
}

std::optional<QString> rg_data_protection::protect(const QString& plain) const
{
    if (!sodium_ready())
        return std::nullopt;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms_);
    const QByteArray key_name = key_name_.toUtf8();
    key_lookup lookup = lookup_key(key_name, deadline);
    if (lookup.status == lookup_status::missing) {
        // Looked up again after storing: when two instances make a key at
        // once, both go on with the one that the keyring kept.
        if (!store_new_key(key_name, deadline))
            return std::nullopt;
        lookup = lookup_key(key_name, deadline);
    }
    if (lookup.status != lookup_status::found)
        return std::nullopt;

    QByteArray message = plain.toUtf8();
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(),
                      Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          message.size(), nonce, lookup.key.data());
    sodium_memzero(message.data(), message.size());
    return QLatin1String(protected_prefix) + QString::fromLatin1(sealed.toBase64());
}

QString rg_data_protection::unprotect(const QString& protected_text) const
{
    if (!is_protected(protected_text) || !sodium_ready())
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        QStringView(protected_text).mid(sizeof(protected_prefix) - 1).toLatin1(),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded ||
        decoded.decoded.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        qCWarning(lc_keyring) << "a protected text is damaged: not a sealed value";
        return {};
    }
    const QByteArray& sealed = decoded.decoded;

    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms_);
    const key_lookup lookup = lookup_key(key_name_.toUtf8(), deadline);
    if (lookup.status == lookup_status::missing)
        qCWarning(lc_keyring) << "a protected text cannot be opened: this user has no key";
    if (lookup.status != lookup_status::found)
        return {};

    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const qsizetype cipher_size = sealed.size() - crypto_secretbox_NONCEBYTES;
    // One byte more, so that an empty password still has a buffer.
    wiped_bytes message(cipher_size - crypto_secretbox_MACBYTES + 1);
    if (crypto_secretbox_open_easy(message.data(), nonce + crypto_secretbox_NONCEBYTES, cipher_size,
                                   nonce, lookup.key.data()) != 0) {
        qCWarning(lc_keyring) << "a protected text does not open with this user's key";
        return {};
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(message.data()),
                             cipher_size - crypto_secretbox_MACBYTES);
}
