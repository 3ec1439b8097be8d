/*
 * Checks a metrics page against the Prometheus text format and collects its sample values. One
 * pass over the lines keeps the declared types, the families that have ended and the sample keys
 * seen, and hands each sample line to a parser that moves one cursor from name to labels to value.
 * The first broken rule ends that pass. Histograms are checked only afterwards, because their
 * buckets, sum and count have to be compared across several lines. A type has to be known before
 * its samples are read, since grouping into families looks it up on the way.
 */
#include "test_support/exposition.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace glimra {
namespace {

// Metric names may contain colons and label names may not, so the caller says which kind it is
// checking.
bool isNameStart(char c, bool colon_allowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (colon_allowed && c == ':');
}

bool isName(std::string_view name, bool colon_allowed) {
  // The empty check has to come first, as name[0] needs a character. The first one may not be a
  // digit, while the loop below lets digits in: "a1" passes and "1a" does not.
  if (name.empty() || !isNameStart(name[0], colon_allowed)) return false;
  for (char c : name) {
    if (!isNameStart(c, colon_allowed) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::optional<double> parseNumber(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view into the page does not give.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12ab" leaves `end` short of the text's
  // end. It also reads hexadecimal such as "0x1p3", which is refused by its letters.
  if (end != copy.c_str() + copy.size() || copy.find_first_of("xXpP") != std::string::npos) {
    return std::nullopt;
  }
  return value;
}

struct Sample {
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string Key;  // Name and label block as written.
  double Value = 0;
};

// Reads one sample line; an empty string on success, else what is wrong.
std::string parseSample(std::string_view line, Sample& sample) {
  std::size_t at = 0;
  while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
  sample.Name = std::string(line.substr(0, at));
  if (!isName(sample.Name, true)) return "bad metric name";
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      std::size_t equals = line.find('=', at);
      if (equals == std::string_view::npos) return "label without value";
      std::string name(line.substr(at, equals - at));
      if (!isName(name, false)) return "bad label name";
      at = equals + 1;
      if (at >= line.size() || line[at] != '"') return "label value not quoted";
      ++at;
      std::string value;
      while (at < line.size() && line[at] != '"') {
        // An escape is two characters long and is stepped over whole, so an escaped quote does not
        // end the value.
        if (line[at] == '\\') {
          if (at + 1 >= line.size()) return "escape at the end";
          char escaped = line[at + 1];
          if (escaped == 'n') {
            value += '\n';
          } else if (escaped == '\\' || escaped == '"') {
            value += escaped;
          } else {
            return "unknown escape";
          }
          at += 2;
        } else {
          value += line[at++];
        }
      }
      if (at >= line.size()) return "label value not closed";
      ++at;
      if (!sample.Labels.emplace(name, value).second) return "label named twice";
      // The closing brace may follow a comma directly, so {a="1",} is accepted.
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return "label block not closed";
    ++at;
  }
  sample.Key = std::string(line.substr(0, at));
  if (at >= line.size() || line[at] != ' ') return "no value";
  std::string_view rest = line.substr(at + 1);
  // Without a second space find gives npos and the value is the whole rest. For "5 1700" the value
  // is "5", shorter than the rest, so "1700" is then read as the timestamp.
  std::string_view value = rest.substr(0, rest.find(' '));
  std::optional<double> number = parseNumber(value);
  if (!number) return "value is not a number";
  if (value.size() < rest.size()) {
    std::string_view timestamp = rest.substr(value.size() + 1);
    if (timestamp.empty() || timestamp.find_first_not_of("-0123456789") != std::string_view::npos) {
      return "bad timestamp";
    }
  }
  sample.Value = *number;
  return "";
}

// The family a sample belongs to, given the declared types.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // x_count belongs to x only when x is declared a histogram or summary; a counter that happens to
  // be called x_count stays a family of its own.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto type = types.find(base);
      if (type != types.end() && (type->second == "histogram" || type->second == "summary")) {
        return base;
      }
    }
  }
  return name;
}

// The label block of a sample without "le", to group a histogram's series.
std::string seriesOf(const Sample& sample) {
  std::string series;
  // Labels is a sorted map, so the order on the line does not matter: {b="2",le="1",a="1"} gives
  // "a=1;b=2;".
  for (const auto& [name, value] : sample.Labels) {
    if (name != "le") series += name + "=" + value + ";";
  }
  return series;
}

