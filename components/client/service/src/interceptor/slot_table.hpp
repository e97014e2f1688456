#pragma once
// SlotTable: the fixed-capacity hash table of the capture path. Open addressing with
// linear probing, an occupancy bitmap instead of tombstones, and backward-shift
// deletion so that probe chains stay unbroken. All memory is allocated at
// construction; no operation allocates, grows or rehashes, so the driver's callback
// thread never waits on the allocator here. Not synchronised: guard it with a lock.
//
// Rows are plain data. Invariant: every row is reachable from its home slot, i.e.
// for a row in slot j with home slot h, every slot of the cyclic range h..j is
// occupied.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace tolv::interceptor {

enum class SlotInsertOutcome : std::uint8_t {
  Inserted,  // the key was absent and now has a row
  Replaced,  // the key had a row; key and value were overwritten
  Full,      // the key was absent and no slot was free; nothing changed
};

namespace detail {
[[noreturn]] void slot_table_zero_capacity();
}  // namespace detail

template <class K, class V, class Hash>
class SlotTable {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "SlotTable rows are plain data");

 public:
  // A capacity of 0 is a programming error and ends the process.
  explicit SlotTable(std::size_t capacity)
      : capacity_(capacity != 0 ? capacity : (detail::slot_table_zero_capacity(), 0)),
        words_((capacity + 63) / 64),
        rows_(std::make_unique_for_overwrite<Row[]>(capacity)),
        occupancy_(std::make_unique<std::uint64_t[]>(words_)) {}

  SlotTable(SlotTable&&) noexcept = default;
  SlotTable& operator=(SlotTable&&) noexcept = default;

  std::size_t capacity() const { return capacity_; }

  // Number of rows (set bits).
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t w = 0; w < words_; ++w) n += static_cast<std::size_t>(std::popcount(occupancy_[w]));
    return n;
  }

  // The slot holding the key.
  std::optional<std::size_t> find(const K& key) const {
    std::size_t slot = home(key);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!occupied(slot)) return std::nullopt;
      if (rows_[slot].key == key) return slot;
      slot = next(slot);
    }
    return std::nullopt;
  }

  // The key's value, or null; valid until the table changes.
  const V* lookup(const K& key) const {
    const auto slot = find(key);
    return slot ? &rows_[*slot].value : nullptr;
  }

  SlotInsertOutcome insert(const K& key, const V& value) {
    std::size_t slot = home(key);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!occupied(slot)) {
        rows_[slot].key = key;
        rows_[slot].value = value;
        occupancy_[slot / 64] |= bit(slot);
        return SlotInsertOutcome::Inserted;
      }
      if (rows_[slot].key == key) {
        rows_[slot].key = key;
        rows_[slot].value = value;
        return SlotInsertOutcome::Replaced;
      }
      slot = next(slot);
    }
    return SlotInsertOutcome::Full;
  }

  // Backward-shift deletion: rows after the hole whose home slot does not lie in
  // (hole, j] move back into it, so no probe chain is broken.
  bool remove(const K& key) {
    const auto found = find(key);
    if (!found) return false;
    std::size_t hole = *found;
    std::size_t j = hole;
    for (std::size_t step = 1; step < capacity_; ++step) {
      j = next(j);
      if (!occupied(j)) break;
      const std::size_t r = home(rows_[j].key);
      const bool stays = hole < j ? (hole < r && r <= j) : (r > hole || r <= j);
      if (stays) continue;
      rows_[hole] = rows_[j];
      hole = j;
    }
    occupancy_[hole / 64] &= ~bit(hole);
    return true;
  }

  // Calls fn(slot, key, value) for the occupied slots in slot order. When fn returns
  // bool, false stops the walk.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = occupancy_[w];
      while (bits != 0) {
        const std::size_t slot = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (slot >= capacity_) return;
        bits &= bits - 1;
        const Row& row = rows_[slot];
        if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::size_t, const K&, const V&>, bool>) {
          if (!fn(slot, row.key, row.value)) return;
        } else {
          fn(slot, row.key, row.value);
        }
      }
    }
  }

  // Home slot of a key.
  std::size_t home(const K& key) const { return static_cast<std::size_t>(Hash{}(key) % capacity_); }

 private:
  struct Row {
    K key;
    V value;
  };

  static constexpr std::uint64_t bit(std::size_t slot) { return std::uint64_t{1} << (slot % 64); }
  bool occupied(std::size_t slot) const { return (occupancy_[slot / 64] & bit(slot)) != 0; }
  std::size_t next(std::size_t slot) const { return slot + 1 == capacity_ ? 0 : slot + 1; }

  std::size_t capacity_;
  std::size_t words_;
  std::unique_ptr<Row[]> rows_;
  std::unique_ptr<std::uint64_t[]> occupancy_;  // zeroed at construction
};

template <class K, class V, class Hash>
SlotTable<K, V, Hash> slot_table_with_capacity(std::size_t capacity) {
  return SlotTable<K, V, Hash>(capacity);
}

template <class K, class V, class Hash>
std::optional<std::size_t> slot_table_find(const SlotTable<K, V, Hash>& table, const K& key) {
  return table.find(key);
}

template <class K, class V, class Hash>
SlotInsertOutcome slot_table_insert(SlotTable<K, V, Hash>& table, const K& key, const V& value) {
  return table.insert(key, value);
}

template <class K, class V, class Hash>
bool slot_table_remove(SlotTable<K, V, Hash>& table, const K& key) {
  return table.remove(key);
}

}  // namespace tolv::interceptor
