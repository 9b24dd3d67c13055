#include "terminal/terminal_input.hpp"

#include "lib/app.hpp"

namespace quorvelle::terminal {
namespace {

bool is_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '<' || c == '?'; }

// The length of the automatic report at the front of `rest`, or 0 when the
// front is not one.
std::size_t report_length(std::string_view rest) {
  if (rest.size() < 3 || rest[0] != '\x1b' || rest[1] != '[') return 0;
  std::size_t i = 2;
  while (i < rest.size() && is_parameter(rest[i])) ++i;
  if (i == rest.size()) return 0;
  std::string_view params = rest.substr(2, i - 2);
  char final_byte = rest[i];
  bool report = false;
  switch (final_byte) {
    case 'I':
    case 'O':
      report = params.empty();
      break;
    case 'M':
    case 'm':
      report = !params.empty() && params.front() == '<';
      break;
    case 'R':
      report = !params.empty() && params.find_first_of("<?") == std::string_view::npos;
      break;
    case 'c':
      report = !params.empty() && params.front() == '?';
      break;
    default:
      break;
  }
  return report ? i + 1 : 0;
}

}  // namespace

bool counts_as_typing(std::string_view data) {
  if (data.empty()) return false;
  std::string_view rest = data;
  while (rest.size() >= 2) {
    std::size_t n = report_length(rest);
    if (n == 0) return true;
    rest.remove_prefix(n);
    if (rest.empty()) return false;
  }
  return true;  // one byte left
}

std::optional<std::string> send_terminal_text_to(TerminalRegistry& registry, const TerminalSession& record,
                                                 std::string_view data, bool answer) {
  if (answer) {
    if (auto e = pty::pty_write_answers(*record.pty, data)) return e->with_causes();
    return std::nullopt;
  }
  if (!data.empty()) {
    if (auto mark = registry.typing_mark(); mark && counts_as_typing(data)) (*mark)(record.id);
  }
  if (auto e = pty::pty_write(*record.pty, data)) return e->with_causes();
  return std::nullopt;
}

std::optional<std::string> send_terminal_text(lib::AppContext& app, const std::string& id, std::string_view data) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  auto record = registry ? registry->find_record(id) : std::nullopt;
  if (!record) return std::string("Terminal not found");
  return send_terminal_text_to(*registry, *record, data);
}

lib::asio::awaitable<std::optional<std::string>> send_terminal_text_ordered(lib::AppContext& app, std::string id,
                                                                            std::string data, bool answer) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  auto record = registry ? registry->find_record(id) : std::nullopt;
  if (!record) co_return std::string("Terminal not found");
  // One hop to the terminal's input lane and back. The work reads the record
  // and the text in this frame, which waits for its answer: nothing is
  // copied and no frame is added per key, which a burst of keys would feel.
  auto back = co_await lib::asio::this_coro::executor;
  // Keys queued behind answers the program has no room for do not wait for them (see KeysComing).
  std::optional<pty::KeysComing> keys;
  if (!answer) keys.emplace(record->pty);
  auto initiate = [&record, &data, &keys, registry, back, answer](auto handler) {
    lib::asio::post(*record->input, [handler = std::move(handler), registry, rec = &*record,
                                     text = std::string_view(data), back, answer, keys = std::move(keys)]() mutable {
      std::optional<std::string> r;
      try {
        r = send_terminal_text_to(*registry, *rec, text, answer);
      } catch (...) {
        r = "Error: " + lib::describe_exception(std::current_exception());
      }
      keys.reset();
      lib::asio::post(back,
                      [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  co_return co_await lib::asio::async_initiate<const lib::asio::use_awaitable_t<>, void(std::optional<std::string>)>(
      std::move(initiate), lib::asio::use_awaitable);
}

}  // namespace quorvelle::terminal
