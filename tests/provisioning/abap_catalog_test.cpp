// The catalogue of embedded ABAP objects.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "provisioning/abap_catalog.h"
#include "provisioning/adt_runner.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

constexpr const char kPlaceholder[] = "@ABAP_SOURCES_VERSION@";

// The file as the program carries it: the placeholder replaced by the version.
std::string stamped(std::string text, std::string_view version) {
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + version.size())) {
    text.replace(at, std::string(kPlaceholder).size(), version);
  }
  return text;
}

TEST(AbapCatalogTest, FourteenEntriesInDeploymentOrder) {
  const auto list = abap_catalog();
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(abap_catalog().data(), list.data());  // built once
  const char* const names[] = {"ZDELTA_WM",          "ZIF_QUIB_REV_PROGRESS", "ZCL_QUIB_REV_TYPEMAP",
                               "ZCL_QUIB_REV_UTIL",  "ZCL_QUIB_REV_DELTA",    "ZCL_QUIB_REV_DELTADRV",
                               "ZCL_QUIB_REV_CDC",   "ZCL_QUIB_REV_MKFM",     "ZCL_QUIB_REV_SETUP",
                               "ZCL_QUIB_REV_DIAG",  "Z_QUIB_REV_REPL_WORKER", "Z_QUIB_REV_REPLICATE",
                               "Z_QUIB_REV_SQL",     "Z_QUIB_REV_DELTA"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_EQ(list[i].kind, i == 0 ? "TABL" : i == 1 ? "INTF" : "") << names[i];
    EXPECT_FALSE(list[i].file.empty());
    EXPECT_FALSE(list[i].description.empty());
  }
  EXPECT_EQ(list[0].adt_type, "TABL/DT");
  EXPECT_EQ(list[1].adt_type, "INTF/OI");
  EXPECT_EQ(list[8].file, "zcl_quib_rev_setup.abap");
  // The client library is carried in full.
  EXPECT_EQ(list[3].file, "zcl_quib_rev_util.abap");
  EXPECT_TRUE(list[3].embedded);
  EXPECT_NE(list[3].source.find("CLASS zcl_quib_rev_util DEFINITION"), std::string_view::npos);
  EXPECT_EQ(list[13].adt_type, "PROG/P");
}

TEST(AbapCatalogTest, SourcesAreTheFilesByteForByte) {
  const char* root = std::getenv("QUIB_REV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::filesystem::path folder = std::filesystem::path(root) / "src/provisioning/abap";
  int embedded = 0;
  for (const AbapObject& e : abap_catalog()) {
    const std::filesystem::path file = folder / std::string(e.file);
    if (std::filesystem::exists(file)) {
      ASSERT_TRUE(e.embedded) << e.name;
      EXPECT_EQ(std::string(e.source), stamped(testing::read_file(file), abap_sources_version()))
          << e.name;
      EXPECT_EQ(e.source.find('\r'), std::string_view::npos) << e.name;
      ++embedded;
    } else {
      EXPECT_FALSE(e.embedded) << e.name;
      EXPECT_TRUE(e.source.empty()) << e.name;
    }
  }
  EXPECT_GE(embedded, 6);
}

TEST(AbapCatalogTest, PlaceholdersOccurOnlyInTheDestinationClass) {
  for (const AbapObject& e : abap_catalog()) {
    const bool setup = e.name == "ZCL_QUIB_REV_SETUP";
    EXPECT_EQ(e.source.find("'sapgw00'") != std::string_view::npos, setup && e.embedded) << e.name;
    EXPECT_EQ(e.source.find("program = 'QUIB_REV'") != std::string_view::npos, setup && e.embedded)
        << e.name;
  }
}

// Every entry carries its real source, and that source declares the
// object it is deployed as: the table, the interface, the class or the
// report of the entry's name.
TEST(AbapCatalogTest, EveryEntryCarriesItsOwnSource) {
  const auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (const AbapObject& e : abap_catalog()) {
    ASSERT_TRUE(e.embedded) << e.name << " has no source in src/provisioning/abap";
    std::string lower(e.source);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string name(e.name);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string declaration = e.adt_type == "TABL/DT"   ? "define table " + name
                                    : e.adt_type == "INTF/OI" ? "interface " + name
                                    : e.adt_type == "CLAS/OC" ? "class " + name + " definition"
                                                              : "report " + name;
    // At the start of a line, and not the prefix of a longer name.
    bool found = false;
    for (std::size_t at = lower.find(declaration); at != std::string::npos && !found;
         at = lower.find(declaration, at + 1)) {
      const std::size_t end = at + declaration.size();
      found = (at == 0 || lower[at - 1] == '\n') && (end == lower.size() || !is_name_char(lower[end]));
    }
    EXPECT_TRUE(found) << e.name << " does not declare \"" << declaration << "\"";
  }
}

TEST(AbapSourcesVersionTest, TheProbeClassCarriesTheVersionOfTheSet) {
  const std::string version(abap_sources_version());
  ASSERT_EQ(version.size(), 16u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
  for (const AbapObject& e : abap_catalog()) {
    EXPECT_EQ(e.source.find(kPlaceholder), std::string_view::npos) << e.name;
    const std::size_t at = e.source.find("co_sources_version TYPE string VALUE '" + version + "'.");
    EXPECT_EQ(at != std::string_view::npos, e.name == "ZCL_QUIB_REV_DIAG") << e.name;
  }
}

// The generator run by hand over copies of the sources: the version is a
// digest of every file, the same for the same files and another for any change.
class AbapSourcesVersionScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cmake = std::getenv("QUIB_CMAKE_COMMAND");
    const char* root = std::getenv("QUIB_REV_SOURCE_DIR");
    ASSERT_NE(cmake, nullptr);
    ASSERT_NE(root, nullptr);
    cmake_ = cmake;
    script_ = std::filesystem::path(root) / "src/provisioning/embed_abap_sources.cmake";
    std::filesystem::copy(std::filesystem::path(root) / "src/provisioning/abap", sources());
  }
  std::filesystem::path sources() const { return dir_.path() / "abap"; }

  // Runs the generator; the version it wrote, or the empty text when it failed.
  std::string generate(AdtResult* result = nullptr) {
    const std::filesystem::path out = dir_.path() / ("out" + std::to_string(runs_++) + ".cpp");
    const AdtResult r = run_command({cmake_, "-DSOURCE_DIR=" + sources().string(),
                                     "-DOUTPUT=" + out.string(), "-P", script_.string()});
    if (result != nullptr) *result = r;
    const std::string text = testing::read_file(out);
    const std::string marker = "embedded_abap_sources_version() { return \"";
    const std::size_t at = text.find(marker);
    if (r.exit_code != 0 || at == std::string::npos) return std::string();
    last_output_ = text;
    return text.substr(at + marker.size(), 16);
  }

  testing::TempDir dir_;
  std::string cmake_;
  std::filesystem::path script_;
  int runs_ = 0;
  std::string last_output_;
};

