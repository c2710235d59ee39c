// The plan of trigger-based change capture for the SAP database: object
// names, the statements that create and drop them, and the claim, read and
// prune statements of a cycle. Text only; nothing here touches a database.
#include <stdexcept>
#include <string>

#include "engine/cdc/cdc.h"

namespace quib_rev {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "Q(c1),Q(c2),...," : each name quoted and followed by a comma.
std::string quoted_list_with_commas(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += quote_identifier(n);
    out += ',';
  }
  return out;
}

// INSERT of one log row from the trigger's row alias: the logged values, the
// operation letter, the next sequence value and the time of the change.
std::string build_trigger_insert(const CdcPlan& plan, const std::string& alias, char letter) {
  std::string columns = quoted_list_with_commas(plan.log_columns);
  columns += quote_identifier(plan.op_col) + "," + quote_identifier(plan.seq_col) + ",\"_TS\"";
  std::string values;
  for (const std::string& c : plan.log_columns) {
    values += ":" + alias + "." + quote_identifier(c) + ",";
  }
  values += "'";
  values += letter;
  values += "'," + quote_identifier(plan.seq_name) + ".NEXTVAL,CURRENT_TIMESTAMP";
  return "INSERT INTO " + quote_identifier(plan.log_table) + " (" + columns + ") VALUES (" +
         values + ")";
}

// The head of a row trigger up to BEGIN. The source name keeps its case;
// only the default object names are sanitised.
std::string trigger_head(const CdcPlanRequest& request, const std::string& name,
                         const char* event, const std::string& referencing) {
  return "CREATE TRIGGER " + quote_identifier(name) + " AFTER " + event + " ON " +
         quote_identifier(request.source) + " REFERENCING " + referencing +
         " FOR EACH ROW BEGIN ";
}

// A trigger that logs one row per event: the deleted row (D) or the
// inserted one (I).
std::string build_trigger_sql(const CdcPlan& plan, const CdcPlanRequest& request,
                              const std::string& name, const char* event, const char* row_ref,
                              const std::string& alias, char letter) {
  return trigger_head(request, name, event, std::string(row_ref) + " ROW AS " + alias) +
         build_trigger_insert(plan, alias, letter) + "; END";
}

// The update trigger. An update that changes a key field removes the row
// of the old key, so that key is logged as a delete first, in both modes
// (in the full mode, the old row's logged values). The full mode then logs
// the new image as U; the higher sequence number orders it after the delete.
std::string build_update_trigger_sql(const CdcPlan& plan, const CdcPlanRequest& request,
                                     const std::string& name, bool log_new_image) {
  std::string key_changed;
  for (const std::string& k : plan.key_cols) {
    if (!key_changed.empty()) key_changed += " OR ";
    key_changed += ":oldr." + quote_identifier(k) + " <> :newr." + quote_identifier(k);
  }
  std::string sql = trigger_head(request, name, "UPDATE", "OLD ROW AS oldr, NEW ROW AS newr") +
                    "IF " + key_changed + " THEN " + build_trigger_insert(plan, "oldr", 'D') +
                    "; END IF;";
  if (log_new_image) sql += " " + build_trigger_insert(plan, "newr", 'U') + ";";
  return sql + " END";
}

// 'text' as an SQL string literal: in single quotes, each one inside doubled.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The names of the planned triggers that exist on the source, from the
// catalog of the current schema (where the triggers are created).
std::string build_trigger_check_sql(const CdcPlan& plan, const CdcPlanRequest& request) {
  std::string names;
  for (const std::string& t : plan.triggers) {
    if (!names.empty()) names += ',';
    names += quote_literal(t);
  }
  return "SELECT TRIGGER_NAME FROM SYS.TRIGGERS WHERE SCHEMA_NAME = CURRENT_SCHEMA AND "
         "SUBJECT_TABLE_NAME = " +
         quote_literal(request.source) + " AND TRIGGER_NAME IN (" + names + ")";
}

