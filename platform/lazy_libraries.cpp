// libcurl and OpenSSL are opened at their first call instead of before main():
// loading them and their dependencies took about a tenth of the time to the
// main window, which needs neither. Each function below stands in for the
// library's own of the same name (the headers check the signatures) and
// forwards to it, looked up once.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace {

// The libraries stay open until the process ends.
void* library(const char* name)
{
    // RTLD_NOW binds the library's function references here, so a library that cannot be used
    // fails at this line and not in the middle of a later call. RTLD_GLOBAL lets libraries opened
    // afterwards resolve their symbols against this one. A library already present in the process
    // is not loaded a second time: dlopen hands back a handle to the same copy.
    void* handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    // Ends the process instead of returning null, because the callers pass the handle straight on
    // to dlsym without checking it. dlerror() must be read before any other dl call, which would
    // replace its text.
    if (!handle) {
        std::fprintf(stderr, "vexmira: cannot load %s: %s\n", name, dlerror());
        std::abort();
    }
    return handle;
}

void* curl_library()
{
    // The name carries the library's ABI number, so it is found through the runtime library alone,
    // without the unversioned link that development packages add. The static is initialised once
    // even if two threads make the first call together: the second waits until the handle is
    // there.
    static void* const handle = library("libcurl.so.4");
    return handle;
}

void* crypto_library()
{
    // When libssl or a TLS library has already brought this libcrypto in, the handle refers to
    // that same copy, so certificates and stores made through the wrappers can be handed to SSL
    // functions.
    static void* const handle = library("libcrypto.so.3");
    return handle;
}

void* ssl_library()
{
    // Opening libssl makes the loader bring in the libcrypto it depends on, so it does not matter
    // which of the two is asked for first.
    static void* const handle = library("libssl.so.3");
    return handle;
}

// F is the function pointer type to return. The result is never null, so the wrappers call it
// unchecked; a name the library lacks ends the process at the first call of that one function, not
// when the library is opened.
template <typename F> F resolve(void* handle, const char* name)
{
    // The search covers the handle's library and its dependencies, not the main program, so a
    // wrapper finds the library's function and not itself.
    void* found = dlsym(handle, name);
    if (!found) {
        std::fprintf(stderr, "vexmira: no %s: %s\n", name, dlerror());
        std::abort();
    }
    // C++ leaves the cast from an object pointer to a function pointer to the platform; POSIX
    // requires it to work for what dlsym returns.
    return reinterpret_cast<F>(found);
}

} // namespace

