// A hash map that keeps at most `capacity` entries: inserting a new key into a full map evicts
// the key inserted or refreshed longest ago. The answer store keeps board answers in one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillon_backend::workers::answers {

template <class K, class V>
class BoundedHashMap {
 public:
  explicit BoundedHashMap(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) throw std::invalid_argument("BoundedHashMap needs a capacity of at least 1");
    map_.reserve(capacity_);
  }

  // Inserts `value` under `key`, or replaces the value of a present key; either way the key
  // moves to the front. A new key in a full map evicts the oldest key.
  void insert(K key, V value) {
    auto it = std::find(order_.begin(), order_.end(), key);
    if (it != order_.end()) {
      order_.erase(it);
    } else if (map_.size() >= capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    map_.insert_or_assign(std::move(key), std::move(value));
  }

  // Removes `key` (from the order list every time it is there) and returns its value.
  std::optional<V> remove(const K& key) {
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return map_.count(key) != 0; }

  void clear() {
    map_.clear();
    order_.clear();
  }

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Keys, the most recently inserted or refreshed first.
  const std::deque<K>& order() const { return order_; }
  const std::unordered_map<K, V>& map() const { return map_; }

 private:
  std::size_t capacity_;
  std::unordered_map<K, V> map_;
  std::deque<K> order_;
};

}  // namespace quillon_backend::workers::answers
