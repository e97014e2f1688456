/*
 * Both methods walk one address bit per level, most significant first; insert marks the node where
 * a prefix ends, and contains stops at the first marked node on the address's path.
 */
#include "state/bypass_trie.hpp"

namespace tolv::state {

bool BypassTrie::insert(Ipv4Bits addr, unsigned length) {
  if (length > 32) return false;
  Node* node = &root_;
  for (unsigned i = 0; i < length; ++i) {
    auto& child = node->children[(addr >> (31 - i)) & 1u];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // A duplicate prefix reaches an already marked node, so the count rises once.
  if (!node->terminal) {
    node->terminal = true;
    ++prefix_count_;
  }
  return true;
}

bool BypassTrie::contains(Ipv4Bits addr) const {
  const Node* node = &root_;
  // A zero-length prefix marks the root, so every address matches.
  if (node->terminal) return true;
  for (int bit = 31; bit >= 0; --bit) {
    node = node->children[(addr >> bit) & 1u].get();
    if (!node) return false;
    if (node->terminal) return true;
  }
  return false;
}

}  // namespace tolv::state
