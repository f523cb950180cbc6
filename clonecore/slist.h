// CSList<T>: the system's owning singly linked list. It keeps a count, the
// head, the tail and a cursor that walkers step along the nodes. The list owns
// its entries: Clear and the destructor delete every non-null entry (through
// the entry's virtual destructor for class types).
//
// Not thread-safe; a list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <new>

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
    Node* node = new (std::nothrow) Node{nullptr, entry};
    if (node == nullptr) return 0;
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
    ++count_;
    return 1;
  }

  // Deletes every entry and node from the head on; the list is empty after.
  void Clear() {
    cursor_ = head_;
    while (cursor_ != nullptr) {
      Node* next = cursor_->next;
      delete cursor_->entry;  // null entries are skipped by delete itself
      delete cursor_;
      cursor_ = next;
    }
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
  uint32_t count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
};
