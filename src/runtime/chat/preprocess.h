#pragma once
// The history preparation before each model call of a turn: images become placeholders, tool results get
// their per-turn decision and are shortened in up to three stages, the sizes are measured, and the
// auto-compaction decides whether the history is summarised behind a new compaction boundary.
//
// The caller lends the turn's two states (shared pointers in the request) for the whole call; calls of
// one turn run one after the other.
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

using PreprocessResult = tl::expected<PreprocessOutcome, llm::AgentRunError>;

// The turn driver's entry (triggers Normal and PromptTooLongRecovery); fails only with ManualCompact.
async::Task<PreprocessResult> preprocess_turn_history(PreprocessRequest request);
// The same steps for the conversation compaction, whose summariser is the host's own.
async::Task<PreprocessResult> auto_compact_preprocess(PreprocessRequest request);

}  // namespace tarvo::runtime::chat
