#include "platform/portal_ca.h"

#include "platform/log_categories.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

namespace {

template <typename T, void (*free_it)(T*)> struct openssl_deleter {
    void operator()(T* p) const { free_it(p); }
};
using store_ptr = std::unique_ptr<X509_STORE, openssl_deleter<X509_STORE, X509_STORE_free>>;
using store_ctx_ptr =
    std::unique_ptr<X509_STORE_CTX, openssl_deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using x509_ptr = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;

void free_chain(STACK_OF(X509) * chain)
{
    sk_X509_pop_free(chain, X509_free);
}
using chain_ptr = std::unique_ptr<STACK_OF(X509), openssl_deleter<STACK_OF(X509), free_chain>>;

x509_ptr from_der(const QByteArray& der)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return x509_ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

QByteArray to_der(X509* certificate)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0)
        return {};
    QByteArray der(reinterpret_cast<const char*>(bytes), length);
    OPENSSL_free(bytes);
    return der;
}

} // namespace

rg_portal_ca rg_portal_ca::from_file(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    // Only a regular file: a device or a pipe could be read without end.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        qCWarning(lc_http) << "CaFile cannot be read, the system's store alone applies:" << path;
        return {};
    }
    // Checked on the open file and again by reading one byte past the bound,
    // so that a file growing meanwhile is refused all the same.
    const QByteArray pem =
        file.size() > portal_ca_file_limit ? QByteArray() : file.read(portal_ca_file_limit + 1);
    if (file.size() > portal_ca_file_limit || pem.size() > portal_ca_file_limit) {
        qCWarning(lc_http) << "CaFile larger than" << portal_ca_file_limit
                           << "bytes refused, the system's store alone applies:" << path;
        return {};
    }
    rg_portal_ca ca = from_pem(pem);
    if (ca.empty())
        qCWarning(lc_http) << "CaFile holds no certificate, the system's store alone applies:"
                           << path;
    return ca;
}

rg_portal_ca rg_portal_ca::from_pem(const QByteArray& pem)
{
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    rg_portal_ca ca;
    qsizetype at = 0;
    int damaged = 0;
    // Block by block, so that one damaged block does not hide the ones after it.
    while ((at = pem.indexOf(begin, at)) >= 0) {
        const qsizetype stop = pem.indexOf(end, at);
        if (stop < 0)
            break;
        const QByteArray block = pem.mid(at, stop + end.size() - at);
        at = stop + end.size();
        bio_ptr bio(BIO_new_mem_buf(block.constData(), static_cast<int>(block.size())));
        // The empty passphrase: a certificate is never encrypted, and no prompt may appear.
        X509* certificate =
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
        if (!certificate) {
            ERR_clear_error();
            ++damaged;
            continue;
        }
        ca.der_ += to_der(certificate);
        ca.certificates_.emplace_back(certificate, X509_free);
    }
    if (damaged > 0)
        qCWarning(lc_http) << "CaFile:" << damaged << "damaged certificate block(s) left out";
    return ca;
}

bool rg_portal_ca::verifies(const QList<QByteArray>& der_chain, const QString& host) const
{
    if (empty() || der_chain.isEmpty() || host.isEmpty())
        return false;
    store_ptr store(X509_STORE_new());
    store_ctx_ptr context(X509_STORE_CTX_new());
    x509_ptr server = from_der(der_chain.first());
    chain_ptr intermediates(sk_X509_new_null());
    if (!store || !context || !server || !intermediates)
        return false;
    add_to(store.get());
    for (qsizetype i = 1; i < der_chain.size(); ++i) {
        x509_ptr certificate = from_der(der_chain[i]);
        if (!certificate || !sk_X509_push(intermediates.get(), certificate.get()))
            return false;
        certificate.release();
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), server.get(), intermediates.get()) != 1)
        return false;
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // At least 112 bits of strength, as Debian's OpenSSL asks of libcurl's
    // peers: no short keys, no SHA-1 signatures.
    X509_VERIFY_PARAM_set_auth_level(param, 2);
    // Any of CaFile's certificates ends a chain, a root or not, as libcurl
    // takes the same file: a CaFile with only the authority that issued the
    // portal's certificate then lets the login window in as it lets requests.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    const QByteArray name = host.toUtf8();
    // An address is matched against the certificate's IP entries, a name
    // against its DNS entries, as a browser and libcurl do.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, name.constData(), name.size()) != 1)
            return false;
    }
    const bool ok = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    return ok;
}

void rg_portal_ca::add_to(x509_store_st* store) const
{
    for (const std::shared_ptr<X509>& certificate : certificates_)
        X509_STORE_add_cert(store, certificate.get());
    // One that the store held already is no failure.
    ERR_clear_error();
}

rg_portal_ca_file_stamp rg_portal_ca_file_stamp::of(const QString& path)
{
    rg_portal_ca_file_stamp stamp;
    stamp.path = path;
    if (path.isEmpty())
        return stamp;
    // stat() itself: taken before every request, and QFileInfo's times are
    // local ones, each a look at the time zone's file to turn back.
    struct stat info {};
    stamp.exists = ::stat(QFile::encodeName(path).constData(), &info) == 0;
    if (!stamp.exists)
        return stamp;
    const auto ns = [](const timespec& t) { return qint64(t.tv_sec) * 1000000000 + t.tv_nsec; };
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modified_ns = ns(info.st_mtim);
    stamp.changed_ns = ns(info.st_ctim);
    return stamp;
}

bool rg_portal_ca_file_stamp::operator==(const rg_portal_ca_file_stamp& other) const
{
    return path == other.path && exists == other.exists && device == other.device &&
           inode == other.inode && size == other.size && modified_ns == other.modified_ns &&
           changed_ns == other.changed_ns;
}

QString url_host(const QString& url)
{
    return QUrl(url).host(QUrl::FullyEncoded).toLower();
}
