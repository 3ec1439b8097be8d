/*
 * Brings address text to one 16-byte form and limits how many connections a source may hold at a
 * time. A forwarded header value is cut down to its last entry, then read like any other address.
 * `Take` maps the peer to its source, counts it under the mutex and gives back a Hold; destroying
 * or overwriting that Hold counts it down again. A Hold keeps a plain pointer to its AddressShare,
 * so the share must outlive it.
 */
#include "server/address_share.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace glimra::server {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMappedV4(const PeerAddress& address) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
}

// The source a peer's connections count against: an IPv4 address whole, an IPv6 one's /64.
PeerAddress sourceOf(const PeerAddress& peer) {
  // Tested first because every mapped address starts with eight zero bytes: cut to its /64, all of
  // IPv4 would fall on one source.
  if (isMappedV4(peer)) return peer;
  PeerAddress source{};
  // Keeps the first eight bytes: 2001:db8:0:1::5 and 2001:db8:0:1::9 both count as 2001:db8:0:1::.
  std::copy_n(peer.begin(), 8, source.begin());
  return source;
}

}  // namespace

std::optional<PeerAddress> ParsePeerAddress(std::string_view text) {
  // inet_pton wants a terminated string; an address is never longer than this.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string terminated(text);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) return PeerAddressOfV4(v4);
  PeerAddress v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<PeerAddress> ForwardedPeerAddress(std::string_view value) {
  std::size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    value = value.substr(1, value.size() - 2);
  }
  return ParsePeerAddress(value);
}

PeerAddress PeerAddressOfV4(const std::array<std::uint8_t, 4>& bytes) {
  PeerAddress address{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
  std::copy(bytes.begin(), bytes.end(), address.begin() + 12);
  return address;
}

AddressShare::AddressShare(std::size_t per_source, std::vector<PeerAddress> trusted)
    : per_source_(per_source), trusted_(std::move(trusted)) {}

std::size_t AddressShare::SourceHash::operator()(const PeerAddress& source) const {
  // FNV-1a over the bytes: the map is keyed by addresses peers choose, but a peer that crowds one
  // bucket only slows the accepts of its own source's share check.
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::uint8_t byte : source) hash = (hash ^ byte) * 1099511628211ULL;
  return static_cast<std::size_t>(hash);
}

bool AddressShare::Trusts(const PeerAddress& peer) const {
  return std::find(trusted_.begin(), trusted_.end(), peer) != trusted_.end();
}

std::optional<AddressShare::Hold> AddressShare::Take(const PeerAddress& peer) {
  if (per_source_ == 0 || Trusts(peer)) return Hold();
  PeerAddress source = sourceOf(peer);
  std::lock_guard lock(mutex_);
  // A new source starts at 0 here. The share is at least 1 by now, so a new entry is raised below
  // and no zero count stays behind.
  std::size_t& count = counts_[source];
  if (count >= per_source_) return std::nullopt;
  ++count;
  return Hold(this, source);
}

void AddressShare::release(const PeerAddress& source) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(source);
  if (found == counts_.end()) return;
  // The last connection takes the entry with it, so the map does not grow with sources that have
  // left.
  if (--found->second == 0) counts_.erase(found);
}

AddressShare::Hold::Hold(Hold&& other) noexcept
    : share_(std::exchange(other.share_, nullptr)), source_(other.source_) {}

AddressShare::Hold& AddressShare::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    share_ = std::exchange(other.share_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

void AddressShare::Hold::release() {
  // Cleared before the call, so a second release, or one on a moved-from Hold, does nothing.
  if (share_ != nullptr) std::exchange(share_, nullptr)->release(source_);
}

}  // namespace glimra::server
