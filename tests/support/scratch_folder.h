#pragma once
// A fresh folder for one test under $TMPDIR (else /tmp), removed with everything in it when the
// test is done; optionally the working directory while it lives.

#include <filesystem>
#include <string>

namespace depot::testing {

class ScratchFolder {
 public:
  // The folder is named depot-<tag>-XXXXXX; a folder that cannot be made throws.
  explicit ScratchFolder(const std::string& tag = "test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Makes the folder the working directory until this object goes (the old one comes back).
  void EnterAsWorkingDirectory();

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_working_directory_;
};

}  // namespace depot::testing