void add_trigger(CdcPlan& plan, const std::string& name, std::string sql) {
  plan.triggers.push_back(name);
  plan.trigger_ddl.push_back(sql);
  plan.provision_ddl.push_back(std::move(sql));
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sanitize_identifier(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!is_ascii_letter(c) && !is_ascii_digit(c)) {
      c = '_';
    }
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

CdcPlan HanaDialect::plan(const CdcPlanRequest& request) const {
  if (request.source.empty()) throw std::runtime_error("CDC: empty source table");
  if (request.keys.empty()) throw std::runtime_error("CDC: no key columns for " + request.source);
  const std::string s = sanitize_identifier(request.source);

  CdcPlan plan;
  plan.key_cols = request.keys;
  plan.log_columns = request.mode == CdcMode::FullIud && !request.columns.empty()
                         ? request.columns
                         : request.keys;
  plan.log_table = request.log_table.empty() ? "ZCDC_" + s + "_LOG" : request.log_table;
  plan.seq_name = request.seq_name.empty() ? "ZCDC_" + s + "_SEQ" : request.seq_name;
  const std::string prefix =
      request.trigger_prefix.empty() ? "ZCDC_" + s : request.trigger_prefix;
  const std::string log = quote_identifier(plan.log_table);
  const std::string op = quote_identifier(plan.op_col);
  const std::string seq = quote_identifier(plan.seq_col);
  const std::string logged = quoted_list_with_commas(plan.log_columns);
  const std::string claim = quote_identifier(plan.claim_col);

  plan.provision_ddl.push_back("CREATE SEQUENCE " + quote_identifier(plan.seq_name) +
                               " START WITH 1 INCREMENT BY 1");
  std::string defs;
  for (const std::string& c : plan.log_columns) {
    defs += quote_identifier(c) + " NVARCHAR(" + std::to_string(request.nvarchar_len) + "),";
  }
  defs += op + " NVARCHAR(1)," + seq + " BIGINT,\"_TS\" TIMESTAMP," + claim + " BIGINT";
  plan.provision_ddl.push_back("CREATE COLUMN TABLE " + log + " (" + defs + ")");

  const bool full = request.mode == CdcMode::FullIud;
  add_trigger(plan, prefix + "_D",
              build_trigger_sql(plan, request, prefix + "_D", "DELETE", "OLD", "oldr", 'D'));
  if (full) {
    add_trigger(plan, prefix + "_I",
                build_trigger_sql(plan, request, prefix + "_I", "INSERT", "NEW", "newr", 'I'));
  }
  add_trigger(plan, prefix + "_U", build_update_trigger_sql(plan, request, prefix + "_U", full));
  plan.trigger_check_sql = build_trigger_check_sql(plan, request);

  plan.read_sql = "SELECT " + logged + op + "," + seq + "," + claim + " FROM " + log + " WHERE " +
                  claim + " IS NULL OR " + claim + " > %POS% ORDER BY " + seq;
  // Sequence and claim are read as 64-bit integers: they grow past 2^31 - 1.
  // A cycle reads the rows of its own claim and of earlier claims not
  // applied yet, never those of a later claim.
  plan.read_from = "(SELECT " + logged + op + ",CAST(" + seq + " AS BIGINT) AS " + seq +
                   ",CAST(" + claim + " AS BIGINT) AS " + claim + " FROM " + log + " WHERE " +
                   claim + " > %POS% AND " + claim + " <= %CLAIM%) AS LOGREAD";
  // One claim takes the oldest unclaimed rows, at most claim_rows of them
  // (sequence numbers are unique: every log row draws its own). The outer
  // condition keeps a row another claim took meanwhile with its number.
  // While rows claimed before are not applied (their cycle failed or
  // vanished), a claim takes nothing: the cycle retries those rows alone,
  // so what a cycle reads never grows beyond claim_rows, and its number
  // stays unused.
  plan.claim_sql = "UPDATE " + log + " SET " + claim + " = %CLAIM% WHERE " + claim +
                   " IS NULL AND " + seq + " IN (SELECT " + seq + " FROM " + log + " WHERE " +
                   claim + " IS NULL ORDER BY " + seq + " LIMIT " +
                   std::to_string(request.claim_rows) + ") AND NOT EXISTS (SELECT 1 FROM " + log +
                   " WHERE " + claim + " > %POS%)";
  plan.prune_sql = "DELETE FROM " + log + " WHERE " + claim + " <= %CONF%";

  for (const std::string& t : plan.triggers) {
    plan.trigger_teardown_ddl.push_back("DROP TRIGGER " + quote_identifier(t));
  }
  plan.teardown_ddl = plan.trigger_teardown_ddl;
  plan.teardown_ddl.push_back("DROP TABLE " + log);
  plan.teardown_ddl.push_back("DROP SEQUENCE " + quote_identifier(plan.seq_name));
  return plan;
}

CdcPlan AnyDbDialect::plan(const CdcPlanRequest&) const {
  throw std::runtime_error(
      "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004 roadmap");
}

std::unique_ptr<CdcDialect> make_cdc_dialect(std::string_view platform) {
  if (platform.empty() || to_upper_ascii(platform) == "HANA") {
    return std::make_unique<HanaDialect>();
  }
  return std::make_unique<AnyDbDialect>();
}

}  // namespace quib_rev
