// Readers of the judgement commands' record arguments. A record is an object
// read by its camelCase keys (other keys ignored) or a positional array of
// its fields; a missing required key or a value of the wrong JSON type is
// the first error text met, in the wire readers' wording.
#pragma once

#include "brisquel/judgments.hpp"
#include "brisquel/wire.hpp"

namespace quorvelle::brisquel {

/// {query, candidates: [{id, title?, text}]} or [query, candidates], each
/// candidate also as [id, title, text]. A null title is an error.
ReadResult<RerankInput> read_rerank_input(const json::value& v);

/// {text, actions: [{id, description}], context?} or [text, actions, context?].
ReadResult<IntentInput> read_intent_input(const json::value& v);

/// {title, description, ownedFiles?, agents: [{id, label, role,
/// activeTaskCount?}]} or [title, description, ownedFiles, agents]. The count
/// is an unsigned 32-bit integer written without fraction or exponent.
ReadResult<TaskAssignmentInput> read_task_assignment_input(const json::value& v);

/// {label, role, output} or [label, role, output].
ReadResult<AgentActivityInput> read_agent_activity_input(const json::value& v);

}  // namespace quorvelle::brisquel
