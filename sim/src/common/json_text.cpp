/*
 * Writes JSON text by appending to strings. The typed member methods turn their value into JSON
 * and hand it to raw(), which adds separator and key to body_, so members keep call order and a
 * repeated key is written twice.
 */
#include "common/json_text.h"

#include <cmath>
#include <cstdio>

#include "common/number_text.h"

namespace tolvan_sim {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of this branch, so
        // UTF-8 passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string jsonNumber(double value) {
  return std::isfinite(value) ? formatNumber(value) : std::string("null");
}

JsonObject& JsonObject::raw(const std::string& key, const std::string& json) {
  // A written member is never empty text, so an empty body_ means this is the first one and needs
  // no comma.
  if (!body_.empty()) body_ += ", ";
  body_ += jsonString(key) + ": " + json;
  return *this;
}

JsonObject& JsonObject::string(const std::string& key, const std::string& value) {
  return raw(key, jsonString(value));
}

JsonObject& JsonObject::number(const std::string& key, double value) {
  return raw(key, jsonNumber(value));
}

JsonObject& JsonObject::integer(const std::string& key, std::int64_t value) {
  return raw(key, std::to_string(value));
}

JsonObject& JsonObject::boolean(const std::string& key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::null(const std::string& key) { return raw(key, "null"); }

}  // namespace tolvan_sim
