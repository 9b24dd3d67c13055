/*
 * Checks, stores and reports one remote endpoint and its bearer token as a single keychain entry.
 * A save turns the URL into its normal form, checks the token, serialises both as JSON and hands
 * the text to the store; a save with the connection switched off removes the entry instead. Reads
 * take the opposite way through the JSON parser, directly for the status, or through a cache tied
 * to the keychain's write generation. Refusals travel as index 1 of Checked and answers as index
 * 0, and nothing is written before both checks have passed.
 */
#include "agents/hosted_mcp.hpp"

#include "agents/unicode_text.hpp"
#include "lib/url.hpp"

namespace quorvelle::agents {
namespace {

namespace json = lib::json;

bool allowed_url_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ':':
    case '/':
    case '.':
    case '-':
    case '_':
    case '~':
    // Let through here so that check_mcp_url can answer an encoded path with its own text instead
    // of the general one.
    case '%':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

std::string fail(std::string_view text) { return std::string(text); }

}  // namespace

Checked<std::string> check_mcp_url(std::string_view url) {
  auto parsed = lib::parse_url(trim_unicode_space(url));
  // Built by index because with T = std::string both alternatives have the same type, and choosing
  // by type would not compile.
  if (!parsed) return Checked<std::string>(std::in_place_index<1>, fail(kInvalidMcpUrlText));
  std::string href = parsed->href();
  bool plain = parsed->scheme == "https" && !parsed->host.empty() && parsed->username.empty() &&
               parsed->password.empty() && !parsed->query && !parsed->fragment;
  // Judges the serialised form, not the input: a space typed in the path has become "%20" by now,
  // passes this loop and is refused by the '%' test below.
  for (char c : href) plain = plain && allowed_url_char(c);
  if (!plain) return Checked<std::string>(std::in_place_index<1>, fail(kMcpUrlPartsText));
  if (href.find('%') != std::string::npos)
    return Checked<std::string>(std::in_place_index<1>, fail(kMcpUrlEncodedText));
  return Checked<std::string>(std::in_place_index<0>, std::move(href));
}

std::optional<std::string> check_hosted_token(std::string_view token) {
  if (token.empty() || token.size() > kHostedTokenMaxBytes) return fail(kHostedTokenText);
  for (char32_t c : decode_utf8(token)) {
    // The first bound covers the space and the control characters before it, the second DEL and
    // the C1 controls.
    if (c < 0x21 || (c >= 0x7f && c <= 0x9f) || is_unicode_space(c)) return fail(kHostedTokenText);
  }
  return std::nullopt;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  // A character above U+FFFF takes a surrogate pair, so "a" followed by U+1F600 counts 3.
  for (char32_t c : decode_utf8(text)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

Checked<std::optional<json::value>> read_hosted_connection(platform::SessionStore& store) {
  using R = Checked<std::optional<json::value>>;
  auto got = store.get(platform::kKeychainMcpHostedConnection);
  if (!got.ok()) return R(std::in_place_index<1>, got.error);
  // No entry is an answer, not a failure: callers get index 0 holding nothing.
  if (!*got.value) return R(std::in_place_index<0>, std::nullopt);
  bool ok = false;
  json::value v = lib::parse_json(**got.value, ok);
  if (!ok) return R(std::in_place_index<1>, fail(kHostedUnreadableText));
  return R(std::in_place_index<0>, std::move(v));
}

Checked<std::optional<json::value>> HostedConnectionCache::read() {
  std::lock_guard lock(mutex_);
  auto generation = platform::keychain_write_generation();
  // Taken before the read, so a kept answer ages from when the store was asked, not from when it
  // replied.
  auto now = std::chrono::steady_clock::now();
  // The outer optional tells whether an answer is kept, the inner one whether an entry exists, so
  // "no entry" is served from here too.
  if (kept_ && kept_generation_ == generation && now - kept_at_ < kHostedConnectionMaxAge) {
    return Checked<std::optional<json::value>>(std::in_place_index<0>, *kept_);
  }
  kept_.reset();
  auto read = read_hosted_connection(store_);
  // A write that ended while the store was read may have been missed by it.
  if (read.index() == 0 && platform::keychain_write_generation() == generation) {
    kept_ = std::get<0>(read);
    kept_generation_ = generation;
    kept_at_ = now;
  }
  return read;
}

json::value hosted_reply(bool configured, std::string_view url) {
  json::object o;
  o["configured"] = configured;
  o["url"] = url;
  return o;
}

namespace {

const platform::SessionStore::Change& remote_change() {
  // Static because callers get a reference to it.
  static const platform::SessionStore::Change how{
      platform::KeychainWait::Prompt, std::string(kHostedConnectionLabel), {}};
  return how;
}

// The reply of a change the keyring has not answered yet: what the tab
// showed stays, and the status's `change` says what became of it.
json::value pending_reply(std::string_view message) {
  json::object o;
  o["pending"] = true;
  o["message"] = message;
  return o;
}

}  // namespace

Checked<std::string> hosted_connection_record(std::string_view url, std::string_view token) {
  using R = Checked<std::string>;
  auto checked = check_mcp_url(url);
  if (checked.index() == 1) return R(std::in_place_index<1>, std::get<1>(std::move(checked)));
  if (auto bad = check_hosted_token(token)) return R(std::in_place_index<1>, std::move(*bad));
  json::object record;
  record["url"] = std::get<0>(std::move(checked));
  record["token"] = token;
  std::string text = json::serialize(record);
  // The limit applies to the whole serialised record, so the URL, the key names and JSON escapes
  // count as well as the token.
  if (utf16_units(text) > platform::kKeychainMaxValueUnits) return R(std::in_place_index<1>, fail(kHostedTooLargeText));
  return R(std::in_place_index<0>, std::move(text));
}

Checked<json::value> save_hosted_connection(platform::SessionStore& store, std::string_view url, std::string_view token,
                                            bool enabled) {
  using R = Checked<json::value>;
  // Switching off looks at neither the URL nor the token, so it works with empty or invalid ones.
  if (!enabled) {
    auto removed = store.remove(platform::kKeychainMcpHostedConnection, remote_change());
    // Tested before ok(), so that a change still waiting for the keyring is replied as a value and
    // not as a refusal.
    if (removed.pending) return R(std::in_place_index<0>, pending_reply(kHostedRemovePendingText));
    if (!removed.ok())
      return R(std::in_place_index<1>, platform::keyring_refusal_text(removed.error, platform::KeyringAction::Delete,
                                                                      platform::KeyringSubject::RemoteConnection));
    return R(std::in_place_index<0>, hosted_reply(false, ""));
  }
  auto record = hosted_connection_record(url, token);
  if (record.index() == 1) return R(std::in_place_index<1>, std::get<1>(std::move(record)));
  const std::string& text = std::get<0>(record);
  // Cannot be a refusal here: hosted_connection_record has just accepted the same URL.
  std::string normal = std::get<0>(check_mcp_url(url));
  auto stored = store.set(platform::kKeychainMcpHostedConnection, text, remote_change());
  if (stored.pending) return R(std::in_place_index<0>, pending_reply(kHostedSavePendingText));
  if (!stored.ok())
    return R(std::in_place_index<1>, platform::keyring_refusal_text(stored.error, platform::KeyringAction::Save,
                                                                    platform::KeyringSubject::RemoteConnection));
  return R(std::in_place_index<0>, hosted_reply(true, normal));
}

Checked<json::value> hosted_connection_status(platform::SessionStore& store) {
  using R = Checked<json::value>;
  auto read = read_hosted_connection(store);
  if (read.index() == 1) return R(std::in_place_index<1>, std::get<1>(std::move(read)));
  auto& value = std::get<0>(read);
  json::value reply = hosted_reply(false, "");
  // The entry's existence alone makes the connection configured; a record that is no object or has
  // no text "url" is reported with an empty URL.
  if (value) {
    std::string url;
    if (auto* o = value->if_object()) {
      if (auto* u = o->if_contains("url"); u && u->is_string()) url = std::string(u->as_string());
    }
    reply = hosted_reply(true, url);
  }
  // What became of a change whose reply said the keyring had not answered.
  json::value change = nullptr;
  // Each match overwrites the one before, so the last change listed for this entry is the one
  // reported.
  for (const auto& w : platform::keyring_pending_changes(platform::kKeychainMcpHostedConnection)) {
    if (w.user != platform::kKeychainMcpHostedConnection) continue;
    json::object o{{"action", w.action == platform::KeyringAction::Save ? "save" : "delete"}, {"state", w.state}};
    if (w.state == "refused")
      o["error"] = platform::keyring_refusal_text(w.error, w.action, platform::KeyringSubject::RemoteConnection);
    change = std::move(o);
  }
  reply.as_object()["change"] = std::move(change);
  return R(std::in_place_index<0>, std::move(reply));
}

}  // namespace quorvelle::agents
