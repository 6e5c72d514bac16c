// Runs a fuzz target's entry point over kept inputs, without libFuzzer: every file of each folder
// named on the command line (sorted, so a failure repeats in the same order). A folder after
// "--optional" may be missing; any other folder must exist and hold at least one input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  bool optional = false;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--optional") {
      optional = true;
      continue;
    }
    const fs::path folder = argv[i];
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      if (optional) continue;
      std::fprintf(stderr, "no input folder %s\n", folder.c_str());
      return 1;
    }
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty() && !optional) {
      std::fprintf(stderr, "no inputs in %s\n", folder.c_str());
      return 1;
    }
    for (const fs::path& input : inputs) {
      const std::string bytes = ReadFile(input);
      // Printed first, so an abort names the input that caused it.
      std::fprintf(stderr, "%s\n", input.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
