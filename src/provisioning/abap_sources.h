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

}  // namespace quib_rev
