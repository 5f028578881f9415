// DuckDB values in qel's mapping: reading result cells (type names, numbers, dates and
// timestamps, DuckDB's own text for the rest) and binding parameters.
#include "qel/core/duck.hpp"
#include "qel/core/duck_detail.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace qel::duck {

namespace {

QEL_DUCK_FUNCTIONS(QEL_DUCK_USING)
using detail::DataChunk;
using detail::LogicalType;
using detail::OwnedValue;
using detail::take_c_string;

// ---------------------------------------------------------------------------------------------
// Type names, as DuckDB spells them.

bool plain_identifier(const std::string& name) {
  // An uppercase first letter, a leading digit or an empty name fails here, so member_list puts
  // the name in quotes. The cast to unsigned char is needed because the cctype functions are
  // undefined for negative char values, which bytes of UTF-8 text can be.
  if (name.empty() || !(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '_')) return false;
  }
  return true;
}

// Declared ahead because type_name and member_list call each other for nested types.
std::string type_name(duckdb_logical_type type);

// The inside of STRUCT(...) or UNION(...), such as: id INTEGER, "Full Name" VARCHAR. Both kinds
// have the same shape and differ only in the C API calls that read them. A type without members
// gives an empty string.
std::string member_list(duckdb_logical_type type, bool is_union) {
  idx_t n = is_union ? duckdb_union_type_member_count(type) : duckdb_struct_type_child_count(type);
  std::string out;
  for (idx_t i = 0; i < n; ++i) {
    std::string name =
        take_c_string(is_union ? duckdb_union_type_member_name(type, i) : duckdb_struct_type_child_name(type, i), "");
    // The C API hands over a new logical type that the caller has to destroy, so it goes into a
    // LogicalType and not a bare handle.
    LogicalType child(is_union ? duckdb_union_type_member_type(type, i) : duckdb_struct_type_child_type(type, i));
    if (i) out += ", ";
    // total_1 is printed as it is, while Total or 1st goes through quote_ident.
    out += plain_identifier(name) ? name : quote_ident(name);
    out += ' ';
    out += type_name(child.handle);
  }
  return out;
}

