// The credential store over libsecret.
#include "provisioning/credential_store.h"

#include <cstdlib>
#include <libsecret/secret.h>

namespace quib_rev {

namespace {

// One credential per user account: the SAP password setup saved last.
const SecretSchema* password_schema() {
  static const SecretSchema schema = {
      "io.quib-rev.SapPassword",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char kPurpose[] = "sap-password";

// libsecret would try to start a session bus through X11 when none is
// announced; without one there is no Secret Service to ask.
bool session_bus_announced() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

}  // namespace

std::optional<std::string> load_stored_password() {
  if (!session_bus_announced()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(password_schema(), nullptr, &error, "purpose",
                                              kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (secret == nullptr) return std::nullopt;
  std::string value = secret;
  secret_password_free(secret);
  return value;
}

bool store_password(const std::string& password) {
  if (!session_bus_announced()) return false;
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(
      password_schema(), SECRET_COLLECTION_DEFAULT, "quib-rev SAP password", password.c_str(),
      nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return ok != FALSE;
}

bool forget_stored_password() {
  if (!session_bus_announced()) return true;
  GError* error = nullptr;
  secret_password_clear_sync(password_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace quib_rev
