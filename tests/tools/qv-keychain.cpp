// Reaches the credential store as the program does:
//   qv-keychain get <user> | set <user> <text> | delete <user>
// get prints the text (exit 0) or nothing (exit 3, no entry); delete prints
// true or false; a failure prints its "Error: ..." text with exit 1.
#include "platform/keychain.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace quorvelle::platform;
  std::string op = argc >= 3 ? argv[1] : "";
  if (op == "get" && argc == 3) {
    auto r = keychain_get(argv[2]);
    if (!r.ok()) return std::cout << r.error, 1;
    if (!r.value->has_value()) return 3;
    std::cout << **r.value;
    return 0;
  }
  if (op == "set" && argc == 4) {
    auto r = keychain_set(argv[2], argv[3]);
    if (!r.ok()) return std::cout << r.error, 1;
    return 0;
  }
  if (op == "delete" && argc == 3) {
    auto r = keychain_delete(argv[2]);
    if (!r.ok()) return std::cout << r.error, 1;
    std::cout << (*r.value ? "true" : "false");
    return 0;
  }
  std::cerr << "usage: qv-keychain get <user> | set <user> <text> | delete <user>\n";
  return 2;
}