std::string checkHistograms(const std::vector<Sample>& samples,
                            const std::map<std::string, std::string>& types) {
  for (const auto& [family, type] : types) {
    if (type != "histogram") continue;
    struct Series {
      double LastBound = -HUGE_VAL;
      double LastCount = 0;
      std::optional<double> Infinite;
      std::optional<double> Count;
      bool Sum = false;
    };
    std::map<std::string, Series> series;
    for (const Sample& sample : samples) {
      // This makes an entry for samples of other families too. Those entries stay unfilled, which
      // is how the loop further down recognises them.
      Series& one = series[seriesOf(sample)];
      if (sample.Name == family + "_bucket") {
        auto le = sample.Labels.find("le");
        if (le == sample.Labels.end()) return family + ": bucket without le";
        std::optional<double> bound = parseNumber(le->second);
        if (!bound) return family + ": le is not a number";
        if (*bound <= one.LastBound) return family + ": buckets not in rising order";
        if (sample.Value < one.LastCount) return family + ": bucket counts fall";
        one.LastBound = *bound;
        one.LastCount = sample.Value;
        // A bound of -Inf was refused above, as it does not exceed the starting LastBound, so an
        // infinite bound here is +Inf.
        if (std::isinf(*bound)) one.Infinite = sample.Value;
      } else if (sample.Name == family + "_count") {
        one.Count = sample.Value;
      } else if (sample.Name == family + "_sum") {
        one.Sum = true;
      }
    }
    for (const auto& [labels, one] : series) {
      if (!one.Count && !one.Infinite && !one.Sum) continue;  // Another family's series.
      if (!one.Infinite) return family + ": no +Inf bucket";
      if (!one.Count || !one.Sum) return family + ": no _count or _sum";
      // Buckets are cumulative, so the last one counts every observation: with le="1" at 3 and
      // le="+Inf" at 5, _count must be 5.
      if (*one.Count != *one.Infinite) return family + ": +Inf bucket differs from _count";
    }
  }
  return "";
}

}  // namespace

double Exposition::Value(const std::string& sample) const {
  // The lookup compares text, so `sample` must be spelled as on the page, label order included.
  auto found = Samples.find(sample);
  return found == Samples.end() ? -1 : found->second;
}

Exposition ParseExposition(std::string_view text) {
  Exposition result;
  // Returns a copy of the result so far, so the samples read before the problem stay in it.
  auto fail = [&result](std::string problem, std::string_view line) {
    result.Problem = problem + " in: " + std::string(line);
    return result;
  };
  // The loop below relies on this: with a final newline, its search for the end of a line always
  // finds one. An empty page passes and has no samples.
  if (!text.empty() && text.back() != '\n') return fail("no newline at the end", text);

  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::set<std::string> finished;  // Families whose samples have ended.
  std::string current;             // The family of the samples being read.
  std::vector<Sample> samples;
  std::set<std::string> keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) continue;  // A comment.
      // "# HELP " and "# TYPE " are both seven characters long.
      std::string_view rest = line.substr(7);
      std::string name(rest.substr(0, rest.find(' ')));
      if (!isName(name, true)) return fail("bad name in a comment", line);
      if (name.size() >= rest.size()) return fail("comment without text", line);
      std::string_view what = rest.substr(name.size() + 1);
      if (line.starts_with("# HELP ")) {
        if (!helped.insert(name).second) return fail("HELP twice", line);
        continue;
      }
      if (what != "counter" && what != "gauge" && what != "histogram" && what != "summary" &&
          what != "untyped") {
        return fail("unknown type", line);
      }
      if (types.count(name) != 0) return fail("TYPE twice", line);
      // The family being read is not in `finished` until another one starts, so it is tested
      // separately.
      if (finished.count(name) != 0 || current == name) return fail("TYPE after samples", line);
      types[name] = std::string(what);
      continue;
    }
    Sample sample;
    if (std::string problem = parseSample(line, sample); !problem.empty()) {
      return fail(problem, line);
    }
    std::string family = familyOf(sample.Name, types);
    // For samples of a, b, a, the change to b marks a as finished, and the third line then fails.
    if (family != current) {
      if (finished.count(family) != 0) return fail("samples of a family apart", line);
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    if (!keys.insert(sample.Key).second) return fail("sample twice", line);
    auto type = types.find(family);
    if (type != types.end() && type->second == "counter" && sample.Value < 0) {
      return fail("negative counter", line);
    }
    // Has to come before the push_back, which moves the key out of `sample`.
    result.Samples[sample.Key] = sample.Value;
    samples.push_back(std::move(sample));
  }
  // The samples stay in the result when this fails; the problem then names the family instead of
  // quoting a line.
  if (std::string problem = checkHistograms(samples, types); !problem.empty()) {
    result.Problem = problem;
  }
  return result;
}

}  // namespace glimra
