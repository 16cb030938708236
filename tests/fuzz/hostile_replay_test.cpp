// Every input of the corpus (the seeds and the inputs that once found a
// fault) run through the fuzzer's harness in the ordinary build: each must
// leave the system clean, and each seed must still be what its generator
// writes and still reach the ports it was made for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/hostile_run.h"
#include "tests/fuzz/hostile_seeds.h"

namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(HOSTILE_CORPUS_DIR)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(std::string(HOSTILE_CORPUS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostileCorpusTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hostile::Boot(), ""); }
  static void TearDownTestSuite() { hostile::Shutdown(); }
};

// The input runs clean: nothing left open or pending, no refusal, no
// misuse, the calls after an unplug fail as on a removed device.
TEST_P(HostileCorpusTest, RunsClean) {
  const std::vector<uint8_t> bytes = ReadFile(GetParam());
  ASSERT_FALSE(bytes.empty());
  const hostile::RunResult result = hostile::Run(bytes.data(), bytes.size());
  EXPECT_TRUE(result.problems.empty()) << hostile::Describe(result);

  for (const hostile::Seed& seed : hostile::Seeds()) {
    if (seed.name != GetParam()) continue;
    EXPECT_EQ(bytes, seed.bytes) << "the corpus file is not what hostile_device_seeds writes";
    EXPECT_EQ(result.plugged, seed.plugs);
    EXPECT_EQ(result.ports, seed.ports) << hostile::Describe(result);
    EXPECT_EQ(result.opened, seed.ports) << "every port opens";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileCorpusTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Every seed is in the corpus.
TEST(HostileSeedsTest, AllInTheCorpus) {
  const std::vector<std::string> files = CorpusFiles();
  for (const hostile::Seed& seed : hostile::Seeds()) {
    EXPECT_NE(std::find(files.begin(), files.end(), seed.name), files.end())
        << seed.name << " is missing: run hostile_device_seeds tests/fuzz/corpus";
  }
}

}  // namespace
