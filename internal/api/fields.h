// The members of the two answer records, by their JSON names: what the answer
// decoder fills, and what the fuzz target's reference decoder fills too, so
// both always agree on the fields of a record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/client.h"

namespace quorvalin::api::fields {

enum class FieldType : uint8_t { kString, kBool, kOptString };

struct Field {
  std::string_view name;
  FieldType type = FieldType::kString;
  void* ptr = nullptr;  // std::string, bool or std::optional<std::string>, by type
};

// The members of the record being filled; set per list element, so it takes no
// allocation.
struct FieldSet {
  std::array<Field, 9> items;
  size_t size = 0;
};

inline FieldSet fieldsOf(CertSummary& s) {
  return {{{{"serial", FieldType::kString, &s.Serial},
            {"active", FieldType::kBool, &s.Active},
            {"status", FieldType::kString, &s.Status},
            {"managed", FieldType::kBool, &s.Managed},
            {"expires", FieldType::kOptString, &s.Expires}}},
          5};
}

inline FieldSet fieldsOf(CertDetail& d) {
  return {{{{"name", FieldType::kString, &d.Name},
            {"active", FieldType::kBool, &d.Active},
            {"status", FieldType::kString, &d.Status},
            {"managed", FieldType::kBool, &d.Managed},
            {"serial", FieldType::kString, &d.Serial},
            {"expires", FieldType::kOptString, &d.Expires},
            {"cert", FieldType::kString, &d.Cert},
            {"chain", FieldType::kString, &d.Chain},
            {"key", FieldType::kString, &d.Key}}},
          9};
}

// The type a member's value must have, as errors name it.
inline const char* typeName(FieldType t) { return t == FieldType::kBool ? "boolean" : "string"; }

}  // namespace quorvalin::api::fields
