#pragma once

#include <map>
#include <string>
#include <string_view>

namespace glimra {

// A metrics page read under the rules of the Prometheus text format (version 0.0.4).
struct Exposition {
  // Every sample by its name and label block as written, e.g. `x_total{outcome="stored"}`.
  std::map<std::string, double> Samples;
  // The first rule the text breaks, with its line; empty when it keeps them all.
  std::string Problem;

  // The value of `sample`, or -1 when there is none.
  double Value(const std::string& sample) const;
};

// Reads `text` and checks it: lines end with a newline; comments are "# HELP name text" or
// "# TYPE name type" with a known type, each at most once per family and TYPE before its samples;
// names and label names are well formed, label values quoted with only \\, \" and \n escapes, no
// label named twice; values are numbers (or +Inf, -Inf, NaN); the samples of a family stand
// together and no sample appears twice; counters are not negative; a histogram's buckets per label
// set rise in "le", never fall in count, end with "+Inf", and that bucket equals its _count.
Exposition ParseExposition(std::string_view text);

}  // namespace glimra
