// The files of src/provisioning/abap, embedded byte for byte by a source
// generated at build time (embed_abap_sources.cmake).
#pragma once

#include <string_view>

namespace quib_rev {

struct EmbeddedFile {
  std::string_view name;   // file name within the abap folder
  std::string_view bytes;  // its exact contents
};

// The embedded file of that name, or null when it was not there at build time.
const EmbeddedFile* find_embedded_abap_source(std::string_view name);

// The version of the embedded set: 16 hex digits of a digest over every file.
// It stands in the embedded copies in place of @ABAP_SOURCES_VERSION@.
std::string_view embedded_abap_sources_version();

}  // namespace quib_rev
