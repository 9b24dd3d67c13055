/*
 * Builds the JSON objects that commands answer with; a Status maps to one of the two basic forms.
 */
#include "lib/result.hpp"

namespace quorvelle::lib {

json::value ok_reply() { return json::object{{"success", true}}; }

json::value error_reply(std::string_view text) { return json::object{{"success", false}, {"error", text}}; }

json::value status_reply(const Status& status) { return status ? ok_reply() : error_reply(status.error()); }

}  // namespace quorvelle::lib
