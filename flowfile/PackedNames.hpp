#pragma once
// Names held one after another in one buffer, each after its length: a flow may list a parameter
// file of one section of one key per node, whose names would otherwise cost an allocation per name
// and per list, several times the names themselves. Views of such names, and a list that holds
// them.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace Quillon::Serialization {

namespace packed {

// A length is written 7 bits a byte, low bits first, the high bit set on every byte but the last.
inline void PutLength(std::string& chars, size_t length) {
  for (; length >= 0x80; length >>= 7) chars.push_back(static_cast<char>((length & 0x7F) | 0x80));
  chars.push_back(static_cast<char>(length));
}

inline const char* GetLength(const char* at, size_t& length) {
  length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return at;
  }
}

// How many bytes a length takes written.
inline size_t LengthBytes(size_t length) {
  size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

// How many bytes `name` takes with its length.
inline size_t PackedSize(std::string_view name) { return LengthBytes(name.size()) + name.size(); }

inline void PutName(std::string& chars, std::string_view name) {
  PutLength(chars, name.size());
  chars.append(name);
}

// The names from `at` on, each after its length.
class NameIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::string_view*;
  using reference = std::string_view;

  NameIterator() = default;
  explicit NameIterator(const char* at) : at_(at) {}
  std::string_view operator*() const {
    size_t length = 0;
    const char* name = GetLength(at_, length);
    return {name, length};
  }
  NameIterator& operator++() {
    size_t length = 0;
    at_ = GetLength(at_, length) + length;
    return *this;
  }
  NameIterator operator++(int) {
    NameIterator was = *this;
    ++*this;
    return was;
  }
  friend bool operator==(const NameIterator& a, const NameIterator& b) { return a.at_ == b.at_; }
  const char* At() const { return at_; }

 private:
  const char* at_ = nullptr;
};

}  // namespace packed

// Names in order, viewed where they are held.
class NameRange {
 public:
  using value_type = std::string_view;
  using const_iterator = packed::NameIterator;

  NameRange() = default;
  NameRange(const char* begin, const char* end, size_t count) : begin_(begin), end_(end), count_(count) {}
  const_iterator begin() const { return const_iterator(begin_); }
  const_iterator end() const { return const_iterator(end_); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  size_t count_ = 0;
};

// Names in the order added.
class NameList {
 public:
  using value_type = std::string_view;
  using const_iterator = packed::NameIterator;

  void push_back(std::string_view name) {
    packed::PutName(chars_, name);
    ++count_;
  }
  const_iterator begin() const { return const_iterator(chars_.data()); }
  const_iterator end() const { return const_iterator(chars_.data() + chars_.size()); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  operator NameRange() const { return {chars_.data(), chars_.data() + chars_.size(), count_}; }

 private:
  std::string chars_;
  size_t count_ = 0;
};

// Sections, each with its keys, in order, viewed where they are held: each section's name, then the
// count of its keys (as a length), then the keys.
class SectionRange {
 public:
  struct Section {
    std::string_view name;
    NameRange keys;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Section;
    using difference_type = std::ptrdiff_t;
    using pointer = const Section*;
    using reference = const Section&;

    const_iterator() = default;
    const_iterator(const char* at, const char* end) : at_(at), end_(end) { Read(); }
    const Section& operator*() const { return section_; }
    const Section* operator->() const { return &section_; }
    const_iterator& operator++() {
      at_ = next_;
      Read();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    void Read() {
      if (at_ == end_) return;
      size_t length = 0;
      const char* name = packed::GetLength(at_, length);
      size_t count = 0;
      const char* keys = packed::GetLength(name + length, count);
      packed::NameIterator key(keys);
      for (size_t i = 0; i < count; ++i) ++key;
      next_ = key.At();
      section_ = {{name, length}, NameRange(keys, next_, count)};
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    Section section_;
  };

  SectionRange() = default;
  SectionRange(const char* begin, const char* end, size_t count) : begin_(begin), end_(end), count_(count) {}
  const_iterator begin() const { return {begin_, end_}; }
  const_iterator end() const { return {end_, end_}; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  size_t count_ = 0;
};

}  // namespace Quillon::Serialization
