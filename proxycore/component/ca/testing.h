// Test helpers: a root -> intermediate -> leaf certificate chain made on the
// spot, with PEM and DER forms.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "proxycore/component/ca/ca.h"

namespace quarl::ca::testing {

struct Issued {
  X509Ptr cert;
  PKeyPtr key;
  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
  std::string KeyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
  std::vector<uint8_t> Der() const {
    int n = i2d_X509(cert.get(), nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    uint8_t* q = out.data();
    i2d_X509(cert.get(), &q);
    return out;
  }
  std::string Fingerprint() const { return CalculateFingerprint(Der()); }
};

inline void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a P-256 certificate for `cn`, signed by `issuer` (self-signed when
// null), valid for the given seconds around now.
inline Issued Issue(const std::string& cn, const Issued* issuer, bool is_ca,
                    long not_before = -3600, long not_after = 86400) {
  static long serial = 100;
  Issued out;
  out.key = PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), PKeyFree{});
  out.cert = X509Ptr(X509_new(), X509Free{});
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, out.key.get());
  X509* iss = issuer ? issuer->cert.get() : x;
  if (is_ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

struct Chain {
  Issued root, inter, leaf;
};

inline Chain MakeChain(long leaf_not_before = -3600, long leaf_not_after = 86400) {
  Chain c;
  c.root = Issue("Test Root", nullptr, true, -172800);
  c.inter = Issue("Test Intermediate", &c.root, true, -172800);
  c.leaf = Issue("localhost", &c.inter, false, leaf_not_before, leaf_not_after);
  return c;
}

}  // namespace quarl::ca::testing
