/*
 * Issues four P-256 certificates with OpenSSL and writes them, with two of the private keys, as
 * PEM files in a new temporary directory. GetTlsFiles runs Create on its first call and then hands
 * out the same paths for the rest of the process. Create needs MakeTempDir first, then signs the
 * CA before the two certificates that depend on it. A failed step throws through Check. The
 * directories are remembered in one shared list, which an exit handler walks to delete them.
 */
#include "telemetry/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace telemetry_test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

// The context must name both certificates, because "hash" is computed from the public key already
// set in the subject. X509_add_ext stores its own copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer/issuer_key (itself
// when issuer is null).
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool is_ca, const char* alt_names = "IP:127.0.0.1,DNS:localhost") {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the end lies 30 * 86400 =
  // 2592000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer makes the certificate its own signer, so its subject name must be filled in
  // before being copied as the issuer name.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (is_ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature size, and 0 on failure.
  Check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open cert file");
  Check(PEM_write_X509(f, cert) == 1, "write cert");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open key file");
  Check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
}

TlsFiles Create() {
  TlsFiles files;
  files.dir = MakeTempDir("tls");
  files.ca_cert = files.dir + "/ca.pem";
  files.server_cert = files.dir + "/server.pem";
  files.server_key = files.dir + "/server.key";
  files.other_ca_cert = files.dir + "/other-ca.pem";
  files.wrong_host_cert = files.dir + "/wrong-host.pem";
  files.wrong_host_key = files.dir + "/wrong-host.key";

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  EVP_PKEY* other_key = EVP_EC_gen("P-256");
  EVP_PKEY* wrong_key = EVP_EC_gen("P-256");
  Check(ca_key && server_key && other_key && wrong_key, "key generation");
  X509* ca = MakeCert(ca_key, "telemetry test CA", nullptr, nullptr, 1, true);
  X509* server = MakeCert(server_key, "127.0.0.1", ca, ca_key, 2, false);
  X509* other = MakeCert(other_key, "unrelated test CA", nullptr, nullptr, 3, true);
  X509* wrong = MakeCert(wrong_key, "elsewhere.invalid", ca, ca_key, 4, false, "DNS:elsewhere.invalid");
  WriteCert(files.ca_cert, ca);
  WriteCert(files.server_cert, server);
  WriteKey(files.server_key, server_key);
  WriteCert(files.other_ca_cert, other);
  WriteCert(files.wrong_host_cert, wrong);
  WriteKey(files.wrong_host_key, wrong_key);
  X509_free(wrong);
  EVP_PKEY_free(wrong_key);
  X509_free(ca);
  X509_free(server);
  X509_free(other);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(other_key);
  return files;
}

}  // namespace

// Folders made by MakeTempDir, removed when the test process exits.
static std::vector<std::string>& TempDirs() {
  // Allocated once and not destroyed, so the exit handler can still read the list whatever the
  // order of static destruction.
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

static void RemoveTempDirs() {
  std::error_code ignored;
  for (const auto& dir : TempDirs()) std::filesystem::remove_all(dir, ignored);
}

std::string MakeTempDir(const char* tag) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveTempDirs); });
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quib-telemetry-" + tag + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so afterwards pattern holds the real directory
  // name.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  TempDirs().push_back(pattern);
  return pattern;
}

const TlsFiles& GetTlsFiles() {
  static const TlsFiles files = Create();
  return files;
}

}  // namespace telemetry_test
