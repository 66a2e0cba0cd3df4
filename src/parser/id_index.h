// A map from ids (session ids, message ids, tool-use ids) to small values,
// for the parser's lookups. A transcript of hundreds of megabytes holds tens
// of thousands of such ids, so entries live in one flat table and each key
// is copied once into a block arena: no node or string allocation per id.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane::parser {

template <typename V>
class IdIndex {
 public:
  IdIndex() = default;
  IdIndex(const IdIndex&) = delete;
  IdIndex& operator=(const IdIndex&) = delete;
  IdIndex(IdIndex&&) = default;
  IdIndex& operator=(IdIndex&&) = default;

  // The value stored under `key`, or nullptr.
  V* Find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    Slot& s = Probe(key, Hash(key));
    return s.used ? &s.value : nullptr;
  }
  const V* Find(std::string_view key) const { return const_cast<IdIndex*>(this)->Find(key); }

  // The value under `key`, inserted value-initialised when missing;
  // *inserted tells which.
  V& Insert(std::string_view key, bool* inserted = nullptr) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    uint64_t h = Hash(key);
    Slot& s = Probe(key, h);
    if (inserted) *inserted = !s.used;
    if (!s.used) {
      s.used = true;
      s.hash = h;
      s.key = Store(key);
      s.len = static_cast<uint32_t>(key.size());
      s.value = V{};
      ++size_;
    }
    return s.value;
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    const char* key = nullptr;
    uint32_t len = 0;
    bool used = false;
    uint64_t hash = 0;
    V value{};
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The slot holding `key`, or the empty slot where it belongs.
  Slot& Probe(std::string_view key, uint64_t h) {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) return s;
      if (s.hash == h && s.len == key.size() &&
          (key.empty() || std::memcmp(s.key, key.data(), key.size()) == 0)) {
        return s;
      }
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = s.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  const char* Store(std::string_view key) {
    if (key.empty()) return "";
    if (key.size() > kBlockBytes / 4) {
      blocks_.push_back(std::make_unique<char[]>(key.size()));
      std::memcpy(blocks_.back().get(), key.data(), key.size());
      return blocks_.back().get();
    }
    if (key.size() > left_) {
      blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
      next_ = blocks_.back().get();
      left_ = kBlockBytes;
    }
    char* p = next_;
    std::memcpy(p, key.data(), key.size());
    next_ += key.size();
    left_ -= key.size();
    return p;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // free space in the newest small-key block
  size_t left_ = 0;
};

}  // namespace corvane::parser
