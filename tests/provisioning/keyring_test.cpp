// The credential store against a real Secret Service (run by
// with_keyring.sh on a private session bus with an unlocked keyring).
#include <gtest/gtest.h>

#include "provisioning/credential_store.h"
#include "provisioning/settings.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

using testing::CaptureStdout;
using testing::FeedStdin;
using testing::ScopedEnv;
using testing::TempDir;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only on the private session of with_keyring.sh, never on the user's
    // own keyring.
    const char* session = std::getenv("QUIB_PRIVATE_KEYRING_SESSION");
    if (session == nullptr || std::string(session) != "1") {
      GTEST_SKIP() << "runs only through with_keyring.sh";
    }
    forget_stored_password();
  }
  void TearDown() override { forget_stored_password(); }
};

TEST_F(KeyringTest, StoresLoadsAndForgetsThePassword) {
  EXPECT_FALSE(load_stored_password().has_value());
  ASSERT_TRUE(store_password("p\xc3\xa4ss 'w\"ord"));
  EXPECT_EQ(load_stored_password(), "p\xc3\xa4ss 'w\"ord");
  ASSERT_TRUE(store_password("second"));  // replaces, never adds a second item
  EXPECT_EQ(load_stored_password(), "second");
  EXPECT_TRUE(forget_stored_password());
  EXPECT_FALSE(load_stored_password().has_value());
}

TEST_F(KeyringTest, SavePasswordGoesToTheStoreAndIsResolvedFromIt) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  ScopedEnv env_password("SAP_PASSWORD", std::nullopt);
  SetupOptions o;
  o.sap_host = "h";
  o.sap_client = "001";
  o.sap_user = "u";
  o.password = "kept-in-the-keyring";
  o.save_password = true;
  {
    FeedStdin input("y\n");
    CaptureStdout capture;
    offer_save_settings(o);
  }
  const std::string file = testing::read_file(dir.path() / "quib-rev" / "config");
  EXPECT_NE(file.find("user = u\n"), std::string::npos);
  EXPECT_EQ(file.find("kept-in-the-keyring"), std::string::npos);
  EXPECT_EQ(load_stored_password(), "kept-in-the-keyring");

  // The same settings again: a stored password counts as unchanged.
  {
    FeedStdin input("y\n");
    CaptureStdout capture;
    offer_save_settings(o);
    EXPECT_EQ(capture.text(), "");
  }

  SetupOptions fresh;
  resolve_settings(fresh, false);
  EXPECT_EQ(fresh.password, "kept-in-the-keyring");
  EXPECT_EQ(fresh.sap_user, "u");

  // Saving without --save-password removes the stored credential.
  o.save_password = false;
  {
    FeedStdin input("y\n");
    CaptureStdout capture;
    offer_save_settings(o);
  }
  EXPECT_FALSE(load_stored_password().has_value());
}

}  // namespace
}  // namespace quib_rev
