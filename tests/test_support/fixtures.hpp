#pragma once

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/random_bytes.hpp"

namespace glimra {

// An envelope written by the earlier whole-buffer sealing code, kept in
// tests/fixtures/envelopes/<Name>.envelope, with the key text it was sealed under and a way to
// make its plaintext again.
struct EnvelopeFixture {
  const char* Name;
  const char* KeyText;
  // The plaintext: `PlaintextSize` bytes drawn from a generator seeded with `Seed` when `Seed` is
  // not 0, else `Text`.
  unsigned Seed;
  std::size_t PlaintextSize;
  const char* Text;
  // For payload records: the file name and size of the data, drawn from `Seed` as above.
  const char* Filename = nullptr;
};

inline const std::vector<EnvelopeFixture>& EnvelopeFixtures() {
  static const std::vector<EnvelopeFixture> fixtures = {
      {"empty", "X8vzLrvHmZgncicZDnXdVZkktaYFDvi41fA2AC7-Lp4=", 0, 0, ""},
      {"one_byte", "TZyGAW4FSoacZiMLSvldO3QXyZ4zYYP7l3cL3JuuK3M=", 0, 1, "x"},
      {"piece_multiple", "EAPy8feQzmJNBBk7rz1wrh-cftUILOhkQi6pwU9shTU=", 901, 49152, ""},
      {"payload_record", "i5EvCPjXxnPwZeXtmbrrUxaSMoUL9lPYY79FitSWW_c=", 902, 70000, "",
       "old sender.bin"},
      {"legacy_text_aes128", "R5uKRiRLzSoTBPxsxWUySw==", 0, 27, "hello from an older sender\n"},
  };
  return fixtures;
}

// The bytes the fixture sealed: the plaintext, or for a payload record the file's data.
inline std::string FixtureBytes(const EnvelopeFixture& fixture) {
  if (fixture.Seed == 0) return fixture.Text;
  std::mt19937 generator(fixture.Seed);
  return RandomBytes(fixture.PlaintextSize, generator);
}

inline std::string FixtureEnvelope(const EnvelopeFixture& fixture) {
  std::ifstream file(std::string(GLIMRA_FIXTURE_DIR) + "/envelopes/" + fixture.Name + ".envelope",
                     std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace glimra
