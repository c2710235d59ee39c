// Shared helpers of the engine tests: scratch folders and error capture.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/formats.h"

namespace quib_rev::test {

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quib_engine_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A binary sXML document of 'rows' under 'columns' (an empty optional is a
// NULL cell).
inline std::string write_doc(std::vector<std::string> columns,
                             const std::vector<std::vector<std::optional<std::string>>>& rows) {
  const std::size_t n = columns.size();
  BxmlWriter w(std::move(columns));
  for (const auto& row : rows) {
    w.begin_row();
    for (std::size_t i = 0; i < n; ++i) {
      if (row[i]) {
        w.add_cell(i, row[i]->data(), row[i]->size());
      } else {
        w.add_cell(i, nullptr, 0);
      }
    }
    w.end_row();
  }
  return w.finish();
}

// The text of the std::exception thrown by 'fn', or "(no error)".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Keeps QUIB_REV_DUCKDB_INIT unset (or set) for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quib_rev::test
