// The SAP password in the user's protected credential store (the desktop
// Secret Service). Never in the settings file.
#pragma once

#include <optional>
#include <string>

namespace quib_rev {

// The stored password, or nothing when none is stored or no store answers.
std::optional<std::string> load_stored_password();

// Stores the password; false when no credential store answered.
bool store_password(const std::string& password);

// Removes a stored password; true when none remains.
bool forget_stored_password();

}  // namespace quib_rev
