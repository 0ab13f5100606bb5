/*
 * Builds errors as immutable shared nodes: a wrap points to one cause, a join holds a list of
 * members, and both leave their own code at kNone. is() and isErrno() therefore find a condition
 * by walking that tree down to the node that carries it. System errors get their text and code
 * from the errno here.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quorvalin::base {

Error::Error(std::string text, Code code) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->code = code;
  impl_ = std::move(impl);
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return wrapText(std::move(text), cause);
}

Error wrapText(std::string text, const Error& cause) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

// An empty list gives an error with empty text, no members and no code.
Error join(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) impl->text.push_back('\n');
    impl->text.append(errors[i].text());
  }
  impl->errors = errors;
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

namespace {
// Depth first: the node itself, then its cause, then its members, stopping at the first match.
template <typename Pred>
bool anyInChain(const Error& err, const Pred& pred) {
  if (pred(err)) return true;
  if (const Error* c = err.cause(); c != nullptr && anyInChain(*c, pred)) return true;
  for (const Error& e : err.errors()) {
    if (anyInChain(e, pred)) return true;
  }
  return false;
}
}  // namespace

bool is(const Error& err, Code code) {
  // Plain wraps and joins carry kNone, so searching for it would match nearly every error.
  if (code == Code::kNone) return false;
  return anyInChain(err, [code](const Error& e) { return e.code() == code; });
}

bool isErrno(const Error& err, int errnum) {
  return anyInChain(err, [errnum](const Error& e) { return e.sysErrno() == errnum; });
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Only a capital not followed by another is lowered, so "Is a directory" becomes "is a
  // directory" while a text opening with an acronym keeps its capitals.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error sysError(std::string_view op, int errnum) {
  auto impl = std::make_shared<Error::Impl>();
  if (!op.empty()) impl->text.append(op).append(": ");
  impl->text.append(errnoText(errnum));
  impl->sysErrno = errnum;
  switch (errnum) {
    case ENOENT: impl->code = Code::kNotExist; break;
    case EEXIST: impl->code = Code::kExist; break;
    case EACCES:
    case EPERM: impl->code = Code::kPermission; break;
    case ECANCELED: impl->code = Code::kCanceled; break;
    // Other numbers keep kNone but can still be found with isErrno.
    default: break;
  }
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

Error canceledError() { return Error("context canceled", Code::kCanceled); }
Error deadlineError() { return Error("context deadline exceeded", Code::kDeadlineExceeded); }
Error eofError() { return Error("EOF", Code::kEOF); }

}  // namespace quorvalin::base
