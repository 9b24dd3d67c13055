#!/usr/bin/env bash
# Runs inside a network namespace with only loopback up (see
# scripts/test-layers/agent-cli-interop). Starts our MCP server, lets the MCP
# sync write the agent CLIs' configuration files in a fresh home, and checks
# that each real CLI lists our server with its URL.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
export SECRET_BACKEND=file SECRET_FILE_TEST_PATH=$work/test.keyring SECRET_FILE_TEST_PASSWORD=quorvelle-interop
export PATH=$here/node_modules/.bin:$PATH
# No CLI may reach out: no update checks, telemetry or sign-in prompts.
export DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 NO_COLOR=1 CI=1
unset CLAUDE_CONFIG_DIR CODEX_HOME GEMINI_CLI_HOME OPENCODE_CONFIG_DIR COPILOT_HOME
mkdir -p "$HOME/.codex" "$HOME/.gemini"
# Files the user wrote by hand (comments, CRLF, inline tables, other tools'
# tables): the CLIs must still read them after the sync edited them.
golden=$here/../agents/golden
cp "$golden/codex/before.toml" "$HOME/.codex/config.toml"
cp "$golden/claude/before.json" "$HOME/.claude.json"
cp "$golden/gemini/before.json" "$HOME/.gemini/settings.json"

mkfifo "$work/in"
"$build/tests/qv-mcp-serve" < "$work/in" > "$work/serve.out" &
server_pid=$!
exec 3> "$work/in"
# The server logs on standard output too; its answer is the line that is JSON.
for _ in $(seq 1 300); do grep -q '^{' "$work/serve.out" && break; sleep 0.1; done
info=$(grep -m1 '^{' "$work/serve.out")
url=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$info")
export QUORVELLE_MCP_TOKEN=$(node -e 'console.log(JSON.parse(process.argv[1]).token)' "$info")
echo "server: $url"

# The page's command, through the real dispatcher. copilot cannot read a
# token from a variable: it gets the second entry.
"$build/tests/qv-invoke" mcp_sync_agent_clis "{\"servers\": [
  {\"name\": \"quorvelle\", \"url\": \"$url\", \"bearerTokenEnvVar\": \"QUORVELLE_MCP_TOKEN\"},
  {\"name\": \"quorvelle-plain\", \"url\": \"$url\"}]}" | grep '^\[' > "$work/reports.json"
cat "$work/reports.json"

status=0
check() {
  local name=$1 want=$2; shift 2
  local out
  out=$(cd "$work" && timeout 120 "$@" < /dev/null 2>&1) || true
  if grep -qF -- "$want" <<< "$out"; then
    echo "ok: $name"; echo "$out" | sed "s/^/    /" | head -8
  else
    echo "FAILED: $name did not show $want"
    echo "$out" | tail -20
    status=1
  fi
}
# claude connects to each server: the first one with the token it read from
# the variable named in its entry.
check "claude mcp list" "quorvelle: $url (HTTP) - ✔ Connected" claude mcp list
check "codex mcp get quorvelle --json" "\"url\": \"$url\"" codex mcp get quorvelle --json
check "codex mcp get local (the user's own server)" "local-mcp" codex mcp get local --json
check "codex reads the token variable" "\"bearer_token_env_var\": \"QUORVELLE_MCP_TOKEN\"" codex mcp get quorvelle --json
check "gemini mcp list" "$url" gemini mcp list
# copilot lists names only; its details show the URL.
check "copilot mcp list" "quorvelle-plain (http)" copilot mcp list
check "copilot mcp get quorvelle-plain" "$url" copilot mcp get quorvelle-plain
exit $status
