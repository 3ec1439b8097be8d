// The file-system floor of one small item: the CPU that the steps an item store cannot avoid
// cost on this machine, without any HTTP, measured in the same run as the daemon.
//
//   floor_fs DIR ITERATIONS [BYTES]
//
// In DIR (which must exist and be empty of these names), stores ITERATIONS items of BYTES bytes
// (1024 unless told) the way a store publishes one safely: create a private file, write, close,
// rename it to its id. Then takes them all back: rename the id to a private name, open, read,
// close, unlink. Prints the CPU time (user + system, from getrusage) per item of each phase:
//
//   store_us=N.NNN take_us=N.NNN
#include <fcntl.h>
#include <sys/resource.h>

#include <vector>

#include "load_support.hpp"

namespace glimra::bench {
namespace {

double cpuMicroseconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) Fail("getrusage");
  auto micros = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// A 36-character name per index, shaped like an item id.
std::string itemName(std::size_t index) {
  char name[40];
  std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012zx", index);
  return name;
}

}  // namespace
}  // namespace glimra::bench

int main(int argc, char** argv) {
  using namespace glimra::bench;
  if (argc != 3 && argc != 4) {
    std::fputs("usage: floor_fs DIR ITERATIONS [BYTES]\n", stderr);
    return 2;
  }
  const std::string directory = argv[1];
  std::optional<std::uint64_t> iterations = ParseNumber(argv[2], 10);
  std::optional<std::uint64_t> size = argc == 4 ? ParseNumber(argv[3], 10) : 1024;
  if (!iterations || *iterations == 0 || *iterations > 10'000'000 || !size || *size > 1024 * 1024) {
    std::fputs("floor_fs: ITERATIONS must be 1 to 10000000 and BYTES at most 1048576\n", stderr);
    return 2;
  }
  const auto count = static_cast<std::size_t>(*iterations);
  std::vector<char> body(static_cast<std::size_t>(*size), 'x');
  std::vector<char> back(body.size());
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) paths.push_back(directory + "/" + itemName(i));
  const std::string private_path = directory + "/.floor-private";

  double began = cpuMicroseconds();
  for (const std::string& path : paths) {
    Descriptor file(::open(private_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.Valid()) Fail("open " + private_path);
    if (::write(file.Get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      Fail("write " + private_path);
    }
    file.Reset();
    if (::rename(private_path.c_str(), path.c_str()) != 0) Fail("rename " + path);
  }
  double stored = cpuMicroseconds();
  for (const std::string& path : paths) {
    if (::rename(path.c_str(), private_path.c_str()) != 0) Fail("rename " + path);
    Descriptor file(::open(private_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) Fail("open " + private_path);
    if (::read(file.Get(), back.data(), back.size()) != static_cast<ssize_t>(back.size())) {
      Fail("read " + private_path);
    }
    file.Reset();
    if (::unlink(private_path.c_str()) != 0) Fail("unlink " + private_path);
  }
  double taken = cpuMicroseconds();

  std::printf("store_us=%.3f take_us=%.3f\n", (stored - began) / static_cast<double>(count),
              (taken - stored) / static_cast<double>(count));
  return 0;
}
