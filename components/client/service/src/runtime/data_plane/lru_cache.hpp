#pragma once

// A least-recently-used map of fixed capacity whose storage is allocated once:
// the nodes live in one array and the index is an open-addressing table sized
// at construction, so a hit, a miss that evicts and an erase allocate nothing
// of their own (a value may still allocate what it holds).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tolv::runtime {

template <class Key, class Value, class Hash>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity, Hash hash = Hash{}) : hash_(std::move(hash)), capacity_(capacity) {
    nodes_.reserve(capacity);
    free_.reserve(capacity);
    std::size_t slots = 8;
    while (slots < capacity * 2) slots *= 2;
    slots_.assign(slots, kNone);
    mask_ = slots - 1;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The value without changing its place in the order.
  const Value* peek(const Key& key) const {
    const std::size_t slot = find_slot(key);
    return slot == kNoSlot ? nullptr : &nodes_[slots_[slot]].value;
  }

  // The value, now the most recently used; null when absent.
  Value* find(const Key& key) {
    const std::size_t slot = find_slot(key);
    if (slot == kNoSlot) return nullptr;
    const std::uint32_t n = slots_[slot];
    move_to_front(n);
    return &nodes_[n].value;
  }

  // The value of `key`, made by `make()` when absent; at capacity the least
  // recently used entry gives up its node. Either way it ends up in front.
  template <class Make>
  Value& get_or_insert(const Key& key, Make&& make) {
    if (Value* hit = find(key)) return *hit;
    std::uint32_t n;
    if (size_ == capacity_) {
      n = tail_;
      unlink(n);
      index_erase(find_slot(nodes_[n].key));
      --size_;
      nodes_[n].key = key;
      nodes_[n].value = make();
    } else if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
      nodes_[n].key = key;
      nodes_[n].value = make();
    } else {
      n = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{key, make(), kNone, kNone});
    }
    index_insert(n);
    push_front(n);
    ++size_;
    return nodes_[n].value;
  }

  bool erase(const Key& key) {
    const std::size_t slot = find_slot(key);
    if (slot == kNoSlot) return false;
    const std::uint32_t n = slots_[slot];
    index_erase(slot);
    unlink(n);
    nodes_[n].value = Value{};  // frees what it held
    free_.push_back(n);
    --size_;
    return true;
  }

  // Keys from the most to the least recently used.
  template <class F>
  void for_each_key(F&& f) const {
    for (std::uint32_t n = head_; n != kNone; n = nodes_[n].next) f(nodes_[n].key);
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

  struct Node {
    Key key;
    Value value;
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };

  std::size_t home(const Key& key) const { return hash_(key) & mask_; }

  std::size_t find_slot(const Key& key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const std::uint32_t n = slots_[i];
      if (n == kNone) return kNoSlot;
      if (nodes_[n].key == key) return i;
    }
  }

  void index_insert(std::uint32_t n) {
    std::size_t i = home(nodes_[n].key);
    while (slots_[i] != kNone) i = (i + 1) & mask_;
    slots_[i] = n;
  }

  // Linear probing without tombstones: later members of the probe run move
  // back into the hole when their home allows it.
  void index_erase(std::size_t hole) {
    for (std::size_t j = (hole + 1) & mask_; slots_[j] != kNone; j = (j + 1) & mask_) {
      const std::size_t k = home(nodes_[slots_[j]].key);
      const bool between = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = kNone;
  }

  void unlink(std::uint32_t n) {
    Node& node = nodes_[n];
    if (node.prev != kNone) nodes_[node.prev].next = node.next; else head_ = node.next;
    if (node.next != kNone) nodes_[node.next].prev = node.prev; else tail_ = node.prev;
    node.prev = node.next = kNone;
  }

  void push_front(std::uint32_t n) {
    nodes_[n].prev = kNone;
    nodes_[n].next = head_;
    if (head_ != kNone) nodes_[head_].prev = n;
    head_ = n;
    if (tail_ == kNone) tail_ = n;
  }

  void move_to_front(std::uint32_t n) {
    if (head_ == n) return;
    unlink(n);
    push_front(n);
  }

  Hash hash_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> slots_;
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
};

}  // namespace tolv::runtime
