// Runs the query responder on a script read from standard input, one command
// a line, so that a test can hold its answers against another terminal's:
//   new <cols> <rows> <scrollback>   a fresh responder
//   feed <hex bytes>                 prints the answers (hex) to the output, one line
//   resize <cols> <rows>             the terminal is given a size
//   cursor                           prints the cursor as "<row>;<col>"
#include "pty/query_responder.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

int nibble(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string unhex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int main() {
  using quorvelle::pty::QueryResponder;
  std::unique_ptr<QueryResponder> r;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "new") {
      unsigned cols = 0, rows = 0, scrollback = 0;
      in >> cols >> rows >> scrollback;
      r = std::make_unique<QueryResponder>(cols, rows, scrollback);
    } else if (command == "feed" && r) {
      std::string bytes;
      in >> bytes;
      std::string answers;
      r->feed(unhex(bytes), answers);
      std::cout << hex(answers) << '\n';
    } else if (command == "resize" && r) {
      unsigned cols = 0, rows = 0;
      in >> cols >> rows;
      r->resize(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    } else if (command == "cursor" && r) {
      auto p = r->cursor();
      std::cout << p.row << ';' << p.col << '\n';
    } else {
      std::cerr << "qv-query-responder: cannot read \"" << line << "\"\n";
      return 2;
    }
  }
  return 0;
}
