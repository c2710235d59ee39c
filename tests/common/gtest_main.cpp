// The main function of every test program: runs the selected tests and ends
// with ctest's skip code, 77, when none failed and at least one was skipped
// (a test that could not run here, such as one that needs root), so that
// ctest reports the program as skipped instead of passed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0) {
    std::printf("%d of %d tests skipped: exit code 77 (skipped)\n", unit.skipped_test_count(),
                unit.test_to_run_count());
    return 77;
  }
  return result;
}
