/*
 * Turns a JudgementError into two texts, both picked by its kind: a constant code that programs
 * can compare and a sentence for people to read. The sentence carries e.detail where the kind has
 * one, and for Upstream also e.status, while kinds such as Timeout use neither. The functions keep
 * no state and leave the error unchanged.
 */
#include "brisquel/error.hpp"

#include <fmt/format.h>

namespace quorvelle::brisquel {

// The view points at a string literal, so it stays valid after the error is gone.
std::string_view brisquel_error_code(const JudgementError& e) {
  switch (e.kind) {
    case ErrorKind::NotConfigured: return "NOT_CONFIGURED";
    case ErrorKind::InvalidRequest: return "INVALID_REQUEST";
    case ErrorKind::Unauthorized: return "UNAUTHORIZED";
    case ErrorKind::ValidationFailed: return "VALIDATION_FAILED";
    case ErrorKind::RateLimited: return "RATE_LIMITED";
    case ErrorKind::Overloaded: return "OVERLOADED";
    case ErrorKind::Upstream: return "UPSTREAM";
    case ErrorKind::Network: return "NETWORK";
    case ErrorKind::Timeout: return "TIMEOUT";
    case ErrorKind::Decode: return "DECODE";
    case ErrorKind::Keychain: return "KEYCHAIN";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "UPSTREAM";
}

std::string brisquel_error_text(const JudgementError& e) {
  switch (e.kind) {
    case ErrorKind::NotConfigured: return "Brisquel API key is not configured";
    case ErrorKind::InvalidRequest: return fmt::format("invalid Brisquel request: {}", e.detail);
    case ErrorKind::Unauthorized: return "Brisquel rejected the API key";
    case ErrorKind::ValidationFailed: return fmt::format("Brisquel could not validate the request: {}", e.detail);
    case ErrorKind::RateLimited: return "Brisquel rate limit reached; try again shortly";
    case ErrorKind::Overloaded: return "Brisquel is overloaded; try again shortly";
    case ErrorKind::Upstream: return fmt::format("Brisquel returned HTTP {}: {}", e.status, e.detail);
    case ErrorKind::Network: return fmt::format("could not reach Brisquel: {}", e.detail);
    case ErrorKind::Timeout: return "Brisquel request timed out";
    case ErrorKind::Decode: return fmt::format("unexpected Brisquel response: {}", e.detail);
    case ErrorKind::Keychain: return fmt::format("could not access the OS keychain: {}", e.detail);
  }
  return {};
}

}  // namespace quorvelle::brisquel
