// Z_DUCKDB_CDC_PLAN and Z_DUCKDB_CDC_APPLY: trigger-based change capture.
//
// PLAN answers the SQL the ABAP executor runs on the SAP database (EV_PLAN,
// one JSON object) and drives the target's registration for the action
// asked; APPLY applies one staged batch and answers the counts and the
// position up to which the SAP log may be pruned.
#include <stdexcept>
#include <string>
#include <vector>

#include "config/numeric_settings.h"
#include "engine/engine.h"
#include "engine/formats/formats.h"
#include "functions/handler_contract.h"
#include "functions/sql_text.h"
#include "log/log.h"

namespace quib_rev {

namespace {

// The import when not empty, else the registration's value when not empty,
// else 'fallback'.
std::string resolve(const std::string& import, const std::string& stored,
                    const char* fallback = "") {
  if (!import.empty()) return import;
  if (!stored.empty()) return stored;
  return fallback;
}

// Whether a PROVISION keeps the SAP-side log of the target's registration
// (its table, sequence and unapplied rows) and recreates only the
// triggers: the registration is live and its log has the layout this plan
// would create (the same log table, mode and keys). Dropping it would lose
// the changes logged but not applied yet.
bool keeps_log(const CdcRegistration& reg, const CdcPlan& plan, const std::string& mode,
               const std::string& keys) {
  if (!reg.found || reg.status == kCdcDisabled || reg.log_table != plan.log_table) return false;
  if (to_upper_ascii(reg.mode) != to_upper_ascii(mode)) return false;
  const std::vector<std::string> before = split_csv(to_upper_ascii(reg.keys));
  return before == split_csv(to_upper_ascii(keys));
}

// EV_PLAN: twenty members in fixed order, no blanks outside strings. The
// position fills "%POS%" of the read statement, the read source and the
// claim statement, the issued claim number "%CLAIM%" of the claim statement
// and the read source. The source and the mode (DELETE_ONLY or FULL_IUD)
// follow: the executor checks the deletes of a delete-only batch against
// the source. Then keep_log (true when a PROVISION keeps the log of an
// earlier one) and the trigger statements that such a provisioning runs
// instead of teardown_ddl and provision_ddl; the staging table of this
// claim, into which the cycle stages what it reads; last the trigger names
// (unquoted, in the order of trigger_ddl) and the query of those that exist
// on the source, from which such a provisioning creates only the missing
// ones (deployed executors read the members by name, so new ones go last).
std::string plan_json(const CdcPlan& plan, const CdcClaim& issued, const std::string& target,
                      const std::string& source, CdcMode mode, bool keep_log) {
  const std::string pos = std::to_string(issued.position);
  const std::string claim = std::to_string(issued.number);
  const auto numbered = [&](const std::string& sql) {
    return replace_all(replace_all(sql, "%POS%", pos), "%CLAIM%", claim);
  };
  std::string out = "{\"log_table\":" + json_quote(plan.log_table);
  out += ",\"seq_name\":" + json_quote(plan.seq_name);
  out += ",\"op_col\":" + json_quote(plan.op_col);
  out += ",\"seq_col\":" + json_quote(plan.seq_col);
  out += ",\"position\":" + pos;
  out += ",\"key_cols\":" + json_string_array(plan.key_cols);
  out += ",\"provision_ddl\":" + json_string_array(plan.provision_ddl);
  out += ",\"teardown_ddl\":" + json_string_array(plan.teardown_ddl);
  out += ",\"read_sql\":" + json_quote(replace_all(plan.read_sql, "%POS%", pos));
  out += ",\"read_from\":" + json_quote(numbered(plan.read_from));
  out += ",\"prune_sql\":" + json_quote(plan.prune_sql);
  out += ",\"claim_sql\":" + json_quote(numbered(plan.claim_sql));
  out += ",\"source\":" + json_quote(source);
  out += ",\"mode\":" + json_quote(mode == CdcMode::FullIud ? "FULL_IUD" : "DELETE_ONLY");
  out += ",\"keep_log\":";
  out += keep_log ? "true" : "false";
  out += ",\"trigger_ddl\":" + json_string_array(plan.trigger_ddl);
  out += ",\"trigger_teardown_ddl\":" + json_string_array(plan.trigger_teardown_ddl);
  out += ",\"staging\":" + json_quote(cdc_staging_name(target, issued.number));
  out += ",\"triggers\":" + json_string_array(plan.triggers);
  out += ",\"trigger_check_sql\":" + json_quote(plan.trigger_check_sql);
  out += '}';
  return out;
}

}  // namespace

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += json_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string replace_all(std::string_view text, std::string_view search,
                        std::string_view replacement) {
  std::string out(text);
  if (search.empty()) return out;
  std::size_t at = out.find(search);
  while (at != std::string::npos) {
    out.replace(at, search.size(), replacement);
    at = out.find(search, at + replacement.size());
  }
  return out;
}

RfcRc handle_cdc_plan(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_CDC_PLAN");
  return run_duckdb_handler(
      spec, function, error,
      [&] {
        const std::string target = get_string_field(function, "IV_TARGET");
        const std::string source_in = get_string_field(function, "IV_SOURCE");
        const std::string keys_in = get_string_field(function, "IV_KEYS");
        const std::string mode_in = get_string_field(function, "IV_MODE");
        const std::string platform_in = get_string_field(function, "IV_PLATFORM");
        std::string action = to_upper_ascii(get_string_field(function, "IV_ACTION"));
        if (action.empty()) action = "PROVISION";
        Logger::instance().log(LogLevel::info, "rfc", "Z_DUCKDB_CDC_PLAN",
                               {LogField("target", target), LogField("action", action)});
        refuse_nul("IV_TARGET", target, "a name");
        refuse_nul("IV_SOURCE", source_in, "a name");
        refuse_nul("IV_KEYS", keys_in, "names");
        Engine& e = installed_engine();

        if (action == "SEED") {
          e.cdc_set_status(target, kCdcSeeded);
          set_string_field(function, "EV_PLAN", "");
          set_string_field(function, "EV_ERROR", "");
          return;
        }

        const CdcRegistration reg = e.cdc_get(target);
        const std::string source = resolve(source_in, reg.source);
        const std::string keys = resolve(keys_in, reg.keys);
        const std::string mode = resolve(mode_in, reg.mode, "DELETE_ONLY");
        const std::string platform = resolve(platform_in, reg.platform, "HANA");
        if (source.empty() || keys.empty()) {
          throw std::runtime_error("CDC: source and keys required to plan " + target);
        }

        CdcPlanRequest request;
        request.source = source;
        request.keys = split_csv(keys);
        request.mode = to_upper_ascii(mode) == "FULL_IUD" ? CdcMode::FullIud : CdcMode::DeleteOnly;
        request.claim_rows = numeric_setting_value("QUIB_REV_CDC_CLAIM_ROWS");
        if (request.mode == CdcMode::FullIud) {
          // Every column of the DuckDB target is logged, by its upper-cased name.
          const JsonQueryResult described =
              e.query("SELECT * FROM " + sql_quote_table(target) + " LIMIT 0", 0);
          for (const ColumnDesc& c : described.columns) {
            request.columns.push_back(to_upper_ascii(c.name));
          }
        }
        const CdcPlan plan = make_cdc_dialect(platform)->plan(request);

        bool keep_log = false;
        if (action == "PROVISION") {
          keep_log = keeps_log(reg, plan, mode, keys);
          e.cdc_provision(target, source, keys, platform, mode, plan);
        } else if (action == "DISABLE") {
          // A disabled registration whose log table another target took
          // over since must not hand out the teardown of that target's
          // objects.
          const std::string holder = e.cdc_log_holder(plan.log_table, target);
          if (!holder.empty()) {
            throw std::runtime_error("CDC: log table " + plan.log_table +
                                     " is held by the registration of " + holder + "; " + target +
                                     " no longer owns it");
          }
          e.cdc_set_status(target, kCdcDisabled);
        }
        // Every plan carries a claim number of its own, issued after the
        // action (so PROVISION's reset position is the one reported). The
        // plan of a cycle is refused while the full load has not been
        // seeded, and clears what cycles of earlier claims left in DuckDB.
        const bool cycle = action != "PROVISION" && action != "DISABLE";
        const CdcClaim issued = cycle ? e.cdc_cycle_claim(target) : e.cdc_issue_claim(target);
        set_string_field(function, "EV_PLAN",
                         plan_json(plan, issued, target, source, request.mode, keep_log));
        set_string_field(function, "EV_ERROR", "");
      },
      "EV_PLAN");
}

RfcRc handle_cdc_apply(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_CDC_APPLY");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string target = get_string_field(function, "IV_TARGET");
    const std::string staging = get_string_field(function, "IV_STAGING");
    const std::string keys = get_string_field(function, "IV_KEYS");
    Logger::instance().log(
        LogLevel::info, "rfc", "Z_DUCKDB_CDC_APPLY",
        {LogField("target", target), LogField("staging", staging), LogField("keys", keys)});
    refuse_nul("IV_TARGET", target, "a name");
    refuse_nul("IV_STAGING", staging, "a name");
    refuse_nul("IV_KEYS", keys, "names");
    const CdcApplyResult r = installed_engine().cdc_apply(target, staging, split_csv(keys));
    set_string_field(function, "EV_INS", std::to_string(r.ins));
    set_string_field(function, "EV_UPD", std::to_string(r.upd));
    set_string_field(function, "EV_DEL", std::to_string(r.del));
    set_string_field(function, "EV_PRUNE", std::to_string(r.prune));
    set_string_field(function, "EV_APPLIED", r.applied ? "X" : "");
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(LogLevel::debug, "rfc", "Z_DUCKDB_CDC_APPLY ok",
                           {LogField("ins", r.ins), LogField("upd", r.upd),
                            LogField("del", r.del), LogField("prune", r.prune)});
  });
}

}  // namespace quib_rev
