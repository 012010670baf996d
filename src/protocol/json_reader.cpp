#include "protocol/json_reader.h"

// The parser's template definitions; the library's compiled part is boost_json_impl.cpp.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/json_fields.h"
#include "protocol/uuid.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace zentavo::protocol {
namespace {

namespace json = boost::json;
using namespace json_fields;

// One record type as the parser fills it: which field a key names, and what each value does.
// A field holds one string unless isList says it holds a list of strings.
class RecordFields {
 public:
  virtual ~RecordFields() = default;
  virtual FieldId match(std::string_view key) const = 0;
  virtual std::string_view name(FieldId field) const = 0;
  virtual bool isList(FieldId) const { return false; }
  virtual void clearList(FieldId) {}
  virtual void append(FieldId, std::string) {}
  // A text the field cannot hold (a malformed UUID) is an error.
  virtual Status set(FieldId field, std::string text) = 0;
};

// The key table of one record type.
template <std::size_t N>
class TableFields : public RecordFields {
 public:
  explicit TableFields(const FieldName (&table)[N]) : table_(table) {}
  FieldId match(std::string_view key) const override { return matchKey(key, table_); }
  std::string_view name(FieldId field) const override {
    for (const FieldName& f : table_) {
      if (f.id == field) return f.key;
    }
    return "";
  }

 private:
  const FieldName (&table_)[N];
};

class ResponseFields final : public TableFields<std::size(kResponseFields)> {
 public:
  explicit ResponseFields(Response& out) : TableFields(kResponseFields), out_(out) {}
  Status set(FieldId field, std::string text) override {
    switch (field) {
      case FieldId::kSubmissionId: {
        Result<Uuid> id = parseUuid(text);
        if (!id) return id.error();
        out_.SubmissionID = *id;
        break;
      }
      case FieldId::kStatus: out_.Status = std::move(text); break;
      case FieldId::kType: out_.Type = std::move(text); break;
      case FieldId::kOutput: out_.Output = std::move(text); break;
      default: break;
    }
    return {};
  }

 private:
  Response& out_;
};

class AcceleratorFields final : public TableFields<std::size(kAcceleratorFields)> {
 public:
  explicit AcceleratorFields(AcceleratorListResponse& out) : TableFields(kAcceleratorFields), out_(out) {}
  bool isList(FieldId) const override { return true; }
  void clearList(FieldId) override { out_.Accelerators.clear(); }
  void append(FieldId, std::string text) override { out_.Accelerators.push_back(std::move(text)); }
  Status set(FieldId, std::string) override { return {}; }

 private:
  AcceleratorListResponse& out_;
};

class VersionFields final : public TableFields<std::size(kVersionFields)> {
 public:
  explicit VersionFields(GetLanguageVersionResponse& out) : TableFields(kVersionFields), out_(out) {}
  Status set(FieldId, std::string text) override {
    out_.Version = std::move(text);
    return {};
  }

 private:
  GetLanguageVersionResponse& out_;
};

// Events of the SAX parser, applied to one record. Semantic faults (a wrong type, a bad
// UUID) are recorded and parsing goes on, so that a syntax error anywhere in the value
// still takes precedence.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Set once, before parsing: the parser constructs its handler itself.
  RecordFields* record = nullptr;

