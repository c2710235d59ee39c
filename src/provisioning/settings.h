// Resolution of the setup/doctor settings (flag, environment, settings file,
// default), the settings file, the console prompts and the offer to save.
#pragma once

#include <map>
#include <string>

#include "provisioning/provisioning.h"

namespace quib_rev {

// The stored settings, keys in byte-wise order. Unknown keys are kept and
// written back unchanged.
using StoredSettings = std::map<std::string, std::string>;

// `config` in the folder `quib-rev` under APPDATA, else $XDG_CONFIG_HOME,
// else $HOME/.config; the relative path quib-rev/config when none is set.
std::string config_file_path();

// Writes all of `text` to `fd`, retrying short writes and EINTR; false on any
// other failure.
bool write_all(int fd, const std::string& text);

// The stored settings; empty when the file is missing or unreadable.
StoredSettings read_config_file(const std::string& path);

// Writes the header and the entries with mode 0600, replacing the file
// atomically. A `password` entry is never written. Returns success.
bool write_config_file(const std::string& path, const StoredSettings& settings);

// Fills the nine texts of `options` in place. With `interactive`, an empty
// user and password are asked for (the password without echo).
void resolve_settings(SetupOptions& options, bool interactive);

// Offers to save the resolved connection settings (setup, terminal only).
void offer_save_settings(const SetupOptions& options);

// Console dialogues on standard input/output.
std::string prompt_value(const std::string& label, const std::string& fallback);
bool confirm(const std::string& question, bool assume_yes);
// Asks for the password with terminal echo off; empty at the end of input.
std::string prompt_password();

// One line of standard input without its line end; false at the end of input.
bool read_input_line(std::string& line);

}  // namespace quib_rev
