#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace glimra::cli {
namespace {

// Returns `text` in double quotes, with quotes, backslashes and control bytes written as backslash
// escapes so that an odd default stays readable on one line. Bytes from 0x80 up pass unchanged.
std::string quoteText(std::string_view text) {
  // Each byte of kEscaped is written as a backslash and the letter at the same place in kLetters.
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "\"\\abfnrtv";
  std::string quoted = "\"";
  for (char character : text) {
    unsigned char byte = static_cast<unsigned char>(character);
    if (std::size_t escape = kEscaped.find(character); escape != std::string_view::npos) {
      quoted += '\\';
      quoted += kLetters[escape];
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      quoted += hex;
    } else {
      quoted += character;
    }
  }
  quoted += '"';
  return quoted;
}

const OptionDefinition* find(const OptionSet& set, std::string_view name) {
  auto found = std::find_if(set.Options.begin(), set.Options.end(),
                            [name](const OptionDefinition& option) { return option.Name == name; });
  return found == set.Options.end() ? nullptr : &*found;
}

// The stored value of a flag given as "-name=text", or an empty view when `text` is no boolean.
std::string_view flagValue(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return "true";
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return "false";
  return {};
}

ParseOutcome reject(const OptionSet& set, OptionValues values, std::string complaint) {
  return {ParseStatus::kRejected, std::move(values), std::move(complaint) + "\n", UsageText(set)};
}

// The complaint about two options given together although one excludes the other, or an empty
// text when there are none.
std::string conflict(const OptionSet& set, const OptionValues& values) {
  for (const OptionDefinition& option : set.Options) {
    if (option.Excludes.empty() || !values.WasGiven(option.Name)) continue;
    std::string_view excluded = option.Excludes;
    while (!excluded.empty()) {
      std::size_t space = excluded.find(' ');
      std::string_view other = excluded.substr(0, space);
      excluded.remove_prefix(space == std::string_view::npos ? excluded.size() : space + 1);
      if (!other.empty() && values.WasGiven(other)) {
        std::string complaint = "flags -";
        complaint.append(option.Name).append(" and -").append(other);
        return complaint.append(" cannot be used together");
      }
    }
  }
  return {};
}

}  // namespace

OptionValues::OptionValues(const OptionSet& set) : set_(set), given_(set.Options.size(), false) {
  values_.reserve(set.Options.size());
  for (const OptionDefinition& option : set.Options) values_.emplace_back(option.Default);
}

bool OptionValues::WasGiven(std::string_view name) const {
  for (std::size_t index = 0; index < set_.Options.size(); ++index) {
    if (set_.Options[index].Name == name) return given_[index];
  }
  return false;
}

const std::string& OptionValues::Get(std::string_view name) const {
  static const std::string kUndefined;
  for (std::size_t index = 0; index < set_.Options.size(); ++index) {
    if (set_.Options[index].Name == name) return values_[index];
  }
  return kUndefined;
}

bool OptionValues::Set(std::string_view name, std::string_view value) {
  for (std::size_t index = 0; index < set_.Options.size(); ++index) {
    if (set_.Options[index].Name == name) {
      values_[index] = value;
      given_[index] = true;
      return true;
    }
  }
  return false;
}

ParseOutcome ParseOptions(const OptionSet& set, std::span<const std::string_view> arguments) {
  OptionValues values(set);
  std::size_t next = 0;
  while (next < arguments.size()) {
    std::string_view argument = arguments[next];
    // A lone "-", an empty word and any word not starting with a dash end the options.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options and is itself consumed.
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject(set, std::move(values), "bad flag syntax: " + std::string(argument));
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    // The "=" is searched from the second character on: a leading one was refused above.
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }

    const OptionDefinition* option = find(set, name);
    if (option == nullptr) {
      // No mode defines -h or -help, so they are always a request for the usage text.
      if (name == "h" || name == "help") {
        return {ParseStatus::kHelpRequested, std::move(values), "", UsageText(set)};
      }
      return reject(set, std::move(values), "flag provided but not defined: -" + std::string(name));
    }

    if (option->Kind == OptionKind::kFlag) {
      std::string_view stored = has_value ? flagValue(value) : "true";
      if (stored.empty()) {
        return reject(set, std::move(values),
                      "invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                          ": parse error");
      }
      values.Set(name, stored);
      continue;
    }
    if (!has_value) {
      if (next == arguments.size()) {
        return reject(set, std::move(values), "flag needs an argument: -" + std::string(name));
      }
      value = arguments[next++];
    }
    values.Set(name, value);
  }
  if (std::string complaint = conflict(set, values); !complaint.empty()) {
    return reject(set, std::move(values), std::move(complaint));
  }
  return {ParseStatus::kParsed, std::move(values), "", ""};
}

std::string UsageText(const OptionSet& set) {
  std::vector<const OptionDefinition*> sorted;
  sorted.reserve(set.Options.size());
  for (const OptionDefinition& option : set.Options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDefinition* left, const OptionDefinition* right) {
              return left->Name < right->Name;
            });

  std::string usage = "Usage of " + std::string(set.Name) + ":\n";
  for (const OptionDefinition* option : sorted) {
    usage += "  -";
    usage += option->Name;
    if (option->Kind == OptionKind::kFlag) {
      usage += "\n    \t";
      usage += option->Description;
      if (option->Default == "true") usage += " (default true)";
    } else {
      usage += " string\n    \t";
      usage += option->Description;
      if (!option->Default.empty()) usage += " (default " + quoteText(option->Default) + ")";
    }
    usage += '\n';
  }
  return usage;
}

}  // namespace glimra::cli
