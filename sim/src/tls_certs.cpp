// Generation of the simulator's test CA and server certificate (see tls_certs.hpp).
#include "tls_certs.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace quorell::sim {

namespace {

// Builds a two-level certificate chain in memory, turns it into PEM text and writes three files to
// a directory. make_tls_identity drives the work: it generates two P-256 keys, has make_cert sign
// the CA with its own key, then the server certificate with the CA's key. The CA must come first
// because its name, key identifier and key go into the server certificate. OpenSSL objects sit in
// unique_ptrs sharing one deleter, so an early return frees what was made so far. Failures travel
// up as null or as a failed Result.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as subject so "hash" can be computed from its public key, and the
  // issuer so "keyid" can be read from the signer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                  EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorell-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer means self-signed. The subject is filled in before this point because the next
  // line copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return nullptr;
  // Signing comes last, since the signature covers the names, dates, key and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies n bytes before bio is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<void> write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so one test catches a failed open, write or
  // flush.
  out.close();
  if (!out) return fail(Error::io(fmt::format("Cannot write {}", path.string())));
  return {};
}

}  // namespace

Result<TlsIdentity> make_tls_identity(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(fmt::format("Cannot create {}: {}", dir, ec.message())));
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail(Error::io("Cannot generate TLS keys"));
  CertPtr ca = make_cert(ca_key.get(), "quorell-sim test CA", 1, nullptr, ca_key.get(), true);
  if (!ca) return fail(Error::io("Cannot make the test CA certificate"));
  CertPtr server = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!server) return fail(Error::io("Cannot make the server certificate"));
  // The chain is the server certificate alone: a client must trust the CA
  // from ca.pem, never because the server handed it over.
  TlsIdentity id{cert_pem(server.get()), key_pem(server_key.get())};
  const std::filesystem::path base(dir);
  for (auto [name, text] : {std::pair<const char*, std::string>{"ca.pem", cert_pem(ca.get())},
                            {"server.pem", id.certificate_chain_pem},
                            {"server-key.pem", id.private_key_pem}}) {
    auto written = write_file(base / name, text);
    if (!written) return fail(written.error());
  }
  std::filesystem::permissions(
      base / "server-key.pem",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return id;
}

}  // namespace quorell::sim