TEST_F(AbapSourcesVersionScript, SameSourcesSameVersionAnyChangeAnother) {
  const std::string first = generate();
  // The sources of this tree give the version this build carries.
  EXPECT_EQ(first, abap_sources_version());
  const std::string first_output = last_output_;
  EXPECT_EQ(generate(), first);
  EXPECT_EQ(last_output_, first_output);

  struct Change {
    const char* file;
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Change changes[] = {
      {"z_quib_rev_sql.prog.abap", "a line feed at the end", [](std::string& t) { t += "\n"; }},
      {"zdelta_wm.ddl", "one byte", [](std::string& t) { t[t.size() / 2] ^= 1; }},
      {"zcl_quib_rev_cdc.abap", "one byte", [](std::string& t) { t[10] ^= 0x20; }},
      {"zcl_quib_rev_diag.abap", "a comment line",
       [](std::string& t) { t.insert(0, "\"! probe\n"); }},
  };
  std::vector<std::string> seen = {first};
  for (const Change& c : changes) {
    const std::filesystem::path file = sources() / c.file;
    const std::string original = testing::read_file(file);
    std::string changed = original;
    c.apply(changed);
    testing::write_file(file, changed);
    const std::string version = generate();
    EXPECT_EQ(version.size(), 16u) << c.file;
    for (const std::string& other : seen) EXPECT_NE(version, other) << c.file << ": " << c.what;
    seen.push_back(version);
    testing::write_file(file, original);
  }
  EXPECT_EQ(generate(), first);
}

TEST_F(AbapSourcesVersionScript, ASetWithoutThePlaceholderIsRefused) {
  const std::filesystem::path diag = sources() / "zcl_quib_rev_diag.abap";
  std::string text = testing::read_file(diag);
  text.replace(text.find(kPlaceholder), std::string(kPlaceholder).size(), "0123456789abcdef");
  testing::write_file(diag, text);
  AdtResult r;
  EXPECT_EQ(generate(&r), "");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("holds @ABAP_SOURCES_VERSION@"), std::string::npos) << r.output;
}

// The source of a catalogue entry by name.
std::string source_of(std::string_view name) {
  for (const AbapObject& e : abap_catalog()) {
    if (e.name == name) return std::string(e.source);
  }
  ADD_FAILURE() << name << " is not in the catalogue";
  return {};
}

// The first number the pattern's group captures in the text, else -1.
long number_in(const std::string& text, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern, std::regex::icase))) return -1;
  return std::stol(m[1].str());
}

// The replication report offers the overlap a delta registration gets when
// its caller sets none: the field's default is the delta engine's. The
// selection screen does not run under Node, so its default is read here.
TEST(AbapCatalogTest, TheReportsOverlapFieldDefaultsToTheEnginesOverlap) {
  const long engine = number_in(source_of("ZCL_QUIB_REV_DELTA"),
                                R"(CONSTANTS\s+c_safety_secs\s+TYPE\s+i\s+VALUE\s+(\d+)\s*\.)");
  const long field = number_in(source_of("Z_QUIB_REV_REPLICATE"),
                               R"(PARAMETERS\s+p_dsafe\s+TYPE\s+i\s+DEFAULT\s+(\d+)\b)");
  EXPECT_EQ(engine, 120);
  EXPECT_EQ(field, engine);
}

}  // namespace
}  // namespace quib_rev
