// CaFile naming the authority that issued the portal's certificate, not the
// root above it: the HTTP client and the login window's check must agree.
#include "platform/http_client.h"
#include "platform/portal_ca.h"

#include "tests/support/tls_listener.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vex_test::tls_listener;

namespace {

// root -> issuing authority -> server certificate for localhost, made with
// the openssl tool; chain.pem is the server certificate, then the issuer.
class issuing_authority_chain {
  public:
    // Each step needs the one before it, and && stops at the first failure: sign reads the .csr
    // its request wrote and the signer's .pem and .key. A constructor cannot use ASSERT, so the
    // outcome is kept in ok_, and made() has to be asked before the files are used.
    issuing_authority_chain()
    {
        const QString ca_ext = QStringLiteral(
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        const QString server_ext =
            QStringLiteral("subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        ok_ = write("ca.ext", ca_ext) && write("server.ext", server_ext) &&
              openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", "root.key", "-out", "root.pem", "-days", "7", "-subj",
                       "/CN=Test root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}) &&
              request("issuing", "/CN=Test issuing CA") && sign("issuing", "root", "ca.ext") &&
              request("server", "/CN=localhost") && sign("server", "issuing", "server.ext");
        // The order counts: TLS wants the server's own certificate first, then the one that issued
        // it. The root is not sent.
        if (ok_) {
            QFile chain(path("chain.pem"));
            ok_ = chain.open(QIODevice::WriteOnly) && chain.write(read("server.pem")) > 0 &&
                  chain.write(read("issuing.pem")) > 0;
        }
    }

    bool made() const { return ok_; }
    QString path(const QString& name) const { return dir_.filePath(name); }

    QByteArray read(const QString& name) const
    {
        // A file that cannot be opened reads as no bytes, and the > 0 tests in the constructor
        // turn that into a failure.
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // DER of the chain the server sends.
    QList<QByteArray> der_chain() const
    {
        QList<QByteArray> chain;
        // One run for each certificate, as openssl x509 converts just the first one in its input.
        // The list keeps the order of chain.pem.
        for (const char* name : {"server.pem", "issuing.pem"}) {
            QProcess p;
            p.setWorkingDirectory(dir_.path());
            p.start(QStringLiteral("openssl"), {"x509", "-in", name, "-outform", "DER"});
            p.waitForFinished(10000);
            chain.append(p.readAllStandardOutput());
        }
        return chain;
    }

  private:
    bool write(const QString& name, const QString& text) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) > 0;
    }

    bool openssl(const QStringList& arguments) const
    {
        QProcess p;
        // The arguments name files without a folder, so the tool has to run inside dir_.
        p.setWorkingDirectory(dir_.path());
        p.start(QStringLiteral("openssl"), arguments);
        // waitForFinished is false after 30 seconds and also when the tool could not start, so a
        // machine without openssl ends in made() being false.
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    bool request(const QString& name, const QString& subject) const
    {
        // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one.
        return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject});
    }

    bool sign(const QString& name, const QString& by, const QString& ext) const
    {
        return openssl({"x509", "-req", "-in", name + ".csr", "-CA", by + ".pem", "-CAkey",
                        by + ".key", "-CAcreateserial", "-days", "7", "-sha256", "-extfile", ext,
                        "-out", name + ".pem"});
    }

    // The folder goes with this object, which therefore has to outlive every use of its paths.
    QTemporaryDir dir_;
    bool ok_ = false;
};

} // namespace

TEST(PortalCa, the_issuing_authority_alone_is_trusted_by_the_client_and_the_login_check)
{
    const issuing_authority_chain certificates;
    ASSERT_TRUE(certificates.made());
    const QList<QByteArray> chain = certificates.der_chain();

    const rg_portal_ca root = rg_portal_ca::from_pem(certificates.read("root.pem"));
    const rg_portal_ca issuing = rg_portal_ca::from_pem(certificates.read("issuing.pem"));
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(issuing.empty());
    EXPECT_TRUE(root.verifies(chain, QStringLiteral("localhost")));
    // The issuing authority is not self-signed, yet it has to be enough by itself to end the
    // chain: no root is given here.
    EXPECT_TRUE(issuing.verifies(chain, QStringLiteral("localhost")));
    EXPECT_FALSE(issuing.verifies(chain, QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(issuing.verifies({chain.first()}, QStringLiteral("portal.invalid")));

    // libcurl takes the same file the same way.
    tls_listener listener(certificates.path("chain.pem"), certificates.path("server.key"), false);
    ASSERT_TRUE(listener.started());
    // The address says localhost because the certificate names nothing else.
    const QString portal = listener.url(QString(), QStringLiteral("localhost"));
    rg_http_client client;
    client.set_portal_ca_file(portal, certificates.path("issuing.pem"));
    const rg_http_response response = client.post_request(
        listener.url(QStringLiteral("/ass/index/home"), QStringLiteral("localhost")), std::nullopt,
        {}, {}, 10000);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(listener.request_count(), 1);
}
