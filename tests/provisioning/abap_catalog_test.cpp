// The catalogue of embedded ABAP objects.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "provisioning/abap_catalog.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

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
      EXPECT_EQ(std::string(e.source), testing::read_file(file)) << e.name;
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

}  // namespace
}  // namespace quib_rev
