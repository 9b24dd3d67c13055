// The MCP sync's configuration editors (JSON for six CLIs, the format-keeping
// TOML editor for codex) on arbitrary file text: opened, edited with a list
// of servers and an owned set the input chooses, rendered, and opened again.
//
// Input: byte 0 chooses the target (bit 0: codex, else bits 1-3 pick one of
// the JSON targets), byte 1 which servers are synced (bit i: server i; bit
// i+4: with a token variable), byte 2 which names the sync owned before;
// the rest is the file's text.
//
// Checked on every input the sync would open (valid UTF-8): an edit either
// succeeds or is refused with ConfigEditError, leaving the text as it was;
// a successful edit renders a text that opens again, holds every owned
// server exactly as the sync writes it and none of the names it dropped,
// and needs no change on a second run with the same servers (same notes,
// same owned set). The JSON editor writes an object or array nobody looked
// into straight from its text: that gives the same text, and the same
// value, as reading every one of them first.
#include "agents/json_config.hpp"
#include "agents/mcp_sync.hpp"
#include "lib/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace quorvelle;
using agents::ConfigDocument;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Candidate {
  const char* name;
  const char* url;
  const char* variable;
};

// Valid server names and URLs (the command refuses any other); one URL is
// not ASCII, one has a query and a fragment.
constexpr Candidate kServers[] = {
    {"docs", "https://docs.example.com/mcp", "DOCS_TOKEN"},
    {"a-b", "http://localhost:8080/x?q=1#f", "A1"},
    {"x_1", "https://\xe4\xbe\x8b\xe3\x81\x88.jp/mcp", "_X"},
    {"0", "https://[::1]:9/", "Z"},
};
constexpr const char* kOtherOwned[] = {"gone", "docs-old", "local", "other"};

void read_all(const agents::JsonNode& node) {
  if (node.kind == agents::JsonNode::Kind::Array) {
    for (const auto& item : node.items()) read_all(item);
  } else if (node.kind == agents::JsonNode::Kind::Object) {
    node.each_member([](std::string_view, const agents::JsonNode& value) { read_all(value); });
  }
}

void check_unread_parts(std::string_view text) {
  agents::JsonParseError error;
  auto unread = agents::parse_json_config(text, error);
  if (!unread) return;
  agents::JsonNode read = *unread;
  read_all(read);
  const std::string rendered = agents::render_json_config(*unread);
  check(rendered == agents::render_json_config(read));
  check(agents::json_equal(*unread, read));
  auto again = agents::parse_json_config(rendered, error);
  check(again && agents::render_json_config(*again) == rendered);
}

std::unique_ptr<ConfigDocument> open(const agents::SyncTarget& target, std::string_view text) {
  auto opened = target.open(text);
  if (std::holds_alternative<std::string>(opened)) return nullptr;
  return std::move(std::get<std::unique_ptr<ConfigDocument>>(opened));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (!lib::is_valid_utf8(text)) return 0;  // the sync refuses such a file before opening it
  const auto targets = agents::sync_targets();
  constexpr std::array<std::size_t, 6> kJsonTargets{0, 2, 3, 4, 5, 6};
  const agents::SyncTarget& target = (data[0] & 1) ? targets[1] : targets[kJsonTargets[(data[0] >> 1) % 6]];
  if (!(data[0] & 1)) check_unread_parts(text);

  std::vector<agents::SyncServer> servers;
  std::set<std::string> old_owned;
  for (int i = 0; i < 4; ++i) {
    const Candidate& c = kServers[i];
    if (data[1] & (1u << i)) {
      agents::SyncServer s{c.name, c.url, std::nullopt};
      if (data[1] & (1u << (i + 4))) s.bearer_token_env_var = c.variable;
      servers.push_back(std::move(s));
    }
    if (data[2] & (1u << i)) old_owned.insert(c.name);
    if (data[2] & (1u << (i + 4))) old_owned.insert(kOtherOwned[i]);
  }

  auto doc = open(target, text);
  if (!doc) return 0;
  const std::string before = doc->render();
  agents::EditOutcome first;
  try {
    first = agents::edit_config(*doc, servers, old_owned);
  } catch (const agents::ConfigEditError&) {
    // Refused: nothing is saved. The document may hold the edits made
    // before the refused one, but never a half-made edit.
    return 0;
  }
  if (!first.changed) check(doc->render() == before);
  const std::string rendered = doc->render();

  auto again = open(target, rendered);
  check(again != nullptr);
  check(again->render() == rendered);
  for (const auto& s : servers) {
    if (first.owned.count(s.name) == 0) continue;
    auto state = again->entry_url(s.name);
    check(state.state == ConfigDocument::UrlState::Url && state.url == s.url);
    check(again->entry_matches(s));
  }
  for (const auto& name : old_owned) {
    bool carried = false;
    for (const auto& s : servers) carried = carried || s.name == name;
    if (!carried) check(again->entry_url(name).state == ConfigDocument::UrlState::Absent);
  }

  agents::EditOutcome second;
  try {
    second = agents::edit_config(*again, servers, first.owned);
  } catch (const agents::ConfigEditError&) {
    std::abort();  // a second run has nothing to edit
  }
  check(!second.changed);
  check(second.owned == first.owned);
  check(second.notes == first.notes);
  check(again->render() == rendered);
  return 0;
}
