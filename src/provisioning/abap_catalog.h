// The ABAP and DDL objects that setup deploys, in deployment order, with
// their sources embedded in the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace quib_rev {

// One catalogue entry; every text points into constant data of the program.
struct AbapObject {
  std::string_view file;         // temporary file name the source is written to
  std::string_view name;         // ABAP object name
  std::string_view adt_type;     // object type for `object create --type`
  std::string_view kind;         // `source write --type`; empty for classes and programs
  std::string_view description;  // `object create --description`
  std::string_view source;       // UTF-8, LF line ends; empty when not in this build
  bool embedded = false;         // the source file was present at build time
};

// The fourteen entries in deployment order; the same list on every call.
std::span<const AbapObject> abap_catalog();

// The version of the sources this program carries: a digest over all of
// them, fixed at build time. The round-trip probe class ZCL_QUIB_REV_DIAG
// holds it as a constant and prints it as "version=" and the value, so the
// diagnosis can compare the deployed objects with this program's.
std::string_view abap_sources_version();

// Whether the entry's source holds that version (the probe class does). The
// ABAP side reads as this version once such an object is active, so setup
// deploys these objects last, and only when every other object is active.
bool carries_sources_version(const AbapObject& entry);

}  // namespace quib_rev
