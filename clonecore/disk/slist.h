// CSList<T>: the system's owning singly linked list. It keeps a count, the
// head, the tail and a cursor that walkers step along the nodes. The list owns
// its entries: Clear and the destructor delete every non-null entry (through
// the entry's virtual destructor for class types).
//
// Nodes are carved from chunks the list allocates (growing to a few thousand
// nodes each), not one heap block per node. For small plain entry types
// (the run records) a node also has room for its entry: Emplace builds the
// entry there, so a long run list costs one 16-byte node and one 16-byte
// record per run, with no per-allocation overhead.
//
// Not thread-safe; a list is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class CSList {
 public:
  struct Node {
    Node* next;
    T* entry;
  };

  CSList() = default;
  virtual ~CSList() { Clear(); }

  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;

  // Appends `entry` at the tail; the list owns it from then on. Returns 1, or
  // 0 when the node cannot be allocated: the list is unchanged and the entry
  // stays the caller's.
  int Append(T* entry) {
    Node* node = NewNode();
    if (node == nullptr) return 0;
    Link(node, entry);
    return 1;
  }

  // Builds a new entry T{args...} inside the list, beside its node, and
  // appends it. Returns the entry, or null when no room can be allocated (the
  // list is then unchanged). The entry belongs to the list for good: never
  // delete it or hand it to another owner.
  template <class... Args>
  T* Emplace(Args&&... args) {
    static_assert(InlineEntries(), "Emplace needs a small entry type without a destructor");
    Node* node = NewNode();
    if (node == nullptr) return nullptr;
    T* entry = ::new (static_cast<void*>(reinterpret_cast<SlotOf<true>*>(node)->storage)) T{std::forward<Args>(args)...};
    Link(node, entry);
    return entry;
  }

  // Deletes every entry and node from the head on; the list is empty after.
  void Clear() {
    for (Node* node = head_; node != nullptr; node = node->next) {
      // Entries built by Emplace live in the node's slot and need no delete;
      // null entries are skipped by delete itself.
      if (!IsInSlot(node)) delete node->entry;
    }
    while (chunks_ != nullptr) {
      Chunk* next = chunks_->next;
      ::operator delete(chunks_);
      chunks_ = next;
    }
    chunkUsed_ = chunkCapacity_ = 0;
    count_ = 0;
    head_ = tail_ = cursor_ = nullptr;
  }

  uint32_t GetCount() const { return count_; }
  Node* GetHead() const { return head_; }
  Node* GetTail() const { return tail_; }

  // Walking: First puts the cursor on the head, Next steps it one node on.
  // Both return the entry at the cursor's new place, or null at the end (an
  // entry may itself be null; GetCursor tells the two apart).
  T* First() {
    cursor_ = head_;
    return cursor_ ? cursor_->entry : nullptr;
  }
  T* Next() {
    if (cursor_ != nullptr) cursor_ = cursor_->next;
    return cursor_ ? cursor_->entry : nullptr;
  }
  Node* GetCursor() const { return cursor_; }

  // Range-for over the entries, without moving the cursor.
  class Iterator {
   public:
    explicit Iterator(Node* node) : node_(node) {}
    T* operator*() const { return node_->entry; }
    Iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    Node* node_;
  };
  Iterator begin() const { return Iterator(head_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  // Entries that need no destructor and are small enough to sit beside their
  // node. Evaluated only inside member functions, where T is complete.
  static constexpr bool InlineEntries() {
    return std::is_trivially_destructible_v<T> && !std::is_polymorphic_v<T> && sizeof(T) <= 32 &&
           alignof(T) <= alignof(std::max_align_t);
  }
  // A node, followed by room for its entry when entries can live inline.
  struct InlineSlot {
    Node node;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  struct PlainSlot {
    Node node;
  };
  template <bool Inline>
  using SlotOf = std::conditional_t<Inline, InlineSlot, PlainSlot>;
  // A chunk is this header followed by its slots.
  struct Chunk {
    Chunk* next;
  };
  static constexpr uint32_t kFirstChunkSlots = 4;
  static constexpr uint32_t kMaxChunkSlots = 4096;

  bool IsInSlot(const Node* node) const {
    if constexpr (InlineEntries()) {
      const auto* slot = reinterpret_cast<const SlotOf<true>*>(node);
      return static_cast<const void*>(node->entry) == static_cast<const void*>(slot->storage);
    } else {
      return false;
    }
  }

  // The node of a fresh slot, or null when no chunk can be allocated.
  Node* NewNode() {
    using Slot = SlotOf<InlineEntries()>;
    constexpr size_t kHeader = (sizeof(Chunk) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    if (chunkUsed_ == chunkCapacity_) {
      const uint32_t capacity = chunkCapacity_ == 0               ? kFirstChunkSlots
                                : chunkCapacity_ >= kMaxChunkSlots ? kMaxChunkSlots
                                                                   : chunkCapacity_ * 2;
      void* raw = ::operator new(kHeader + size_t{capacity} * sizeof(Slot), std::nothrow);
      if (raw == nullptr) return nullptr;
      auto* chunk = static_cast<Chunk*>(raw);
      chunk->next = chunks_;
      chunks_ = chunk;
      chunkUsed_ = 0;
      chunkCapacity_ = capacity;
    }
    auto* slots = reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(chunks_) + kHeader);
    Slot* slot = ::new (static_cast<void*>(slots + chunkUsed_++)) Slot;
    return &slot->node;
  }

  void Link(Node* node, T* entry) {
    node->next = nullptr;
    node->entry = entry;
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
    ++count_;
  }

  uint32_t count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
  Chunk* chunks_ = nullptr;
  uint32_t chunkUsed_ = 0;
  uint32_t chunkCapacity_ = 0;
};
