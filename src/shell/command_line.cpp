// Command-line parsing and the usage text.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "config/numeric_settings.h"
#include "shell/shell.h"

namespace quib_rev {

namespace {

// The title's dash is spelled as its three UTF-8 bytes. The space right after them matters,
// because a hex escape runs on through any hex digit that follows it. Nothing ties these lines to
// the option chain in parse_command_line, so a new flag has to be added in both places.
constexpr const char kUsage[] =
    "quib-rev \xe2\x80\x94 ABAP RFC -> DuckDB bridge server\n"
    "\n"
    "Usage: quib_rev_server [options]\n"
    "\n"
    "Options:\n"
    "  --quack[=<listen>]       Also start the DuckDB quack network server\n"
    "                           (default quack:localhost, port 9494).\n"
    "  --quack-listen <listen>  Set the quack bind URI (implies --quack); use\n"
    "                           quack:0.0.0.0:9494 to expose beyond loopback.\n"
    "  --quack-token <token>    Pin the quack client auth token (implies --quack);\n"
    "                           default: quack generates a random one.\n"
    "  --db <path>              DuckDB file (default quib-rev.duckdb);\n"
    "                           pass :memory: for a throwaway in-memory DB.\n"
    "  --init-sql <sql>         DuckDB SQL run once at boot on a GLOBAL connection\n"
    "                           (INSTALL/LOAD, CREATE SECRET, ATTACH external\n"
    "                           catalogs) so replication can publish to parquet/\n"
    "                           postgres/ducklake/bigquery/iceberg targets.\n"
    "  --init-file <path>       Read boot SQL from a file (for multi-line ATTACH/\n"
    "                           secret scripts). Overrides --init-sql.\n"
    "  --smoke                  Self-check: load + call the bundled RFC backend\n"
    "                           and DuckDB, print their versions, exit 0.\n"
    "                           Needs no SAP gateway (used by the CI smoke test).\n"
    "  --no-telemetry           Disable anonymous usage telemetry for this run.\n"
    "  -h, --help               Show this help and exit.\n"
    "\n"
    "Config is read from the environment; the flags above override it:\n"
    "  QUIB_REV_PROGRAM_ID    gateway PROGRAM_ID          (default QUIB_REV)\n"
    "  QUIB_REV_GWHOST        SAP gateway host            (default localhost)\n"
    "  QUIB_REV_GWSERV        SAP gateway service         (default 3300)\n"
    "  QUIB_REV_REG_COUNT     parallel registrations      (default 5)\n"
    "  QUIB_REV_QUACK         enable quack (truthy)       (default off)\n"
    "  QUIB_REV_QUACK_LISTEN  quack bind URI              (default quack:localhost)\n"
    "  QUIB_REV_QUACK_TOKEN   pin quack auth token        (default random)\n"
    "  QUIB_REV_DB_PATH       DuckDB file (:memory: for in-mem) (default quib-rev.duckdb)\n"
    "  QUIB_REV_LOG_LEVEL     error|warn|info|debug|trace (default info)\n"
    "  QUIB_REV_LOG_FORMAT    console|json                (default console)\n"
    "  QUIB_REV_LOG_COLOR     auto|always|never           (default auto)\n"
    "  QUIB_REV_NO_TELEMETRY  disable usage telemetry (truthy)\n"
    "  CORVANE_DISABLE_TELEMETRY  disable telemetry across all Corvane tools\n"
    "  QUIB_REV_TELEMETRY_SAMPLE_RATE  sample rfc_call events, 0<r<=1 (default 1)\n"
    "  CORVANE_NO_BANNER      suppress the startup feedback banner (truthy)\n";

// The settings the fixed lines above leave out; the numeric ones follow from
// their table (numeric_settings_help).
constexpr const char kMoreSettings[] =
    "  QUIB_REV_DUCKDB_INIT   boot SQL when neither --init-sql nor --init-file is given\n"
    "                         (default none)\n"
    "  QUIB_REV_EDITION       edition named in telemetry  (default oss)\n"
    "  QUIB_REV_LICENSE_ID    account whose digest names a telemetry group (default none)\n"
    "  QUIB_REV_TELEMETRY_KEY telemetry ingestion key     (default the build's, none unless built in)\n"
    "  QUIB_REV_TELEMETRY_URL telemetry ingestion address (default the build's)\n"
    "  QUIB_REV_PACKAGE       ABAP package of setup/doctor (default $TMP)\n"
    "  QUIB_REV_ADT_VERSION   quib-adt version of setup/doctor (default the newest)\n";

// Offers an unknown option name to the setup/doctor options.
bool offer_setup_option(const std::string& name, bool has_value,
                        const std::function<std::string()>& take_value,
                        SetupOptions& setup) {
#if QUIB_HAVE_PROVISIONING
  // The reader is handed over uncalled because calling it may consume the next argument. A false
  // result is what makes the caller report the option as unknown.
  return parse_setup_option(name, has_value, take_value, setup);
#else
  (void)name, (void)has_value, (void)take_value, (void)setup;
  // In this build a setup or doctor option ends as an unknown option. The casts only keep the
  // unused parameters from raising warnings.
  return false;
#endif
}

}  // namespace

// The order matters: kUsage ends inside its list of environment variables, and kMoreSettings and
// the numeric settings continue that list. Each fixed part therefore ends with a newline.
std::string usage_text() {
  std::string text = kUsage;
  text += kMoreSettings;
  text += numeric_settings_help();
  text += "\nBugs, feedback and stars: ";
  text += repo_url();
  text += '\n';
  return text;
}

// Reads the arguments from left to right, so a repeated option keeps its last value. Errors are
// printed here but returned as parse_error, which shell_main turns into exit code 2. The *_given
// fields tell an empty value from an absent option; read_init_sql, for one, chooses its source by
// them.
CommandLineOptions parse_command_line(int argc, const char* const* argv) {
  CommandLineOptions o;
  int i = 1;
  // Only the first argument can be a command. In "--smoke setup" the word reaches the option loop
  // instead. An empty first argument does not start with '-' either, so it is refused as an
  // unknown command.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string_view word = argv[1];
    if (word == "serve") {
      o.command = Command::serve;
    } else if (word == "setup") {
      o.command = Command::setup;
    } else if (word == "doctor") {
      o.command = Command::doctor;
    } else {
      std::fprintf(stderr,
                   "quib-rev: unknown command '%s'\n"
                   "Commands: serve (default), setup, doctor. Try --help.\n",
                   argv[1]);
      o.parse_error = true;
      // Returning here leaves the rest unread, so a --help after an unknown command has no effect.
      return o;
    }
    i = 2;
  }

