// The judgement client's error: one of eleven kinds, each with a fixed code
// text and a message for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelle::brisquel {

enum class ErrorKind {
  NotConfigured,
  InvalidRequest,
  Unauthorized,
  ValidationFailed,
  RateLimited,
  Overloaded,
  Upstream,
  Network,
  Timeout,
  Decode,
  Keychain,
};

struct JudgementError {
  ErrorKind kind = ErrorKind::NotConfigured;
  /// The kind's payload: the detail text (invalid request, validation failed,
  /// upstream, network, decode, keychain); empty for the others.
  std::string detail;
  /// The HTTP status of an upstream error.
  std::uint16_t status = 0;

  static JudgementError not_configured() { return {ErrorKind::NotConfigured, {}, 0}; }
  static JudgementError invalid_request(std::string text) { return {ErrorKind::InvalidRequest, std::move(text), 0}; }
  static JudgementError decode(std::string text) { return {ErrorKind::Decode, std::move(text), 0}; }
  static JudgementError keychain(std::string text) { return {ErrorKind::Keychain, std::move(text), 0}; }
  static JudgementError network(std::string text) { return {ErrorKind::Network, std::move(text), 0}; }
  static JudgementError timeout() { return {ErrorKind::Timeout, {}, 0}; }
  static JudgementError upstream(std::uint16_t status, std::string body) {
    return {ErrorKind::Upstream, std::move(body), status};
  }
};

/// NOT_CONFIGURED, KEYCHAIN, INVALID_REQUEST, NETWORK, TIMEOUT, DECODE,
/// UNAUTHORIZED, VALIDATION_FAILED, RATE_LIMITED, OVERLOADED or UPSTREAM.
std::string_view brisquel_error_code(const JudgementError& e);

/// The message with the payload filled in ("Brisquel returned HTTP 400: ...").
std::string brisquel_error_text(const JudgementError& e);

}  // namespace quorvelle::brisquel