  // The first fault of each kind is kept and decoding goes on.
  std::optional<Error> valueError;
  std::optional<Error> typeError;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) {
      topObject_ = true;
    } else {
      unexpected("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_array_begin(json::error_code&) {
    if (memberValue() && record->isList(current_)) {
      // A later duplicate replaces the earlier list.
      record->clearList(current_);
      list_ = current_;
      inList_ = true;
    } else {
      unexpected("array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    if (depth_ == 2) inList_ = false;  // an array nested in the list does not end it
    return close();
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (topObject_ && depth_ == 1) {
      std::string_view key(s.data(), s.size());
      if (!key_.empty()) {
        key_.append(key);
        key = key_;
      }
      current_ = record->match(key);
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!str_.empty()) {
      str_.append(text);
      text = str_;
    }
    string(text);
    str_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_bool(bool, json::error_code&) { return scalar("boolean"); }

  bool on_null(json::error_code&) {
    if (inList_ && depth_ == 2) {
      record->append(list_, {});  // a null entry is an empty name
    } else if (memberValue() && record->isList(current_)) {
      record->clearList(current_);
    }
    // A null string or UUID leaves the member as it is.
    if (depth_ == 1) current_ = FieldId::kNone;
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Whether the value now starting is the value of a member of the top object.
  bool memberValue() const { return topObject_ && depth_ == 1 && current_ != FieldId::kNone; }

  bool close() {
    --depth_;
    if (depth_ == 1) current_ = FieldId::kNone;
    return true;
  }

  void unexpected(std::string_view kind) {
    if (depth_ == 0) {
      recordType("cannot read a JSON " + std::string(kind) + " as an object");
    } else if (inList_ && depth_ == 2) {
      recordType("cannot read a JSON " + std::string(kind) + " as an element of \"" +
                 std::string(record->name(list_)) + "\"");
    } else if (memberValue()) {
      const char* want = record->isList(current_) ? "an array" : "a string";
      recordType("cannot read a JSON " + std::string(kind) + " as the value of \"" +
                 std::string(record->name(current_)) + "\", which must be " + want);
    }
  }

  bool scalar(std::string_view kind) {
    unexpected(kind);
    if (depth_ == 1) current_ = FieldId::kNone;
    return true;
  }

  void recordType(std::string message) {
    if (!typeError) typeError.emplace(std::move(message));
  }

  void string(std::string_view raw) {
    if (inList_ && depth_ == 2) {
      record->append(list_, text(raw));
      return;
    }
    if (!memberValue()) {
      if (depth_ == 0) unexpected("string");
      return;
    }
    if (record->isList(current_)) {
      unexpected("string");
    } else if (Status st = record->set(current_, text(raw)); !st && !valueError) {
      valueError = st.error();
    }
    current_ = FieldId::kNone;
  }

  // Decoded string text with each byte that is not valid UTF-8 replaced by U+FFFD.
  static std::string text(std::string_view raw) {
    if (support::utf8::valid(raw)) return std::string(raw);
    return support::utf8::sanitize(raw);
  }

  size_t depth_ = 0;  // arrays and objects open
  bool topObject_ = false;
  bool inList_ = false;  // directly inside the list list_
  FieldId current_ = FieldId::kNone;
  FieldId list_ = FieldId::kNone;
  std::string key_;
  std::string str_;
};

// Boost.JSON rejects an escaped surrogate without its partner; the service's reading rule
// makes it U+FFFD. Rewrites each such escape as \ufffd (the same length). Backslashes are
// taken in pairs with the character after them, so an escaped backslash is never mistaken
// for the start of an escape. Returns nothing when the text needs no change.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  auto hex4 = [&](size_t at, unsigned& v) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    return support::hexValue4(text.data() + at + 2, v);
  };
  size_t i = 0;
  while (i < text.size()) {  // an escape at the very end moves i one past the end
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    unsigned v;
    if (!hex4(i, v) || v < 0xD800 || v > 0xDFFF) {
      i += 2;
      continue;
    }
    unsigned low;
    if (v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

enum class Strictness { kFirstValue, kWholeBody };

// Reads input into record.
Status parse(std::string_view input, Strictness strictness, RecordFields&& record) {
  std::optional<std::string> fixed = replaceLoneSurrogates(input);
  std::string_view text = fixed ? std::string_view(*fixed) : input;

  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // replaced per byte by the handler
  opt.max_depth = 10000;
  json::basic_parser<Handler> parser(opt);
  Handler& h = parser.handler();
  h.record = &record;
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);

  if (ec == json::error::incomplete) {
    return Error(strictness == Strictness::kFirstValue ? "unexpected EOF"
                                                      : "unexpected end of JSON input");
  }
  if (ec) return Error("invalid JSON: " + ec.message());
  if (strictness == Strictness::kWholeBody) {
    for (size_t i = used; i < text.size(); ++i) {
      if (!support::isAsciiSpace(text[i])) {
        return Error("invalid JSON: unexpected data after the value at offset " +
                     std::to_string(i));
      }
    }
  }
  if (h.valueError) return *h.valueError;
  if (h.typeError) return *h.typeError;
  return {};
}

}  // namespace

Status ResponseReader::readGeneral(std::string_view message, ResponseView& out) {
  general_ = Response();
  Status st = parse(message, Strictness::kFirstValue, ResponseFields(general_));
  out.SubmissionID = general_.SubmissionID;
  out.Status = general_.Status;
  out.Type = general_.Type;
  out.Output = general_.Output;
  return st;
}

Result<AcceleratorListResponse> readAcceleratorList(std::string_view body) {
  AcceleratorListResponse out;
  if (Status st = parse(body, Strictness::kWholeBody, AcceleratorFields(out)); !st) {
    return st.error();
  }
  return out;
}

Result<GetLanguageVersionResponse> readLanguageVersion(std::string_view body) {
  GetLanguageVersionResponse out;
  if (Status st = parse(body, Strictness::kWholeBody, VersionFields(out)); !st) {
    return st.error();
  }
  return out;
}

namespace json_fields {

bool keyEqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    want = support::asciiToLower(want);
    if (i >= key.size()) return false;
    char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (support::asciiToLower(c) != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace json_fields

}  // namespace zentavo::protocol
