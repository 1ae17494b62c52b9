// Just enough JSON for the --json answers: one object, written member by member.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan_sim {

/// A JSON string literal, with quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& text);

/// A JSON number in the shortest form that reads back the same; null when not finite
/// (JSON has no NaN or infinity).
std::string jsonNumber(double value);

/// Builds "{...}" in the order the members are added. Keys are plain ASCII names.
class JsonObject {
 public:
  JsonObject& string(const std::string& key, const std::string& value);
  JsonObject& number(const std::string& key, double value);
  JsonObject& integer(const std::string& key, std::int64_t value);
  JsonObject& boolean(const std::string& key, bool value);
  JsonObject& null(const std::string& key);
  /// A value that is JSON already (a nested object).
  JsonObject& raw(const std::string& key, const std::string& json);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace tolvan_sim