// Builds the name recursively: a nested type asks for its child's name and wraps it, so a list of
// integer lists becomes INTEGER[][].
std::string type_name(duckdb_logical_type type) {
  if (!type) return "INVALID";
  std::string alias = take_c_string(duckdb_logical_type_get_alias(type), "");
  // An alias wins over the underlying type, so a JSON column, which is stored as VARCHAR, is
  // reported as JSON. This also holds for children at every depth.
  if (!alias.empty()) return alias;
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_NS: return "TIME_NS";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_BIGNUM: return "BIGNUM";
    // The double quotes are part of the returned name.
    case DUCKDB_TYPE_SQLNULL: return "\"NULL\"";
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("DECIMAL({},{})", duckdb_decimal_width(type), duckdb_decimal_scale(type));
    case DUCKDB_TYPE_ENUM: {
      std::string out = "ENUM(";
      uint32_t n = duckdb_enum_dictionary_size(type);
      for (uint32_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        // The entries are written as quoted literals in dictionary order, giving for example
        // ENUM('low', 'high').
        out += quote_literal(take_c_string(duckdb_enum_dictionary_value(type, i), ""));
      }
      return out + ")";
    }
    case DUCKDB_TYPE_LIST: {
      LogicalType child(duckdb_list_type_child_type(type));
      return type_name(child.handle) + "[]";
    }
    case DUCKDB_TYPE_ARRAY: {
      LogicalType child(duckdb_array_type_child_type(type));
      // The size follows the child's name, so an array of three integers is INTEGER[3] and a list
      // of such arrays is INTEGER[3][].
      return fmt::format("{}[{}]", type_name(child.handle), duckdb_array_type_array_size(type));
    }
    case DUCKDB_TYPE_MAP: {
      LogicalType key(duckdb_map_type_key_type(type));
      LogicalType value(duckdb_map_type_value_type(type));
      return fmt::format("MAP({}, {})", type_name(key.handle), type_name(value.handle));
    }
    case DUCKDB_TYPE_STRUCT: return "STRUCT(" + member_list(type, false) + ")";
    case DUCKDB_TYPE_UNION: return "UNION(" + member_list(type, true) + ")";
    // An id without a case still gets a name that carries its number, so a type unknown to this
    // switch does not make naming fail.
    default: return fmt::format("TYPE#{}", static_cast<int>(duckdb_get_type_id(type)));
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers.

std::string int128_digits(__int128 v) {
  // The sign is noted first and put back in front of the digits at the end.
  bool negative = v < 0;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                   : static_cast<unsigned __int128>(v);
  std::string digits;
  // The loop body runs before the test, so zero gives "0" and not an empty string. The remainder
  // gives the lowest digit first, hence the insertion at the front: 305 yields 5, then 0, then 3.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag);
  return negative ? "-" + digits : digits;
}

// The same digit loop as in int128_digits without a sign, for values above the signed 128-bit
// maximum, which a signed parameter could not hold.
std::string uint128_digits(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return digits;
}

__int128 from_hugeint(duckdb_hugeint h) {
  // The upper half passes through uint64_t so that a negative one is not sign-extended and the
  // shift works on an unsigned number. An upper half of -1 with all bits set in the lower half
  // comes back as -1.
  return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

// The inverse of from_hugeint. The struct takes the lower half first; the upper half carries the
// sign.
duckdb_hugeint to_hugeint(__int128 v) {
  auto u = static_cast<unsigned __int128>(v);
  return duckdb_hugeint{static_cast<uint64_t>(u), static_cast<int64_t>(static_cast<uint64_t>(u >> 64))};
}

// Picks the narrowest form that holds the number exactly: signed 64-bit, then unsigned 64-bit,
// then a big integer made from its digits. 9223372036854775808, one above the signed maximum,
// takes the second form.
Value integer_value(__int128 v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
    return static_cast<int64_t>(v);
  // The test for v > 0 matters: the limit is converted to a signed 128-bit number, so a value
  // below the int64 minimum would pass the second comparison and wrap in the cast.
  if (v > 0 && v <= std::numeric_limits<uint64_t>::max()) return static_cast<uint64_t>(v);
  return big_integer(int128_digits(v));
}

// The counterpart for UHUGEINT. Even small values come back as unsigned 64-bit numbers, and only
// those beyond 64 bits become big integers.
Value unsigned_value(unsigned __int128 v) {
  if (v <= std::numeric_limits<uint64_t>::max()) return static_cast<uint64_t>(v);
  return big_integer(uint128_digits(v));
}

// The exact decimal text: every digit of the unscaled value, the point `scale` digits from the end.
std::string decimal_text(__int128 unscaled, uint8_t scale) {
  std::string digits = int128_digits(unscaled);
  bool negative = digits[0] == '-';
  // The sign is taken off while the point is placed, so that the length counts digits alone;
  // otherwise the padding of small negative numbers would be one zero short.
  if (negative) digits.erase(0, 1);
  if (scale > 0) {
    // Pads until at least one digit stands before the point. For 5 at scale 2, two zeros make 005
    // and the point goes in after the first digit: 0.05. For 12 at scale 2, one zero gives 0.12.
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, ".");
  }
  if (negative) digits.insert(0, "-");
  return digits;
}

// The exact decimal text turned into the nearest double (strtod rounds correctly).
double decimal_to_double(__int128 unscaled, uint8_t scale) {
  return std::strtod(decimal_text(unscaled, scale).c_str(), nullptr);
}

// DuckDB stores a DECIMAL in the smallest integer that fits its width, so the internal type
// decides how the column is read. The result is widened to 128 bits with its sign kept, and the
// scale is left to the caller. Any internal type other than the three listed is read as a hugeint.
__int128 decimal_unscaled(duckdb_type internal, const void* data, idx_t row) {
  switch (internal) {
    case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t*>(data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t*>(data)[row];
    case DUCKDB_TYPE_BIGINT: return static_cast<const int64_t*>(data)[row];
    default: return from_hugeint(static_cast<const duckdb_hugeint*>(data)[row]);
  }
}

// ---------------------------------------------------------------------------------------------
// Any value as a DuckDB value object, so that DuckDB's own cast to VARCHAR gives its text. This is
// the route for every type the mapping does not convert directly (TIME, INTERVAL, BLOB, UUID,
// LIST, STRUCT, MAP, ...): the text is exactly what `CAST(x AS VARCHAR)` prints, nested values
// included, without us re-implementing DuckDB's formatting.

template <class T>
T load(const void* data, idx_t row) {
  // T has to be the column's stored type, because its size sets the distance between rows; nothing
  // here checks that. The caller tests the row for NULL first, since the slot of a NULL row holds
  // no meaningful value.
  return static_cast<const T*>(data)[row];
}

std::string string_at(const void* data, idx_t row) {
  // The pointer must lead into the vector and not to a copy of the struct: short strings lie
  // inside the struct itself, so their data would go away with the copy. The const_cast is there
  // because duckdb_string_t_data takes a non-const pointer.
  auto* s = const_cast<duckdb_string_t*>(static_cast<const duckdb_string_t*>(data) + row);
  // Copied by length, so zero bytes inside a BLOB or a string are kept.
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

bool row_valid(duckdb_vector vec, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vec);
  // DuckDB returns no validity mask when the vector has no NULLs, so a null pointer means that the
  // row is valid.
  return !validity || duckdb_validity_row_is_valid(validity, row);
}

// BIGNUM's stored form: a three-byte header whose top bit is set for non-negative numbers, then the
// magnitude big-endian; for negative numbers header and payload are bit-inverted. DuckDB 1.4's
// duckdb_create_bignum reads the magnitude big-endian as well (its header comment says little
// endian, but the value it builds is the byte-reversed number then), so the bytes go in as stored;
// the tests compare the result with DuckDB's own cast to catch a change here.
OwnedValue bignum_value(const std::string& blob) {
  // A stored form too short to hold the header gives a NULL value; without this test the iterator
  // below would start past the end.
  if (blob.size() < 3) return OwnedValue(duckdb_create_null_value());
  bool negative = (static_cast<unsigned char>(blob[0]) & 0x80) == 0;
  std::vector<uint8_t> magnitude(blob.begin() + 3, blob.end());
  // Undoes the inversion of the payload, so a stored byte of 0xFE becomes 0x01. The header is only
  // used for the sign and needs no such step.
  if (negative)
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
  return OwnedValue(duckdb_create_bignum(duckdb_bignum{magnitude.data(), magnitude.size(), negative}));
}

// Declared ahead because child_value and engine_value call each other to descend into nested
// values.
OwnedValue engine_value(duckdb_vector vec, duckdb_logical_type type, idx_t row);

// Reads the child's type from the vector itself. Struct fields, map keys, map values and union
// members come this way; lists and arrays already know their one child type and call engine_value
// directly.
OwnedValue child_value(duckdb_vector child, idx_t row) {
  LogicalType type(duckdb_vector_get_column_type(child));
  return engine_value(child, type.handle, row);
}

// The raw handles for a create call. The C API refuses a null array even for zero items (an empty
// list), so the array is never empty; the count passed alongside stays the real one.
std::vector<duckdb_value> handles(const std::vector<OwnedValue>& values) {
  std::vector<duckdb_value> out;
  // One slot more than the values need, so that the placeholder for an empty list fits as well.
  out.reserve(values.size() + 1);
  // These are borrowed handles: the vector of OwnedValue has to outlive the create call that
  // receives the result.
  for (const auto& v : values) out.push_back(v.handle);
  if (out.empty()) out.push_back(nullptr);
  return out;
}

OwnedValue engine_value(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  // The NULL test is made at each level of the recursion, so a NULL inside a list or a struct
  // becomes a NULL value there, and callers need not test the children.
  if (!row_valid(vec, row)) return OwnedValue(duckdb_create_null_value());
  const void* data = duckdb_vector_get_data(vec);
  // Stays null when no case matches or when a create call fails; both end in the throw after the
  // switch.
  duckdb_value out = nullptr;
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: out = duckdb_create_bool(load<bool>(data, row)); break;
    case DUCKDB_TYPE_TINYINT: out = duckdb_create_int8(load<int8_t>(data, row)); break;
    case DUCKDB_TYPE_SMALLINT: out = duckdb_create_int16(load<int16_t>(data, row)); break;
    case DUCKDB_TYPE_INTEGER: out = duckdb_create_int32(load<int32_t>(data, row)); break;
    case DUCKDB_TYPE_BIGINT: out = duckdb_create_int64(load<int64_t>(data, row)); break;
    case DUCKDB_TYPE_UTINYINT: out = duckdb_create_uint8(load<uint8_t>(data, row)); break;
    case DUCKDB_TYPE_USMALLINT: out = duckdb_create_uint16(load<uint16_t>(data, row)); break;
    case DUCKDB_TYPE_UINTEGER: out = duckdb_create_uint32(load<uint32_t>(data, row)); break;
    case DUCKDB_TYPE_UBIGINT: out = duckdb_create_uint64(load<uint64_t>(data, row)); break;
    case DUCKDB_TYPE_HUGEINT: out = duckdb_create_hugeint(load<duckdb_hugeint>(data, row)); break;
    case DUCKDB_TYPE_UHUGEINT: out = duckdb_create_uhugeint(load<duckdb_uhugeint>(data, row)); break;
    case DUCKDB_TYPE_FLOAT: out = duckdb_create_float(load<float>(data, row)); break;
    case DUCKDB_TYPE_DOUBLE: out = duckdb_create_double(load<double>(data, row)); break;
    case DUCKDB_TYPE_DATE: out = duckdb_create_date(load<duckdb_date>(data, row)); break;
    case DUCKDB_TYPE_TIME: out = duckdb_create_time(load<duckdb_time>(data, row)); break;
    case DUCKDB_TYPE_TIME_NS: out = duckdb_create_time_ns(load<duckdb_time_ns>(data, row)); break;
    case DUCKDB_TYPE_TIME_TZ: out = duckdb_create_time_tz_value(load<duckdb_time_tz>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP: out = duckdb_create_timestamp(load<duckdb_timestamp>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP_TZ: out = duckdb_create_timestamp_tz(load<duckdb_timestamp>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP_S: out = duckdb_create_timestamp_s(load<duckdb_timestamp_s>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP_MS: out = duckdb_create_timestamp_ms(load<duckdb_timestamp_ms>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP_NS: out = duckdb_create_timestamp_ns(load<duckdb_timestamp_ns>(data, row)); break;
    case DUCKDB_TYPE_INTERVAL: out = duckdb_create_interval(load<duckdb_interval>(data, row)); break;
    case DUCKDB_TYPE_VARCHAR: {
      std::string s = string_at(data, row);
      // The length is passed explicitly, so the text does not end at its first zero byte.
      out = duckdb_create_varchar_length(s.data(), s.size());
      break;
    }
    case DUCKDB_TYPE_BLOB: {
      std::string s = string_at(data, row);
      out = duckdb_create_blob(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      break;
    }
    case DUCKDB_TYPE_BIT: {
      std::string s = string_at(data, row);
      // duckdb_bit takes a non-const data pointer, which the local copy can give without a cast.
      out = duckdb_create_bit(duckdb_bit{reinterpret_cast<uint8_t*>(s.data()), s.size()});
      break;
    }
    case DUCKDB_TYPE_BIGNUM: return bignum_value(string_at(data, row));
    case DUCKDB_TYPE_UUID: {
      // Stored with the top bit flipped so that UUIDs sort as unsigned; the API takes the plain value.
      duckdb_hugeint h = load<duckdb_hugeint>(data, row);
      // The exclusive or flips the top bit back: a stored upper half of 0x8000000000000000 becomes
      // 0.
      out = duckdb_create_uuid(duckdb_uhugeint{h.lower, static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63)});
      break;
    }
    case DUCKDB_TYPE_DECIMAL: {
      // The number is passed as a hugeint whatever its stored size; width and scale come from the
      // type, so DuckDB puts the point in the right place.
      duckdb_decimal d{duckdb_decimal_width(type), duckdb_decimal_scale(type),
                       to_hugeint(decimal_unscaled(duckdb_decimal_internal_type(type), data, row))};
      out = duckdb_create_decimal(d);
      break;
    }
    case DUCKDB_TYPE_ENUM: {
      uint64_t index = 0;
      // A row holds only an index into the enum's dictionary, stored in the smallest unsigned type
      // that fits the dictionary. Reading it with the wrong size would pick the wrong entry.
      switch (duckdb_enum_internal_type(type)) {
        case DUCKDB_TYPE_UTINYINT: index = load<uint8_t>(data, row); break;
        case DUCKDB_TYPE_USMALLINT: index = load<uint16_t>(data, row); break;
        default: index = load<uint32_t>(data, row); break;
      }
      out = duckdb_create_enum_value(type, index);
      break;
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
      // The rows of a list column share one child vector, and each row's entry names its part of
      // it. An entry with offset 5 and length 2 covers child rows 5 and 6.
      auto entry = load<duckdb_list_entry>(data, row);
      duckdb_vector child = duckdb_list_vector_get_child(vec);
      if (duckdb_get_type_id(type) == DUCKDB_TYPE_LIST) {
        LogicalType child_type(duckdb_list_type_child_type(type));
        std::vector<OwnedValue> items;
        for (idx_t i = 0; i < entry.length; ++i)
          items.push_back(engine_value(child, child_type.handle, entry.offset + i));
        auto raw = handles(items);
        // The count is taken from items and not from raw, which has one placeholder element when
        // the list is empty.
        out = duckdb_create_list_value(child_type.handle, raw.data(), items.size());
      } else {
        // A map's entries are a list of STRUCT(key, value).
        duckdb_vector keys_vec = duckdb_struct_vector_get_child(child, 0);
        duckdb_vector values_vec = duckdb_struct_vector_get_child(child, 1);
        std::vector<OwnedValue> keys, values;
        // Keys and values are read at the same child row and pushed together, so position i in
        // both vectors belongs to the same map entry.
        for (idx_t i = 0; i < entry.length; ++i) {
          keys.push_back(child_value(keys_vec, entry.offset + i));
          values.push_back(child_value(values_vec, entry.offset + i));
        }
        auto raw_keys = handles(keys), raw_values = handles(values);
        // Unlike the list call, this one takes the whole map type, which describes both the key
        // and the value.
        out = duckdb_create_map_value(type, raw_keys.data(), raw_values.data(), keys.size());
      }
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      idx_t size = duckdb_array_type_array_size(type);
      duckdb_vector child = duckdb_array_vector_get_child(vec);
      LogicalType child_type(duckdb_array_type_child_type(type));
      std::vector<OwnedValue> items;
      // Arrays have a fixed size and so no entry with an offset: row 2 of an INTEGER[3] column
      // starts at child row 6 and ends at 8.
      for (idx_t i = 0; i < size; ++i) items.push_back(engine_value(child, child_type.handle, row * size + i));
      auto raw = handles(items);
      out = duckdb_create_array_value(child_type.handle, raw.data(), items.size());
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      idx_t n = duckdb_struct_type_child_count(type);
      std::vector<OwnedValue> fields;
      // Each field has its own child vector with one slot per struct row, so the row number is
      // passed on unchanged.
      for (idx_t i = 0; i < n; ++i) fields.push_back(child_value(duckdb_struct_vector_get_child(vec, i), row));
      auto raw = handles(fields);
      // No count is passed: DuckDB takes the number of fields from the type, so the handles must
      // match its fields in number and order.
      out = duckdb_create_struct_value(type, raw.data());
      break;
    }
    case DUCKDB_TYPE_UNION: {
      // Stored as a struct whose first child is the tag and the members follow.
      auto tag = static_cast<const uint8_t*>(duckdb_vector_get_data(duckdb_struct_vector_get_child(vec, 0)))[row];
      // The tag counts members from zero while child 0 is the tag itself, so tag 0 selects child
      // 1. The member stays in a named OwnedValue because its handle is used by the create call
      // below.
      OwnedValue member = child_value(duckdb_struct_vector_get_child(vec, idx_t{tag} + 1), row);
      out = duckdb_create_union_value(type, tag, member.handle);
      break;
    }
    case DUCKDB_TYPE_SQLNULL: out = duckdb_create_null_value(); break;
    default: break;
  }
  if (!out) throw DuckError("cannot read a value of type " + type_name(type));
  return OwnedValue(out);
}

// Rebuilds the cell as a DuckDB value and asks that value for its text. The value is held in a
// local until the text has been fetched.
std::string engine_text(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  OwnedValue v = engine_value(vec, type, row);
  return take_c_string(duckdb_get_varchar(v.handle), "");
}

// ---------------------------------------------------------------------------------------------
// Dates and timestamps in the mapping's text form. Years outside 1..9999 and the infinities have
// no such form and take DuckDB's own text ("infinity", "0044-03-15 (BC)", ...).

constexpr int64_t MICROS_PER_SECOND = 1000000;

Value date_value(duckdb_vector vec, duckdb_logical_type type, idx_t row, duckdb_date d) {
  // DuckDB marks the infinite dates with plus and minus the int32 maximum, so the lower one is the
  // negated maximum and not the int32 minimum. They are sorted out before the conversion because
  // they are not real day counts.
  if (d.days != std::numeric_limits<int32_t>::max() && d.days != -std::numeric_limits<int32_t>::max()) {
    duckdb_date_struct s = duckdb_from_date(d);
    // The year is padded to four digits, so the year 999 prints as 0999 and dates in this form
    // sort as text.
    if (s.year >= 1 && s.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", s.year, s.month, s.day);
  }
  return engine_text(vec, type, row);
}

// A stored timestamp in microseconds, or nothing for the infinities and values out of range.
enum class TimeUnit { SECONDS, MILLIS, MICROS, NANOS };

std::optional<int64_t> timestamp_micros(int64_t raw, TimeUnit unit) {
  constexpr int64_t INF = std::numeric_limits<int64_t>::max();
  // The infinities are marked in the stored number whatever its unit, so they must be recognised
  // before any scaling.
  if (raw == INF || raw == -INF) return std::nullopt;
  int64_t micros = raw;
  switch (unit) {
    case TimeUnit::SECONDS:
      // A timestamp in seconds covers far more time than one in microseconds: anything above
      // 9223372036854 seconds overflows here. Such a value yields nothing, and timestamp_value
      // then falls back to DuckDB's text.
      if (__builtin_mul_overflow(raw, MICROS_PER_SECOND, &micros)) return std::nullopt;
      break;
    case TimeUnit::MILLIS:
      if (__builtin_mul_overflow(raw, int64_t{1000}, &micros)) return std::nullopt;
      break;
    case TimeUnit::MICROS: break;
    // For -1 ns the division gives 0 and the remainder is -1, so the result is -1 microsecond,
    // which is still in 1969; plain truncation would move it to 1970. Digits below a microsecond
    // are dropped: 1999 ns gives 1.
    case TimeUnit::NANOS:
      // Floor, so that an instant before 1970 keeps its whole second.
      micros = raw / 1000 - (raw % 1000 < 0 ? 1 : 0);
      break;
  }
  return micros;
}

Value timestamp_value(duckdb_vector vec, duckdb_logical_type type, idx_t row, TimeUnit unit, const char* suffix) {
  // Each DuckDB timestamp type is a struct around one 64-bit integer, so a single load serves all
  // of them and the unit tells them apart.
  if (auto micros = timestamp_micros(load<int64_t>(duckdb_vector_get_data(vec), row), unit)) {
    duckdb_timestamp_struct s = duckdb_from_timestamp(duckdb_timestamp{*micros});
    if (s.date.year >= 1 && s.date.year <= 9999) {
      std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", s.date.year, s.date.month, s.date.day,
                                    s.time.hour, s.time.min, s.time.sec);
      // The fraction appears only when it is not zero, and then with six digits: 50000
      // microseconds print as .050000.
      if (s.time.micros) out += fmt::format(".{:06}", s.time.micros);
      // The suffix belongs to this form alone; the fallback below returns DuckDB's text without
      // it.
      return out + suffix;
    }
  }
  // Reached for an infinity, for a value that does not fit in microseconds and for a year outside
  // the range. It reads the cell again in its own unit, so the failed scaling has no effect on the
  // text.
  return engine_text(vec, type, row);
}

// One cell in the mapping's form.
Value cell_value(duckdb_vector vec, duckdb_logical_type type, duckdb_type id, const void* data, idx_t row,
                 bool exact_decimals) {
  // The caller has already skipped NULL cells, and id and data must belong to type and vec;
  // passing them in saves looking them up again for each cell.
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return load<bool>(data, row);
    case DUCKDB_TYPE_TINYINT: return load<int8_t>(data, row);
    case DUCKDB_TYPE_SMALLINT: return load<int16_t>(data, row);
    case DUCKDB_TYPE_INTEGER: return load<int32_t>(data, row);
    case DUCKDB_TYPE_BIGINT: return load<int64_t>(data, row);
    case DUCKDB_TYPE_UTINYINT: return load<uint8_t>(data, row);
    case DUCKDB_TYPE_USMALLINT: return load<uint16_t>(data, row);
    case DUCKDB_TYPE_UINTEGER: return load<uint32_t>(data, row);
    case DUCKDB_TYPE_UBIGINT: return load<uint64_t>(data, row);
    case DUCKDB_TYPE_HUGEINT: return integer_value(from_hugeint(load<duckdb_hugeint>(data, row)));
    case DUCKDB_TYPE_UHUGEINT: {
      auto u = load<duckdb_uhugeint>(data, row);
      return unsigned_value((static_cast<unsigned __int128>(u.upper) << 64) | u.lower);
    }
    // Widening is exact but shows the float's real value: 0.1 stored as FLOAT becomes
    // 0.10000000149011612.
    case DUCKDB_TYPE_FLOAT: return static_cast<double>(load<float>(data, row));
    case DUCKDB_TYPE_DOUBLE: return load<double>(data, row);
    case DUCKDB_TYPE_DECIMAL:
      // With exact_decimals the decimal keeps all its digits as text; otherwise it becomes a
      // double, which cannot hold every digit of a wide decimal.
      if (exact_decimals)
        return exact_decimal(
            decimal_text(decimal_unscaled(duckdb_decimal_internal_type(type), data, row), duckdb_decimal_scale(type)));
      return decimal_to_double(decimal_unscaled(duckdb_decimal_internal_type(type), data, row),
                               duckdb_decimal_scale(type));
    case DUCKDB_TYPE_VARCHAR: return string_at(data, row);
    case DUCKDB_TYPE_DATE: return date_value(vec, type, row, load<duckdb_date>(data, row));
    case DUCKDB_TYPE_TIMESTAMP: return timestamp_value(vec, type, row, TimeUnit::MICROS, "");
    case DUCKDB_TYPE_TIMESTAMP_S: return timestamp_value(vec, type, row, TimeUnit::SECONDS, "");
    case DUCKDB_TYPE_TIMESTAMP_MS: return timestamp_value(vec, type, row, TimeUnit::MILLIS, "");
    case DUCKDB_TYPE_TIMESTAMP_NS: return timestamp_value(vec, type, row, TimeUnit::NANOS, "");
    // The stored value counts from the epoch in UTC, so the text is in UTC whatever the session's
    // time zone, and the suffix says so.
    case DUCKDB_TYPE_TIMESTAMP_TZ: return timestamp_value(vec, type, row, TimeUnit::MICROS, "+00:00");
    case DUCKDB_TYPE_SQLNULL: return nullptr;
    default: return engine_text(vec, type, row);
  }
}

// Integers wider than 64 bits bind as HUGEINT when they fit in 128 bits; wider ones bind as their
// digits in a VARCHAR, which DuckDB casts where the statement needs a number (nothing is lost).
bool parse_int128(const std::string& text, __int128& out) {
  std::size_t i = 0;
  bool negative = false;
  // Takes at most one sign. The index moves past it, so an empty string and a lone sign both fail
  // the next test.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  unsigned __int128 mag = 0;
  // The negative range reaches one further than the positive one: 2^127 is allowed with a minus
  // sign and 2^127 - 1 without.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so mag never passes the limit. With a limit of 127, the digits 12
    // followed by 8 are refused because 12 is greater than (127 - 8) / 10 = 11, while 12 followed
    // by 7 is accepted.
    if (mag > (limit - static_cast<unsigned>(c - '0')) / 10) return false;
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  // Negated as an unsigned number, so that a magnitude of 2^127 turns into the lowest value
  // without signed overflow. On the failing paths above, out is left untouched.
  out = negative ? static_cast<__int128>(static_cast<unsigned __int128>(0) - mag) : static_cast<__int128>(mag);
  return true;
}

// A result's columns, their types' names and its count of changed rows; DuckError for a column
// whose type the C API leaves undescribed.
Result read_result_head(duckdb_result& res) {
  Result out;
  out.rows_changed = static_cast<std::int64_t>(duckdb_rows_changed(&res));
  const idx_t ncols = duckdb_column_count(&res);
  for (idx_t c = 0; c < ncols; ++c) {
    const char* name = duckdb_column_name(&res, c);
    // A null name would be undefined behaviour for std::string, so it becomes an empty one.
    out.columns.emplace_back(name ? name : "");
    const LogicalType type(duckdb_column_logical_type(&res, c));
    // A few newer types (TIME_NS in DuckDB 1.4) come through the C API without a usable type.
    if (!type.handle || duckdb_get_type_id(type.handle) == DUCKDB_TYPE_INVALID)
      throw DuckError(
          fmt::format("cannot read column {}: DuckDB does not describe its type to this client; "
                      "cast it to VARCHAR in the query",
                      quote_ident(out.columns.back())));
    // Added in step with the column's name, so columns and types have the same length and order.
    out.types.push_back(type_name(type.handle));
  }
  return out;
}

// Each column's logical type (held for the reads) and its type id.
void column_types(duckdb_result& res, idx_t ncols, std::vector<LogicalType>& types, std::vector<duckdb_type>& ids) {
  for (idx_t c = 0; c < ncols; ++c) {
    // Both vectors grow together, so index c means the same column in each. The ids are looked up
    // once here and not once per cell.
    types.emplace_back(duckdb_column_logical_type(&res, c));
    ids.push_back(duckdb_get_type_id(types.back().handle));
  }
}

}  // namespace

namespace detail {

// Reads column by column within each chunk. A max_rows of 0 means no limit.
Result read_result(duckdb_result& res, std::size_t max_rows, bool exact_decimals) {
  Result out = read_result_head(res);
  const idx_t ncols = out.columns.size();
  std::vector<LogicalType> types;
  std::vector<duckdb_type> ids;
  column_types(res, ncols, types, ids);
  while (true) {
    // The chunk lives for one pass of the loop. The vectors, data and validity pointers taken from
    // it end with it, so the cells are turned into Values before the next fetch.
    DataChunk chunk{duckdb_fetch_chunk(res)};
    if (!chunk.handle) break;
    idx_t n = duckdb_data_chunk_get_size(chunk.handle);
    if (n == 0) break;
    std::size_t first = out.rows.size();
    // Trims the last chunk: with max_rows 3000 and chunks of 2048 rows, the second chunk gives
    // only 952.
    if (max_rows && first + n > max_rows) n = max_rows - first;
    // The new rows start out full of null Values, which is why NULL cells can simply be skipped
    // below.
    out.rows.resize(first + n, std::vector<Value>(ncols));
    for (idx_t c = 0; c < ncols; ++c) {
      duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.handle, c);
      const void* data = duckdb_vector_get_data(vec);
      uint64_t* validity = duckdb_vector_get_validity(vec);
      for (idx_t r = 0; r < n; ++r) {
        if (validity && !duckdb_validity_row_is_valid(validity, r)) continue;  // stays null
        out.rows[first + r][c] = cell_value(vec, types[c].handle, ids[c], data, r, exact_decimals);
      }
    }
    // Leaves before another chunk is fetched once the limit is reached.
    if (max_rows && out.rows.size() >= max_rows) break;
  }
  return out;
}

// The same reading under a bound on rows, bytes and the size of single values. It goes row by row,
// since the size of a row is known only after its cells have been converted.
Result read_result(duckdb_result& res, const readbound::Bound& bound, bool exact_decimals) {
  Result out = read_result_head(res);
  const idx_t ncols = out.columns.size();
  std::vector<LogicalType> types;
  std::vector<duckdb_type> ids;
  column_types(res, ncols, types, ids);
  // The running total of bytes over the cells stored so far.
  std::size_t kept = 0;
  // These three are allocated once and filled again for each chunk; their pointers are valid only
  // while that chunk is held.
  std::vector<duckdb_vector> vecs(ncols);
  std::vector<const void*> data(ncols);
  std::vector<uint64_t*> validity(ncols);
  while (true) {
    DataChunk chunk{duckdb_fetch_chunk(res)};
    if (!chunk.handle) break;
    const idx_t n = duckdb_data_chunk_get_size(chunk.handle);
    if (n == 0) break;
    for (idx_t c = 0; c < ncols; ++c) {
      vecs[c] = duckdb_data_chunk_get_vector(chunk.handle, c);
      data[c] = duckdb_vector_get_data(vecs[c]);
      validity[c] = duckdb_vector_get_validity(vecs[c]);
    }
    // Row by row, so that the bound's bytes stop the reading between two rows.
    for (idx_t r = 0; r < n; ++r) {
      // Asked before a row is begun, so a row is returned with all its columns or not at all. The
      // answer depends on the rows and bytes already taken, so the last row accepted can carry the
      // total past the byte bound.
      if (!readbound::may_begin_row(out.rows.size(), kept, bound, out.cuts)) return out;
      std::vector<Value> row(ncols);
      for (idx_t c = 0; c < ncols; ++c) {
        if (validity[c] && !duckdb_validity_row_is_valid(validity[c], r)) continue;  // stays null
        if (ids[c] == DUCKDB_TYPE_VARCHAR) {
          // Only the kept bytes are copied out of DuckDB's chunk.
          auto* text = const_cast<duckdb_string_t*>(static_cast<const duckdb_string_t*>(data[c]) + r);
          row[c] = readbound::cut_value(std::string_view(duckdb_string_t_data(text), duckdb_string_t_length(*text)),
                                        bound, out.cuts);
        } else {
          row[c] = cell_value(vecs[c], types[c].handle, ids[c], data[c], r, exact_decimals);
          // Other types can produce text too, such as lists, blobs and big integers. Their length
          // is known only once the text exists, so they are cut afterwards. A max_value_bytes of 0
          // skips this cut.
          if (row[c].is_string() && bound.max_value_bytes != 0 &&
              row[c].get_ref<const std::string&>().size() > bound.max_value_bytes)
            row[c] = readbound::cut_value(row[c].get_ref<const std::string&>(), bound, out.cuts);
        }
        // Counted after the cut, so only what is returned uses up the bound. NULL cells have left
        // the loop body earlier and add nothing.
        kept += readbound::value_bytes(row[c]);
      }
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

// The type of the Value picks the bind call. DuckDB numbers parameters from 1, and the same index
// appears in the error messages.
void bind_param(duckdb_prepared_statement stmt, idx_t index, const Value& v) {
  // Starts as an error so that a Value type without a bind call, which ends in the default case,
  // is reported and not silently left unbound.
  duckdb_state state = DuckDBError;
  switch (v.type()) {
    case Value::value_t::null: state = duckdb_bind_null(stmt, index); break;
    case Value::value_t::boolean: state = duckdb_bind_boolean(stmt, index, v.get<bool>()); break;
    case Value::value_t::number_integer: state = duckdb_bind_int64(stmt, index, v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // A number that fits in a BIGINT is bound as one even if it was held as unsigned, so 5 gets
      // the same SQL type either way. Only values above 9223372036854775807 bind as UBIGINT.
      state = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? duckdb_bind_int64(stmt, index, static_cast<std::int64_t>(u))
                  : duckdb_bind_uint64(stmt, index, u);
      break;
    }
    case Value::value_t::number_float: state = duckdb_bind_double(stmt, index, v.get<double>()); break;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      __int128 big = 0;
      if (is_big_integer(v)) {
        // A big integer is a string that starts with a mark; the mark is removed so that only the
        // number reaches DuckDB.
        std::string digits = s.substr(std::strlen(BIG_INTEGER_MARK));
        state = parse_int128(digits, big) ? duckdb_bind_hugeint(stmt, index, to_hugeint(big))
                                          : duckdb_bind_varchar_length(stmt, index, digits.data(), digits.size());
      } else {
        // Bound with its length, so a zero byte does not end the text.
        state = duckdb_bind_varchar_length(stmt, index, s.data(), s.size());
      }
      break;
    }
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      state = duckdb_bind_blob(stmt, index, b.data(), b.size());
      break;
    }
    case Value::value_t::array:
    case Value::value_t::object:
      // Lists and mappings are refused by name before any bind call is made for them.
      throw DuckError(
          fmt::format("parameter {}: a {} cannot be bound as a value", index, v.is_array() ? "list" : "mapping"));
    default: break;
  }
  if (state == DuckDBError) throw DuckError(fmt::format("could not bind parameter {}", index));
}

}  // namespace detail

}  // namespace qel::duck
