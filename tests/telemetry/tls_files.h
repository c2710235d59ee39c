// A throw-away certificate authority and a server certificate for 127.0.0.1,
// written as PEM files into a fresh temporary folder.
#pragma once

#include <string>

namespace telemetry_test {

struct TlsFiles {
  std::string dir;
  std::string ca_cert;      // the CA that signed server_cert
  std::string server_cert;  // CN and SAN 127.0.0.1 / localhost
  std::string server_key;
  std::string other_ca_cert;  // a CA that signed nothing here
  std::string wrong_host_cert;  // signed by the CA, named elsewhere.invalid only
  std::string wrong_host_key;
};

// Creates the files once per process; aborts the test on failure.
const TlsFiles& GetTlsFiles();

// A fresh empty folder under the system's temporary folder.
std::string MakeTempDir(const char* tag);

}  // namespace telemetry_test
