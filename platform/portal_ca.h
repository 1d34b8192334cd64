#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

struct x509_st;
struct x509_store_st;

// A CaFile larger than this is refused: a real chain of authorities is a few
// kilobytes, and the file is read whole.
inline constexpr qint64 portal_ca_file_limit = 4 * 1024 * 1024;

// Certificate authorities that the operator trusts for the portal's host, in
// addition to the system's store (a company or government CA no system store
// holds). Holds no host itself: each user decides where it applies.
class rg_portal_ca {
  public:
    rg_portal_ca() = default;

    // Every certificate of the PEM file at `path`. An empty path, a file that
    // cannot be read, one larger than portal_ca_file_limit or one without a
    // certificate gives none.
    static rg_portal_ca from_file(const QString& path);
    static rg_portal_ca from_pem(const QByteArray& pem);

    bool empty() const { return certificates_.empty(); }
    int size() const { return static_cast<int>(certificates_.size()); }

    // Whether the server's chain (DER, its own certificate first) leads to
    // one of these authorities alone, names `host` (a DNS name or an IP
    // address), is valid now and is meant for a TLS server.
    bool verifies(const QList<QByteArray>& der_chain, const QString& host) const;

    // Adds the authorities to an OpenSSL store, beside what it trusts already.
    void add_to(x509_store_st* store) const;

    // The same certificates, in the same order.
    bool operator==(const rg_portal_ca& other) const { return der_ == other.der_; }
    bool operator!=(const rg_portal_ca& other) const { return !(*this == other); }

  private:
    std::vector<std::shared_ptr<x509_st>> certificates_;
    QByteArray der_;
};

// What tells one version of a CaFile from another without reading it: a
// changed path, file, size, modification or status change time.
struct rg_portal_ca_file_stamp {
    QString path;
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modified_ns = 0;
    qint64 changed_ns = 0;

    static rg_portal_ca_file_stamp of(const QString& path);
    bool operator==(const rg_portal_ca_file_stamp& other) const;
    bool operator!=(const rg_portal_ca_file_stamp& other) const { return !(*this == other); }
};

// The host part of an absolute URL, lower case, without brackets around an
// IPv6 address; empty when there is none.
QString url_host(const QString& url);