// The type comes from the header's declaration, so only the name is given: for (curl, curl_free)
// this calls curl_library(), looks up "curl_free" and keeps a void (*)(void*). The static belongs
// to the function the macro is used in, so each wrapper has its own pointer, and its
// initialisation is safe when threads race to the first call.
#define VEX_REAL(lib, name)                                                                        \
    static const auto real = resolve<decltype(&name)>(lib##_library(), #name)
// Hidden: only this program's calls come here; a library that links the real
// one (a test's TLS server, say) keeps calling it directly.
#define VEX_HIDDEN __attribute__((visibility("hidden")))
// params and args come with their own parentheses, which keep their commas from splitting the
// macro's arguments; "return real args" thus becomes "return real(multi, easy)". The same return
// serves void functions, as C++ lets them return a void expression.
#define VEX_FORWARD(lib, ret, name, params, args)                                                  \
    VEX_HIDDEN ret name params                                                                     \
    {                                                                                              \
        VEX_REAL(lib, name);                                                                       \
        return real args;                                                                          \
    }

extern "C" {

// The C linkage has to match the headers' declarations, otherwise these would be different
// functions. A library function called without an entry here is not covered by the lazy loading
// and has to be resolved at link time.
VEX_FORWARD(curl, void, curl_easy_cleanup, (CURL * curl), (curl))
VEX_FORWARD(curl, CURL*, curl_easy_init, (void), ())
VEX_FORWARD(curl, const char*, curl_easy_strerror, (CURLcode code), (code))
VEX_FORWARD(curl, void, curl_free, (void* p), (p))
VEX_FORWARD(curl, void, curl_global_cleanup, (void), ())
VEX_FORWARD(curl, CURLcode, curl_global_init, (long flags), (flags))
VEX_FORWARD(curl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
VEX_FORWARD(curl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
VEX_FORWARD(curl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))
VEX_FORWARD(curl, CURLM*, curl_multi_init, (void), ())
VEX_FORWARD(curl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
VEX_FORWARD(curl, CURLMcode, curl_multi_poll,
            (CURLM * multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms,
             int* ret),
            (multi, extra, count, timeout_ms, ret))
VEX_FORWARD(curl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
VEX_FORWARD(curl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
VEX_FORWARD(curl, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* s),
            (list, s))
VEX_FORWARD(curl, void, curl_slist_free_all, (struct curl_slist * list), (list))
VEX_FORWARD(curl, CURLU*, curl_url, (void), ())
VEX_FORWARD(curl, void, curl_url_cleanup, (CURLU * url), (url))
VEX_FORWARD(curl, CURLUcode, curl_url_get,
            (CURLU * url, CURLUPart what, char** part, unsigned int flags),
            (url, what, part, flags))
VEX_FORWARD(curl, CURLUcode, curl_url_set,
            (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
            (url, what, part, flags))

// Both take exactly one argument after the option, of the type the option's
// number range names.
VEX_HIDDEN CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    // A va_list cannot be passed on to another variadic function, so the argument is taken out in
    // its proper type and passed anew.
    VEX_REAL(curl, curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    // The ranges start at 0 for long, 10000 for object pointers, 20000 for function pointers,
    // 30000 for curl_off_t and 40000 for blobs. Tested in rising order, each needs only its upper
    // bound: CURLOPT_URL, 10002, fails the first test and passes the second, so it is read as a
    // pointer. Callers must pass a real long for the first range (1L, not 1), because reading an
    // int as a long is undefined.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(curl, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(curl, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(curl, option, va_arg(arguments, curl_off_t));
    else
        result = real(curl, option, va_arg(arguments, void*));
    // The result waits in a local because va_end has to run in this function before it returns.
    va_end(arguments);
    return result;
}

// Needs no choice by range: whatever the kind of value asked for, the argument is a pointer to
// where libcurl stores it, so the caller's variable must have the type that belongs to the info.
VEX_HIDDEN CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    VEX_REAL(curl, curl_easy_getinfo);
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = real(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// The first argument names the library that exports the function: SSL_ names come from libssl, the
// rest from libcrypto. Some entries stand behind header macros and inline helpers: OPENSSL_free
// calls CRYPTO_free, and sk_X509_push ends in OPENSSL_sk_push, so those underlying functions are
// the ones to forward.
VEX_FORWARD(ssl, void, SSL_CTX_set1_cert_store, (SSL_CTX * context, X509_STORE* store),
            (context, store))
VEX_FORWARD(ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* context, int index), (context, index))
VEX_FORWARD(ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * context, int index, void* data),
            (context, index, data))
VEX_FORWARD(ssl, void, SSL_CTX_set_info_callback,
            (SSL_CTX * context, void (*callback)(const SSL* ssl, int where, int value)),
            (context, callback))
VEX_FORWARD(ssl, void, SSL_CTX_set_cert_verify_callback,
            (SSL_CTX * context, int (*callback)(X509_STORE_CTX* store_context, void* data),
             void* data),
            (context, callback, data))
VEX_FORWARD(ssl, SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl))
VEX_FORWARD(ssl, OSSL_HANDSHAKE_STATE, SSL_get_state, (const SSL* ssl), (ssl))
VEX_FORWARD(ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())

VEX_FORWARD(crypto, void, BIO_free_all, (BIO * bio), (bio))
VEX_FORWARD(crypto, BIO*, BIO_new_mem_buf, (const void* buffer, int size), (buffer, size))
VEX_FORWARD(crypto, void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
VEX_FORWARD(crypto, void, ERR_clear_error, (void), ())
VEX_FORWARD(crypto, OPENSSL_STACK*, OPENSSL_sk_new_null, (void), ())
VEX_FORWARD(crypto, int, OPENSSL_sk_num, (const OPENSSL_STACK* stack), (stack))
VEX_FORWARD(crypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK * stack, void (*free)(void*)),
            (stack, free))
VEX_FORWARD(crypto, int, OPENSSL_sk_push, (OPENSSL_STACK * stack, const void* data), (stack, data))
VEX_FORWARD(crypto, void*, OPENSSL_sk_value, (const OPENSSL_STACK* stack, int i), (stack, i))
VEX_FORWARD(crypto, X509*, PEM_read_bio_X509,
            (BIO * bio, X509** into, pem_password_cb* callback, void* data),
            (bio, into, callback, data))
VEX_FORWARD(crypto, int, CRYPTO_get_ex_new_index,
            (int class_index, long argl, void* argp, CRYPTO_EX_new* new_function,
             CRYPTO_EX_dup* dup_function, CRYPTO_EX_free* free_function),
            (class_index, argl, argp, new_function, dup_function, free_function))
VEX_FORWARD(crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* context, int index),
            (context, index))
VEX_FORWARD(crypto, void, X509_STORE_CTX_free, (X509_STORE_CTX * context), (context))
VEX_FORWARD(crypto, X509_VERIFY_PARAM*, X509_STORE_CTX_get0_param, (const X509_STORE_CTX* context),
            (context))
VEX_FORWARD(crypto, int, X509_STORE_CTX_init,
            (X509_STORE_CTX * context, X509_STORE* store, X509* target, STACK_OF(X509) * untrusted),
            (context, store, target, untrusted))
VEX_FORWARD(crypto, X509_STORE_CTX*, X509_STORE_CTX_new, (void), ())
VEX_FORWARD(crypto, int, X509_STORE_CTX_set_purpose, (X509_STORE_CTX * context, int purpose),
            (context, purpose))
VEX_FORWARD(crypto, int, X509_STORE_add_cert, (X509_STORE * store, X509* certificate),
            (store, certificate))
VEX_FORWARD(crypto, void, X509_STORE_free, (X509_STORE * store), (store))
VEX_FORWARD(crypto, STACK_OF(X509) *, X509_STORE_get1_all_certs, (X509_STORE * store), (store))
VEX_FORWARD(crypto, int, X509_STORE_load_file, (X509_STORE * store, const char* file),
            (store, file))
VEX_FORWARD(crypto, int, X509_STORE_load_path, (X509_STORE * store, const char* path),
            (store, path))
VEX_FORWARD(crypto, X509_STORE*, X509_STORE_new, (void), ())
VEX_FORWARD(crypto, int, X509_STORE_set_flags, (X509_STORE * store, unsigned long flags),
            (store, flags))
VEX_FORWARD(crypto, int, X509_VERIFY_PARAM_set1_host,
            (X509_VERIFY_PARAM * param, const char* name, size_t size), (param, name, size))
VEX_FORWARD(crypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ip),
            (param, ip))
VEX_FORWARD(crypto, void, X509_VERIFY_PARAM_set_auth_level, (X509_VERIFY_PARAM * param, int level),
            (param, level))
VEX_FORWARD(crypto, int, X509_VERIFY_PARAM_set_flags,
            (X509_VERIFY_PARAM * param, unsigned long flags), (param, flags))
VEX_FORWARD(crypto, void, X509_VERIFY_PARAM_set_hostflags,
            (X509_VERIFY_PARAM * param, unsigned int flags), (param, flags))
VEX_FORWARD(crypto, void, X509_free, (X509 * certificate), (certificate))
VEX_FORWARD(crypto, int, X509_verify_cert, (X509_STORE_CTX * context), (context))
VEX_FORWARD(crypto, X509*, d2i_X509, (X509 * *into, const unsigned char** in, long size),
            (into, in, size))
VEX_FORWARD(crypto, int, i2d_X509, (const X509* certificate, unsigned char** out),
            (certificate, out))

} // extern "C"
