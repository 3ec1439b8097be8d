#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::store {

// How the proof of a take or a delete compares with the verifier of an item.
enum class ProofMatch {
  kWhole,      // Equal.
  kFirstHalf,  // Of the same length, with equal first halves and second halves that differ.
  kNone,       // The first halves differ, or the lengths do.
};

// Compares `proof` with `verifier` in a time that depends on their lengths only, never on where
// they first differ: every byte of both halves is looked at whatever the first half holds.
inline ProofMatch MatchProof(std::string_view proof, std::string_view verifier) {
  if (proof.size() != verifier.size()) return ProofMatch::kNone;
  const std::size_t half = verifier.size() / 2;
  volatile unsigned char first = 0;
  volatile unsigned char second = 0;
  for (std::size_t i = 0; i < verifier.size(); ++i) {
    const auto difference = static_cast<unsigned char>(static_cast<unsigned char>(proof[i]) ^
                                                       static_cast<unsigned char>(verifier[i]));
    if (i < half) {
      first = static_cast<unsigned char>(first | difference);
    } else {
      second = static_cast<unsigned char>(second | difference);
    }
  }
  if (first != 0) return ProofMatch::kNone;
  return second == 0 ? ProofMatch::kWhole : ProofMatch::kFirstHalf;
}

// The refusal of a take or a delete whose proof compared as `match` (not kWhole): kForbidden, or
// kForbiddenHalfMatch when the first halves matched; `message` is its text.
inline Error ProofRefused(ProofMatch match, std::string message) {
  return match == ProofMatch::kFirstHalf ? Error::ForbiddenHalfMatch(std::move(message))
                                         : Error::Forbidden(std::move(message));
}

}  // namespace glimra::store