  // The index is shared with take_option_value, which moves it onto a separate value. For "--db
  // a.duckdb --smoke", i goes from 1 to 2 inside the reader, and the loop then continues at 3.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // The split is at the first '=', so a value may contain more of them: "--init-sql=SET x=1"
    // gives the name "--init-sql" and the value "SET x=1".
    const std::size_t eq = arg.find('=');
    const bool has_value = eq != std::string::npos;
    const std::string name = has_value ? arg.substr(0, eq) : arg;
    const std::string attached = has_value ? arg.substr(eq + 1) : std::string();

    // The attached value, else the next argument (consumed whatever it looks
    // like), else the empty text at the end of the arguments.
    const std::function<std::string()> take_option_value = [&]() -> std::string {
      // Tests has_value rather than the text, so "--db=" yields an empty value and leaves the next
      // argument alone.
      if (has_value) return attached;
      if (i + 1 < argc) return argv[++i];
      return std::string();
    };

    if (name == "--quack") {
      o.quack = true;
      // Only an attached value counts here. In "--quack quack:localhost" the second word stays in
      // the list and is read as an option of its own.
      if (has_value) {
        o.quack_listen = attached;
        o.quack_listen_given = true;
      }
    } else if (name == "--quack-listen") {
      o.quack = true;
      o.quack_listen = take_option_value();
      o.quack_listen_given = true;
    } else if (name == "--quack-token") {
      o.quack = true;
      o.quack_token = take_option_value();
      o.quack_token_given = true;
    } else if (name == "--db" || name == "--db-path") {
      o.db_path = take_option_value();
      o.db_path_given = true;
    } else if (name == "--init-sql") {
      o.init_sql = take_option_value();
      o.init_sql_given = true;
    } else if (name == "--init-file") {
      o.init_file = take_option_value();
      o.init_file_given = true;
    } else if (name == "-h" || name == "--help") {
      // The loop goes on after this, and shell_main tests parse_error before help, so "--help
      // --bogus" prints the error and not the usage text.
      o.help = true;
    } else if (name == "--smoke") {
      // A value attached to a plain switch is ignored: "--smoke=0" still turns it on.
      o.smoke = true;
    } else if (name == "--no-telemetry") {
      o.no_telemetry = true;
    } else if (!offer_setup_option(name, has_value, take_option_value, o.setup)) {
      // Parsing continues, so one run reports every unknown option.
      std::fprintf(stderr, "quib-rev: unknown option '%s'. Try --help.\n", arg.c_str());
      o.parse_error = true;
    }
  }
  return o;
}

}  // namespace quib_rev
