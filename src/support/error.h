#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zentavo {

// What a caller may branch on. The message is what users read; code asks the kind, never
// the text. A wrapped error keeps the kind of its cause.
enum class ErrorKind {
  kFailure,         // nothing a caller tells apart
  kHelpRequested,   // an option set was asked for help and has written its usage listing
  kInvalidRequest,  // an HTTP request that could not be made: its URL does not parse
  kNoAnswer,        // no HTTP answer: lookup, connection, proxy, TLS, redirects, framing
  kUnreadBody,      // an HTTP answer came, but its body could not be read whole
  kMalformedUrl,    // a WebSocket address that is not a ws or wss URL
  kLocal,           // a cause on this machine, not the peer's: a named trust file, the random source
  kRefused,         // the client refused what it received: a redirect to plain http, a checksum
  kPeerClosed,      // a send ended by the service's close frame: a receive failure, in truth
};

// A failure: a message, its kind and an optional note. Wrapping with a prefix gives the
// message "prefix: cause" and keeps the cause's kind and note.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailure)
      : message_(std::move(message)), kind_(kind) {}

  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.message_, cause.kind_);
    e.note_ = cause.note_;
    return e;
  }

  // The same failure as another kind.
  Error withKind(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  // The same failure with a note: a line of its own that follows the message where it is
  // printed (a message whose wording is fixed can still say more).
  Error withNote(std::string note) const {
    Error e = *this;
    e.note_ = std::move(note);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::string& note() const { return note_; }

 private:
  std::string message_;
  ErrorKind kind_;
  std::string note_;
};

// Either a value or an Error. Nothing is thrown across module boundaries; callers test ok().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zentavo
