// The ABAP type of a described parameter, and the error of the value layer.
#pragma once

#include <cstdint>
#include <string>

namespace quib_proto {

// The nineteen named ABAP types in their order, then the unrecognised type.
enum class AbapTypeKind : std::uint8_t {
  Char, Numc, Date, Time, Bcd, Float, Int1, Int2, Int4, Int8, Byte, String,
  XString, DecFloat16, DecFloat34, Utclong, Structure, DeepStructure, Table,
  Unknown,
};

// A named type, or Unknown carrying one character: the character whose code
// is the unrecognised type code, or '?' when that code is no Unicode scalar
// value. Use AbapType::Char etc. for the named types and
// AbapType::unknown(code) for the rest.
class AbapType {
 public:
  constexpr AbapType() = default;
  constexpr explicit AbapType(AbapTypeKind kind) : kind_(kind) {}
  // The unrecognised type for the type code `code`.
  static constexpr AbapType unknown(std::uint32_t code) {
    AbapType t(AbapTypeKind::Unknown);
    bool scalar = code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    t.unknown_char_ = scalar ? static_cast<char32_t>(code) : U'?';
    return t;
  }

  constexpr AbapTypeKind kind() const { return kind_; }
  // The character an Unknown type carries (0 for named types).
  constexpr char32_t unknown_char() const { return unknown_char_; }
  // The type's name ("Char", ...), or "Unknown(" + character (UTF-8) + ")".
  std::string text() const;

  friend constexpr bool operator==(AbapType a, AbapType b) {
    return a.kind_ == b.kind_ && a.unknown_char_ == b.unknown_char_;
  }

  static const AbapType Char, Numc, Date, Time, Bcd, Float, Int1, Int2, Int4, Int8,
      Byte, String, XString, DecFloat16, DecFloat34, Utclong, Structure,
      DeepStructure, Table;

 private:
  AbapTypeKind kind_ = AbapTypeKind::Char;
  char32_t unknown_char_ = 0;
};

inline constexpr AbapType AbapType::Char{AbapTypeKind::Char};
inline constexpr AbapType AbapType::Numc{AbapTypeKind::Numc};
inline constexpr AbapType AbapType::Date{AbapTypeKind::Date};
inline constexpr AbapType AbapType::Time{AbapTypeKind::Time};
inline constexpr AbapType AbapType::Bcd{AbapTypeKind::Bcd};
inline constexpr AbapType AbapType::Float{AbapTypeKind::Float};
inline constexpr AbapType AbapType::Int1{AbapTypeKind::Int1};
inline constexpr AbapType AbapType::Int2{AbapTypeKind::Int2};
inline constexpr AbapType AbapType::Int4{AbapTypeKind::Int4};
inline constexpr AbapType AbapType::Int8{AbapTypeKind::Int8};
inline constexpr AbapType AbapType::Byte{AbapTypeKind::Byte};
inline constexpr AbapType AbapType::String{AbapTypeKind::String};
inline constexpr AbapType AbapType::XString{AbapTypeKind::XString};
inline constexpr AbapType AbapType::DecFloat16{AbapTypeKind::DecFloat16};
inline constexpr AbapType AbapType::DecFloat34{AbapTypeKind::DecFloat34};
inline constexpr AbapType AbapType::Utclong{AbapTypeKind::Utclong};
inline constexpr AbapType AbapType::Structure{AbapTypeKind::Structure};
inline constexpr AbapType AbapType::DeepStructure{AbapTypeKind::DeepStructure};
inline constexpr AbapType AbapType::Table{AbapTypeKind::Table};

// Error of the value layer.
struct ValueError {
  enum class Kind : std::uint8_t {
    DecFloatLength,  // needed (8 or 16) and given byte counts
    CannotDecode,    // the type and the byte count given
  };
  Kind kind = Kind::CannotDecode;
  std::uint64_t needed = 0;  // DecFloatLength
  std::uint64_t given = 0;   // byte count given (both kinds)
  AbapType type;             // CannotDecode

  static ValueError decfloat_length(std::uint64_t needed, std::uint64_t given) {
    return {Kind::DecFloatLength, needed, given, AbapType{}};
  }
  static ValueError cannot_decode(AbapType type, std::uint64_t given) {
    return {Kind::CannotDecode, 0, given, type};
  }

  // "a decimal float needs 8 bytes, got 6" or
  // "cannot decode 4 bytes as ABAP Float: the encoding is not implemented, ..."
  std::string message() const;
};

}  // namespace quib_proto
