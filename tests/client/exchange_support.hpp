#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/process.hpp"

// Helpers for the end-to-end tests of the send and get modes, which run the real binary.
namespace glimra::client {

// Returns `transcript` with every progress bar drawing rewritten: a full bar as "[100.00]", and
// each run of bars short of the total as one "[...]", dropped when a full bar follows it. A bar
// drawn in a malformed way stays as it is, so the comparison with the expected transcript fails.
inline std::string CollapseBars(std::string_view transcript) {
  constexpr std::string_view kStart = "\r\x1b[36mProgress: [";
  constexpr std::string_view kEnd = "%\x1b[0m";
  std::string collapsed;
  while (!transcript.empty()) {
    if (!transcript.starts_with(kStart)) {
      collapsed.push_back(transcript.front());
      transcript.remove_prefix(1);
      continue;
    }
    std::size_t end = transcript.find(kEnd);
    std::string_view cells = transcript.substr(kStart.size(), 20);
    std::string_view percent = transcript.substr(kStart.size() + 22);
    percent = percent.substr(0, end == std::string_view::npos ? 0 : end - kStart.size() - 22);
    if (end == std::string_view::npos || cells.find_first_not_of("=-") != std::string_view::npos ||
        transcript.substr(kStart.size() + 20, 2) != "] ") {
      collapsed.push_back(transcript.front());
      transcript.remove_prefix(1);
      continue;
    }
    // A count just short of the total also shows "100.00", but without the line break that only
    // the exact total draws.
    bool full = percent == "100.00" && transcript.substr(end + kEnd.size()).starts_with("\n");
    if (full) {
      if (collapsed.ends_with("[...]")) collapsed.resize(collapsed.size() - 5);
      collapsed += "[100.00]";
    } else if (!collapsed.ends_with("[...]")) {
      collapsed += "[...]";
    }
    transcript.remove_prefix(end + kEnd.size());
  }
  return collapsed;
}

// The item id and key text a successful send printed.
struct SentDrop {
  std::string Id;
  std::string Key;
  std::string Expires = {};  // What follows "Expires: ", or empty when the line is missing.
};

// Finds the "ID:  " and "KEY: " lines of a send transcript.
inline std::optional<SentDrop> ParseSentDrop(const std::string& transcript) {
  auto lineAfter = [&transcript](std::string_view label) -> std::optional<std::string> {
    // Appended rather than `"\n" + std::string(...)`, on which g++ 12 at -O3 warns wrongly
    // (-Wrestrict).
    std::size_t start = transcript.find(std::string("\n").append(label));
    if (start == std::string::npos) return std::nullopt;
    start += 1 + label.size();
    std::size_t end = transcript.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    return transcript.substr(start, end - start);
  };
  std::optional<std::string> id = lineAfter("ID:  ");
  std::optional<std::string> key = lineAfter("KEY: ");
  if (!id || !key) return std::nullopt;
  return SentDrop{*id, *key, lineAfter("Expires: ").value_or("")};
}

// The transcript of a send that made a drop of `name`, bars collapsed.
inline std::string SendTranscript(const std::string& name, const SentDrop& drop) {
  return "Reading " + name + "...\nEncrypting... Done.\nUploading to Dead Drop...\n" +
         "[100.00]\n\n[SECURE DROP CREATED]\nID:  " + drop.Id + "\nKEY: " + drop.Key + "\n" +
         (drop.Expires.empty() ? std::string() : "Expires: " + drop.Expires + "\n") +
         "\nTo retrieve:\nglimra get -id " + drop.Id + " -key " + drop.Key + "\n";
}

// How long one client run may take before the test kills it: a daemon that never finishes its
// reply fails the test in seconds instead of hanging it.
inline constexpr std::chrono::seconds kClientTimeout{20};

inline ProcessOutput RunSend(const std::string& host, const std::string& path,
                             const std::string& working_directory) {
  return RunProcess({GlimraBinary(), "send", "-file", path, "-host", host}, working_directory,
                    kClientTimeout);
}

inline ProcessOutput RunGet(const std::string& host, const std::string& id, const std::string& key,
                            const std::string& working_directory) {
  return RunProcess({GlimraBinary(), "get", "-id", id, "-key", key, "-host", host},
                    working_directory, kClientTimeout);
}

// Runs `arguments` (glimra's own, after the program name) through the shell with `shell_prefix`
// before the program, e.g. "ulimit -f 16;" or "printf 'KEY\\n' |".
inline ProcessOutput RunGlimraInShell(const std::string& shell_prefix,
                                      const std::vector<std::string>& arguments,
                                      const std::string& working_directory) {
  std::vector<std::string> command = {"/bin/sh", "-c", shell_prefix + " exec \"$0\" \"$@\"",
                                      GlimraBinary()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProcess(command, working_directory, kClientTimeout);
}

}  // namespace glimra::client
