// The catalogue: fixed metadata joined with the sources embedded at build time.
#include "provisioning/abap_catalog.h"

#include <array>

#include "provisioning/abap_sources.h"

namespace quib_rev {

namespace {

struct Metadata {
  const char* file;
  const char* name;
  const char* adt_type;
  const char* kind;
  const char* description;
};

constexpr Metadata kEntries[] = {
    {"zdelta_wm.ddl", "ZDELTA_WM", "TABL/DT", "TABL", "quib-rev delta watermark table"},
    {"zif_quib_rev_progress.intf.abap", "ZIF_QUIB_REV_PROGRESS", "INTF/OI", "INTF",
     "replicate progress callback"},
    {"zcl_quib_rev_typemap.abap", "ZCL_QUIB_REV_TYPEMAP", "CLAS/OC", "", "DDIC<->DuckDB type map"},
    {"zcl_quib_rev_util.abap", "ZCL_QUIB_REV_UTIL", "CLAS/OC", "", "query/describe/replicate"},
    {"zcl_quib_rev_delta.abap", "ZCL_QUIB_REV_DELTA", "CLAS/OC", "", "delta engine"},
    {"zcl_quib_rev_deltadrv.abap", "ZCL_QUIB_REV_DELTADRV", "CLAS/OC", "",
     "delta change-injection driver"},
    {"zcl_quib_rev_cdc.abap", "ZCL_QUIB_REV_CDC", "CLAS/OC", "", "trigger-CDC executor"},
    {"zcl_quib_rev_mkfm.abap", "ZCL_QUIB_REV_MKFM", "CLAS/OC", "", "create the Z_DUCKDB_* RFC FMs"},
    {"zcl_quib_rev_setup.abap", "ZCL_QUIB_REV_SETUP", "CLAS/OC", "",
     "create the registered destination"},
    {"zcl_quib_rev_diag.abap", "ZCL_QUIB_REV_DIAG", "CLAS/OC", "",
     "round-trip probe (STFC_CONNECTION)"},
    {"z_quib_rev_repl_worker.prog.abap", "Z_QUIB_REV_REPL_WORKER", "PROG/P", "",
     "parallel-replication worker"},
    {"z_quib_rev_replicate.prog.abap", "Z_QUIB_REV_REPLICATE", "PROG/P", "",
     "replicate SAP table -> DuckDB"},
    {"z_quib_rev_sql.prog.abap", "Z_QUIB_REV_SQL", "PROG/P", "", "DuckDB SQL console"},
    {"z_quib_rev_delta.prog.abap", "Z_QUIB_REV_DELTA", "PROG/P", "", "delta orchestration loop"},
};

constexpr std::size_t kCount = sizeof kEntries / sizeof kEntries[0];

std::array<AbapObject, kCount> build() {
  std::array<AbapObject, kCount> list{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const Metadata& m = kEntries[i];
    const EmbeddedFile* embedded = find_embedded_abap_source(m.file);
    list[i] = AbapObject{m.file,
                         m.name,
                         m.adt_type,
                         m.kind,
                         m.description,
                         embedded != nullptr ? embedded->bytes : std::string_view(),
                         embedded != nullptr};
  }
  return list;
}

}  // namespace

std::span<const AbapObject> abap_catalog() {
  static const std::array<AbapObject, kCount> list = build();
  return list;
}

std::string_view abap_sources_version() { return embedded_abap_sources_version(); }

bool carries_sources_version(const AbapObject& entry) {
  return entry.source.find(abap_sources_version()) != std::string_view::npos;
}

}  // namespace quib_rev
