#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "state/net.hpp"

namespace tolv::state {

// The installed bypass ranges: a binary trie over the 32 address bits, most
// significant first. Built once by one writer, then shared immutable through
// the state store's `bypass_ranges` cell.
class BypassTrie {
 public:
  // Adds the prefix of `length` bits (0..32) of `addr`; host bits are ignored.
  // Returns false when the length is out of range.
  bool insert(Ipv4Bits addr, unsigned length);

  // Whether any inserted prefix contains the address: at most 32 steps, no
  // allocation.
  bool contains(Ipv4Bits addr) const;

  std::uint64_t prefix_count() const { return prefix_count_; }

 private:
  struct Node {
    std::array<std::unique_ptr<Node>, 2> children;
    bool terminal = false;
  };
  Node root_;
  std::uint64_t prefix_count_ = 0;
};

}  // namespace tolv::state
