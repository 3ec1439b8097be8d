// The command line of each mode: any words at all give one of the three outcomes, with the texts
// that outcome promises.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/modes.hpp"
#include "cli/options.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kModeNames[] = {"server", "send", "get"};
  const glimra::cli::Mode* mode = glimra::cli::FindMode(kModeNames[data[0] % 3]);
  FUZZ_CHECK(mode != nullptr);

  // The words are the rest of the input, split at zero bytes.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  glimra::cli::ParseOutcome outcome = glimra::cli::ParseOptions(mode->Options, words);
  switch (outcome.Status) {
    case glimra::cli::ParseStatus::kParsed:
      FUZZ_CHECK(outcome.Complaint.empty() && outcome.Usage.empty());
      break;
    case glimra::cli::ParseStatus::kHelpRequested:
      FUZZ_CHECK(outcome.Complaint.empty() && !outcome.Usage.empty());
      break;
    case glimra::cli::ParseStatus::kRejected:
      FUZZ_CHECK(!outcome.Complaint.empty() && outcome.Complaint.back() == '\n');
      FUZZ_CHECK(!outcome.Usage.empty());
      break;
  }
  return 0;
}
