// Trigger-based change data capture: the plan of SQL texts for the SAP
// database (dialects), the registration row of each target in _quib_rev_cdc
// and its status machine, and the result of applying a staged batch.
//
// The dialects build text only and touch no database; the operations that
// read and write DuckDB are members of Engine (engine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/numeric_settings.h"

namespace quib_rev {

// ---------------------------------------------------------------- registration

// Statuses of a registration, compared exactly (upper case).
inline constexpr const char* kCdcProvisioned = "PROVISIONED";
inline constexpr const char* kCdcSeeded = "SEEDED";
inline constexpr const char* kCdcActive = "ACTIVE";
inline constexpr const char* kCdcDisabled = "DISABLED";

// One row of _quib_rev_cdc. Without a row: found false, texts empty,
// numbers 0 (NULL reads as 0 too). The row also keeps the last failed
// apply (error, error_ts), which is read on its own.
struct CdcRegistration {
  bool found = false;
  std::string target;
  std::string source;
  std::string keys;
  std::string platform;
  std::string mode;
  std::string log_table;  // empty when NULL
  std::string status;
  std::int64_t position = 0;
  std::int64_t last_claim = 0;  // the last claim number issued
  // The last claim number issued before the latest provisioning: claims up
  // to it were staged from the log of an earlier life of the registration.
  std::int64_t provisioned_claim = 0;
};

// The number of one cycle's claim, issued by Engine::cdc_issue_claim, and
// the position it was issued at.
struct CdcClaim {
  std::int64_t position = 0;
  std::int64_t number = 1;
};

// The DuckDB staging table of one claim of 'target': the target's name
// followed by "__cdclog_" and the claim number. Each cycle stages under a
// name of its own, so a late apply never reads another cycle's rows.
std::string cdc_staging_name(std::string_view target, std::int64_t claim);
// The claim number of 'staging' when it is cdc_staging_name(target, n) for
// some n >= 1 (written as std::to_string writes it); else 0.
std::int64_t cdc_staging_claim(std::string_view target, std::string_view staging);

// The refusal of a cycle's claim and of an apply while the registration of
// 'target' is PROVISIONED: its triggers log, but its full load has not
// landed, and deletes applied now would be undone by the load's replace.
std::string cdc_awaits_seed_text(std::string_view target);
// What a registration records when it is DISABLED, until the SAP side
// reports that the teardown dropped its objects (or how it failed).
std::string cdc_teardown_unconfirmed_text(std::string_view target);

// The allowed status steps: PROVISIONED -> SEEDED|DISABLED, SEEDED ->
// ACTIVE|DISABLED, ACTIVE -> ACTIVE|DISABLED, DISABLED -> PROVISIONED.
// Every other pair, and every text outside the four statuses, is refused.
bool is_legal_cdc_transition(std::string_view from, std::string_view to);

// ---------------------------------------------------------------- plan

enum class CdcMode : std::int32_t { DeleteOnly = 0, FullIud = 1 };

struct CdcPlanRequest {
  std::string source;                // SAP source table, case kept
  std::vector<std::string> keys;     // key column names
  std::vector<std::string> columns;  // columns logged in FullIud mode
  CdcMode mode = CdcMode::DeleteOnly;
  // Replace the default object names when not empty.
  std::string log_table;
  std::string seq_name;
  std::string trigger_prefix;
  // Length of the log table's text columns: 5000, HANA's longest NVARCHAR,
  // holds every SAP column that is no LOB (a RAW of 255 bytes as hex text,
  // the longest CHAR).
  std::int32_t nvarchar_len = 5000;
  // Log rows one claim stamps at most, lowest sequence number first: a
  // backlog drains over several cycles, and a cycle never holds more in
  // memory. The handler sets QUIB_REV_CDC_CLAIM_ROWS; its default otherwise.
  std::int64_t claim_rows = numeric_setting("QUIB_REV_CDC_CLAIM_ROWS").fallback;
};

// The SQL for the SAP database. Placeholders are left for the caller to
// replace: "%POS%" (the registration's position) in read_sql, read_from and
// claim_sql, "%CLAIM%" (the number of this cycle's claim) in claim_sql and
// read_from, and "%CONF%" (the position the apply confirmed) in prune_sql.
//
// A cycle claims before it reads: claim_sql stamps the log rows that have
// no claim yet with the cycle's number (the triggers leave the claim column
// NULL), at most claim_rows of them, lowest sequence number first, and
// only when no row claimed before is above the position: rows of a claim
// whose cycle failed are retried alone, so a cycle never reads more than
// claim_rows. read_from stages the claimed rows above the position up to
// the cycle's own number, and prune_sql removes the claimed rows up to the
// confirmed position. A transaction that drew its sequence number early but
// commits after the claim keeps its rows unclaimed for a later cycle, so no
// committed change is skipped or pruned unapplied. Claim numbers are issued
// by the server and never handed out twice (Engine::cdc_issue_claim); a
// number whose claim took no rows stays unused.
struct CdcPlan {
  std::string log_table;
  std::string seq_name;
  std::vector<std::string> triggers;       // unquoted, in creation order
  std::vector<std::string> provision_ddl;  // sequence, log table, triggers
  std::vector<std::string> teardown_ddl;   // triggers, log table, sequence
  // The triggers alone: a provisioning that keeps the log table, its
  // sequence and its rows drops and creates only these.
  std::vector<std::string> trigger_ddl;           // the CREATE TRIGGERs of provision_ddl
  std::vector<std::string> trigger_teardown_ddl;  // the DROP TRIGGERs of teardown_ddl
  // A query of the names of those of 'triggers' that exist on the source
  // (one column, TRIGGER_NAME): a provisioning that keeps the log creates
  // the missing ones and drops none, so the source is never left without
  // its triggers.
  std::string trigger_check_sql;
  std::string read_sql;   // every log row not applied yet
  std::string read_from;  // derived table of the claimed rows above the position
  std::string prune_sql;
  std::string claim_sql;
  std::string op_col = "_OP";
  std::string seq_col = "_SEQ";
  std::string claim_col = "_CLAIM";
  std::vector<std::string> key_cols;
  std::vector<std::string> log_columns;
};

class CdcDialect {
 public:
  virtual ~CdcDialect() = default;
  virtual CdcPlan plan(const CdcPlanRequest& request) const = 0;
  virtual std::string platform() const = 0;
};

// SAP HANA: sequence, column table and row triggers.
class HanaDialect final : public CdcDialect {
 public:
  // Throws "CDC: empty source table" or "CDC: no key columns for <source>".
  CdcPlan plan(const CdcPlanRequest& request) const override;
  std::string platform() const override { return "HANA"; }
};

// Every other database: its plan is refused.
class AnyDbDialect final : public CdcDialect {
 public:
  CdcPlan plan(const CdcPlanRequest& request) const override;
  std::string platform() const override { return "ANYDB"; }
};

// HanaDialect for an empty text or HANA in any letter case, else AnyDbDialect.
std::unique_ptr<CdcDialect> make_cdc_dialect(std::string_view platform);

// "name" with every double quote doubled (SAP-side identifiers).
std::string quote_identifier(std::string_view name);
// ASCII letters upper-cased; every byte that is not a letter or digit -> '_'.
std::string sanitize_identifier(std::string_view text);
// ASCII a-z to A-Z; every other byte unchanged.
std::string to_upper_ascii(std::string_view text);

// ---------------------------------------------------------------- apply

// Rows affected by one apply, and the position up to which the SAP log may
// be pruned (the stored position when nothing was applied).
struct CdcApplyResult {
  std::int64_t ins = 0;
  std::int64_t upd = 0;
  std::int64_t del = 0;
  std::int64_t prune = 0;
  bool applied = false;
};

// What the refusals of an apply accepted (Engine::accept_staging): the
// staging table, its claim, and the registration as the apply read it,
// which its final write requires unchanged. 'already_applied': the staging
// table is gone and its claim is at or below the position (a batch sent
// again after its apply committed), so there is nothing to do.
struct CdcAcceptedBatch {
  std::string target;
  std::string staging;
  std::int64_t claim = 0;
  CdcRegistration registration;
  bool already_applied = false;
};

// A staged text expression converted to the DuckDB type 'type': SAP dates
// (YYYYMMDD), times (HHMMSS) and timestamps (YYYYMMDDHHMMSS with an optional
// fraction) through try_strptime, so a text of no such form, like an all-zero
// initial value, becomes NULL; BLOB from hex text (SAP RAW values); any
// other type through CAST.
std::string cdc_cast_expr(std::string_view expr, std::string_view type);

// A target column as the apply sees it: lower-cased name, DuckDB type text.
struct CdcColumn {
  std::string name;
  std::string type;
};

// The DuckDB type of the column 'name' (lower case) of 'columns', or VARCHAR.
std::string column_type_of(const std::vector<CdcColumn>& columns, std::string_view name);

// left."k" IS NOT DISTINCT FROM cdc_cast_expr(right."k", type of k in the
// target) for each lower-cased key in order, joined by " AND ": a staged key
// that converts to NULL (an initial date) meets the target row whose key is
// NULL.
std::string cdc_key_condition(std::string_view left, std::string_view right,
                              const std::vector<std::string>& keys,
                              const std::vector<CdcColumn>& target_columns);

}  // namespace quib_rev
