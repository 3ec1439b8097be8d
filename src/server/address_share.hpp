#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace glimra::server {

// A peer's address in the IPv6 form: an IPv4 address as its IPv4-mapped IPv6 address.
using PeerAddress = std::array<std::uint8_t, 16>;

// Reads "192.0.2.7", "2001:db8::1" or "::ffff:192.0.2.7"; nothing when the text is no address.
std::optional<PeerAddress> ParsePeerAddress(std::string_view text);

// The address a proxy forwards in a header such as X-Forwarded-For or X-Real-IP: the last entry
// of a comma-separated list (the one the proxy itself added), without the spaces around it, in
// brackets or not, with no port. Nothing when that entry is no address.
std::optional<PeerAddress> ForwardedPeerAddress(std::string_view value);

// The address of an IPv4 peer, from its four bytes in network order.
PeerAddress PeerAddressOfV4(const std::array<std::uint8_t, 4>& bytes);

// The connections each source may hold at once. A source is an IPv4 address, or the /64 of an
// IPv6 one (one host usually has a whole /64 to pick addresses from). Addresses named as trusted
// (a load balancer in front) have no share. Safe to use from any thread.
class AddressShare {
 public:
  // `per_source` 0 means no source has a share.
  AddressShare(std::size_t per_source, std::vector<PeerAddress> trusted);
  AddressShare(const AddressShare&) = delete;
  AddressShare& operator=(const AddressShare&) = delete;

  // One connection of a source, held until it is destroyed. Empty when the source had no room.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    friend class AddressShare;
    Hold(AddressShare* share, const PeerAddress& source) : share_(share), source_(source) {}
    void release();

    AddressShare* share_ = nullptr;  // Null for a connection that counts against no share.
    PeerAddress source_{};
  };

  // Counts a connection from `peer` against its source's share; nothing when the source holds
  // its whole share already.
  std::optional<Hold> Take(const PeerAddress& peer);

  // Whether `peer` is one of the trusted addresses.
  bool Trusts(const PeerAddress& peer) const;

  std::size_t PerSource() const { return per_source_; }

 private:
  struct SourceHash {
    std::size_t operator()(const PeerAddress& source) const;
  };

  void release(const PeerAddress& source);

  const std::size_t per_source_;
  const std::vector<PeerAddress> trusted_;
  std::mutex mutex_;
  std::unordered_map<PeerAddress, std::size_t, SourceHash> counts_;
};

}  // namespace glimra::server
