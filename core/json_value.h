// A free-form JSON value held unchanged, as compact JSON text.
//
// Records keep platform data they never look into (an order's instrument data,
// a position's take-profit) in this form, so the record headers stay free of
// the JSON library. The text is compact, object keys in byte order, numbers in
// the JSON number form of number_format.h.
#pragma once

#include <string>
#include <utility>

namespace core {

class JsonValue {
 public:
  JsonValue() = default;
  // `compact_json` must already be compact, valid JSON text.
  explicit JsonValue(std::string compact_json) : text_(std::move(compact_json)) {}

  const std::string& text() const { return text_; }
  bool is_null() const { return text_ == "null"; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::string text_ = "null";
};

}  // namespace core
