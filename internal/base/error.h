// Error values shared by every module.
//
// An Error is an immutable, cheap-to-copy value: its text, an optional wrapped
// cause, for a combined error the list of its members, and an optional condition
// code. Errors are returned, never thrown.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalin::base {

// Conditions a caller may need to recognise through any number of wraps and joins.
enum class Code {
  kNone,
  kCanceled,          // the cancellation context ended ("context canceled")
  kDeadlineExceeded,  // a deadline passed ("context deadline exceeded")
  kNotExist,          // a file or directory does not exist (ENOENT)
  kEOF,               // end of input ("EOF")
  kExist,             // a file already exists (EEXIST)
  kPermission,        // EACCES or EPERM
};

class Error {
 public:
  // A plain error with the given text and, optionally, a condition code.
  explicit Error(std::string text, Code code = Code::kNone);

  // The full text: for a wrapped error "prefix: cause", for a combined error
  // the member texts joined by "\n".
  const std::string& text() const { return impl_->text; }
  Code code() const { return impl_->code; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return impl_->cause.get(); }
  // The members of a combined error; empty for any other error.
  const std::vector<Error>& errors() const { return impl_->errors; }
  // The OS error number this error was made from, 0 if none.
  int sysErrno() const { return impl_->sysErrno; }

  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  friend Error wrap(std::string_view prefix, const Error& cause);
  friend Error wrapText(std::string text, const Error& cause);
  friend Error join(const std::vector<Error>& errors);
  friend Error sysError(std::string_view op, int errnum);
  struct Impl {
    std::string text;
    Code code = Code::kNone;
    int sysErrno = 0;
    std::shared_ptr<const Error> cause;
    std::vector<Error> errors;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "prefix: <cause text>", keeping the cause for is().
[[nodiscard]] Error wrap(std::string_view prefix, const Error& cause);
// An error whose text is given whole (for formats where the cause sits inside the
// text, such as "... failed: %w (output=%q)"); the cause stays attached for is().
[[nodiscard]] Error wrapText(std::string text, const Error& cause);
// The combined error of several errors: texts joined by "\n", each kept.
// A single error is returned as is.
[[nodiscard]] Error join(const std::vector<Error>& errors);
// True when err, or anything it wraps or combines, carries the condition.
[[nodiscard]] bool is(const Error& err, Code code);
// True when err, or anything it wraps or combines, was made from this errno.
[[nodiscard]] bool isErrno(const Error& err, int errnum);

// The text the system gives an errno, in lower case as platform failures are
// written: "no such file or directory", "permission denied".
[[nodiscard]] std::string errnoText(int errnum);
// "op: <errno text>" (op may be empty: then just the errno text), with the
// condition code for ENOENT, EEXIST, EACCES/EPERM, ECANCELED.
[[nodiscard]] Error sysError(std::string_view op, int errnum);

// The cancellation and deadline errors, with their usual texts.
[[nodiscard]] Error canceledError();
[[nodiscard]] Error deadlineError();
// The end-of-input error, "EOF".
[[nodiscard]] Error eofError();

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail(err);`
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace quorvalin::base
