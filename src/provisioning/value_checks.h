// Checks of the setup/doctor settings before any of them reaches the
// settings file, the administrator handout, an ABAP source or a quib-adt
// command line, and the escaping of outside text shown on a terminal.
//
// Each check returns the empty text when the value may be used, else the
// message that refuses it (the value in it escaped for a terminal).
#pragma once

#include <string>

#include "provisioning/provisioning.h"

namespace quib_rev {

// Letters, digits, '_', '.' and '-', 1 to 64 of them.
std::string check_program_id(const std::string& program_id);
// A port number, or "sapgw" followed by digits; at most 32 bytes.
std::string check_gateway_service(const std::string& gwserv);
// A DNS name or an IP address: letters, digits, '.', '-', ':' and "[]",
// 1 to 255 bytes, not starting with '-'. `what` names the setting.
std::string check_host(const std::string& what, const std::string& host);

// The first refusal among the resolved settings, in the order of the
// fields, or the empty text. No text may hold a carriage return or a line
// feed; a value that would follow an option of quib-adt may not start with
// '-'; hosts, port, client, program ID, gateway service and the quib-adt
// version must have their form. The password is not checked: it
// may hold any character and only travels in the child's environment.
std::string check_settings(const SetupOptions& options);

// True when `text` holds a carriage return or a line feed.
bool has_line_break(const std::string& text);

// `text` for a terminal, on one line: line ends at its end are dropped and
// control bytes below 0x20 become \t, \n, \r or \u00XX (as on the console
// log), so outside text cannot move the cursor, clear the screen, set the
// window title or start a line that looks like one of ours.
std::string terminal_text(const std::string& text);

}  // namespace quib_rev
