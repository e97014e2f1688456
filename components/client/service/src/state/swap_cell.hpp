#pragma once

// A swappable cell: one immutable, reference-counted object that readers load
// without a lock and writers replace whole (store, compare-and-swap, or a
// read-copy-update loop).
//
// Why not std::atomic<std::shared_ptr<T>>: GCC 12 implements it with a spin
// lock in the low bit of the control-block pointer, so a reader can wait for
// a writer (or another reader) that was preempted inside the critical section.
// Here a load is one atomic add and never waits:
//
//   Publishing a node pre-charges its reference count with a reserve of
//   kReserve references. The cell word packs the node pointer (low 48 bits)
//   with the number of references readers have claimed from that reserve
//   (high 16 bits); a load claims one with a single fetch_add and owns it
//   outright. The writer that swaps the node out gives back the unclaimed
//   part of the reserve. A reader that finds the reserve half used tops it
//   up (adds to the count, then lowers the claim count if the node is still
//   published; otherwise it takes the top-up back).
//
// A publish creates a fresh node, or refills one that its writer kept and that
// nobody else refers to any more (store_recycled); either way a node address
// never comes back into the cell while a reader still counts on it (no ABA).

#include <atomic>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolv::state {

template <class T>
class SwapCell;

namespace detail {

template <class T>
struct SwapNode {
  template <class... Args>
  explicit SwapNode(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::atomic<std::int64_t> refs{1};
  // Written only while unpublished and referred to by its writer alone.
  T value;
};

}  // namespace detail

// A reader's reference to one published object; keeps it alive however often
// the cell is replaced meanwhile. Copying takes another reference (one atomic
// increment, no allocation).
template <class T>
class CellRef {
 public:
  CellRef() = default;
  CellRef(const CellRef& other) noexcept : node_(other.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CellRef(CellRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  CellRef& operator=(CellRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~CellRef() { release(node_); }

  const T& operator*() const { return node_->value; }
  const T* operator->() const { return &node_->value; }
  const T* get() const { return node_ ? &node_->value : nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // Same published object (not value equality).
  friend bool operator==(const CellRef& a, const CellRef& b) { return a.node_ == b.node_; }

 private:
  friend class SwapCell<T>;
  using Node = detail::SwapNode<T>;

  explicit CellRef(Node* adopted) : node_(adopted) {}

  static void release(Node* node) noexcept {
    if (node && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
  }

  Node* node_ = nullptr;
};

template <class T>
class SwapCell {
  static_assert(sizeof(void*) == 8, "the packed cell word needs 64-bit pointers");

 public:
  using Ref = CellRef<T>;

  // One writer's hold on the objects it published last, for store_recycled.
  class Recycler {
   private:
    friend class SwapCell;
    Ref last_;
    Ref before_;
  };

  struct UpdateResult {
    std::size_t rounds = 0;  // builds run, the one that took effect included
    Ref published;           // the object the cell held when the update ended
  };

  template <class... Args>
  explicit SwapCell(std::in_place_t, Args&&... args)
      : word_(pack(charged(new Node(std::forward<Args>(args)...), 0))) {}
  explicit SwapCell(T initial) : word_(pack(charged(new Node(std::move(initial)), 0))) {}
  // A template, so that a cell of a type still incomplete where the cell is declared is not
  // asked whether that type can be default-built before it is used.
  template <class U = T>
    requires std::is_default_constructible_v<U>
  SwapCell() : word_(pack(charged(new Node(), 0))) {}

  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  ~SwapCell() { retire(word_.load(std::memory_order_acquire)); }

  // The current object. Lock-free and allocation-free.
  Ref load() const {
    const std::uint64_t word = word_.fetch_add(kOneClaim, std::memory_order_acquire) + kOneClaim;
    Node* node = node_of(word);
    const std::uint64_t claimed = word >> kPointerBits;
    if (claimed >= kRefillAt && (claimed & (kRefill - 1)) == 0) refill(node, word);
    return Ref(node);
  }

  // Publishes a new object unconditionally.
  void store(T value) {
    retire(word_.exchange(pack(charged(new Node(std::move(value)), 0)), std::memory_order_acq_rel));
  }

  // Publishes like store, without allocating once warm: `fill(T&)` writes the
  // new object into one that `keep` published before and nobody else holds
  // any more, or into a fresh default-constructed one. The object may thus
  // hold an older value, which `fill` must overwrite whole. `keep` belongs to
  // one writer at a time.
  template <class Fill>
  void store_recycled(Recycler& keep, Fill&& fill) {
    Node* node = nullptr;
    for (Ref* kept : {&keep.before_, &keep.last_}) {
      // Only the kept reference left: no reader holds or can claim it.
      if (kept->node_ && kept->node_->refs.load(std::memory_order_acquire) == 1) {
        node = std::exchange(kept->node_, nullptr);
        break;
      }
    }
    if (node == nullptr) node = new Node();
    std::forward<Fill>(fill)(node->value);
    retire(word_.exchange(pack(charged(node, 1)), std::memory_order_acq_rel));
    keep.before_ = std::move(keep.last_);
    keep.last_ = Ref(node);
  }

  // Publishes `desired` only while the cell still holds `expected`. On failure
  // `expected` is set to the object found.
  bool compare_and_swap(Ref& expected, T desired) {
    Node* fresh = charged(new Node(std::move(desired)), 0);
    if (try_replace(expected, fresh)) return true;
    delete fresh;
    expected = load();
    return false;
  }

  // Read-copy-update: `build(current)` returns the replacement (a T), or a
  // std::optional<T> where nullopt keeps the current object. A lost race
  // rebuilds from the winner's object, so results that the builder captures
  // always describe the last round, the one that took effect.
  template <class Build>
  UpdateResult update(Build&& build) {
    Ref current = load();
    for (std::size_t rounds = 1;; ++rounds) {
      auto next = build(*current);
      Node* fresh;
      if constexpr (std::is_same_v<std::decay_t<decltype(next)>, std::optional<T>>) {
        if (!next) return {rounds, std::move(current)};
        fresh = new Node(std::move(*next));
      } else {
        fresh = new Node(std::move(next));
      }
      charged(fresh, 1);  // the caller keeps one reference
      if (try_replace(current, fresh)) return {rounds, Ref(fresh)};
      delete fresh;
      current = load();
    }
  }

 private:
  using Node = detail::SwapNode<T>;

  static constexpr unsigned kPointerBits = 48;
  static constexpr std::uint64_t kPointerMask = (std::uint64_t{1} << kPointerBits) - 1;
  static constexpr std::uint64_t kOneClaim = std::uint64_t{1} << kPointerBits;
  // References pre-charged per publication; claims never pass it because a
  // reader tops the reserve up every kRefill claims from kRefillAt on.
  static constexpr std::int64_t kReserve = 1 << 15;
  static constexpr std::uint64_t kRefillAt = 1 << 13;
  static constexpr std::uint64_t kRefill = 1 << 12;

  static std::uint64_t pack(Node* node) {
    const auto bits = reinterpret_cast<std::uintptr_t>(node);
    if ((bits & ~kPointerMask) != 0) std::terminate();  // user-space pointers fit in 48 bits
    return bits;
  }
  static Node* node_of(std::uint64_t word) { return reinterpret_cast<Node*>(word & kPointerMask); }

  // A node about to be published: the cell's own reference, the reserve and
  // `extra` references for the publisher.
  static Node* charged(Node* node, std::int64_t extra) {
    node->refs.store(1 + kReserve + extra, std::memory_order_relaxed);
    return node;
  }

  // Tops up the reserve of `node` by kRefill references, then hands them to
  // the reserve by lowering the claim count while the node is still published.
  void refill(Node* node, std::uint64_t word) const {
    node->refs.fetch_add(static_cast<std::int64_t>(kRefill), std::memory_order_relaxed);
    while (node_of(word) == node && (word >> kPointerBits) >= kRefill) {
      if (word_.compare_exchange_weak(word, word - kRefill * kOneClaim, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return;
      }
    }
    // Swapped out meanwhile (we hold a claim, so this never reaches zero).
    node->refs.fetch_sub(static_cast<std::int64_t>(kRefill), std::memory_order_relaxed);
  }

  // Drops the cell's reference to a swapped-out node together with the part
  // of its reserve that no reader claimed.
  static void retire(std::uint64_t old_word) {
    Node* old = node_of(old_word);
    const auto unclaimed = kReserve - static_cast<std::int64_t>(old_word >> kPointerBits);
    const std::int64_t drop = unclaimed + 1;
    if (old->refs.fetch_sub(drop, std::memory_order_acq_rel) == drop) delete old;
  }

  bool try_replace(const Ref& expected, Node* fresh) {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while (node_of(word) == expected.node_) {
      if (word_.compare_exchange_weak(word, pack(fresh), std::memory_order_acq_rel, std::memory_order_relaxed)) {
        retire(word);
        return true;
      }
    }
    return false;
  }

  mutable std::atomic<std::uint64_t> word_;
};

}  // namespace tolv::state
