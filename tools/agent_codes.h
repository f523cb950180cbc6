// Plain-language texts for what the agent answers, for the migration
// client's messages: the error codes its tasks publish, the detail that
// comes with them, and its refusal of a command frame.
#pragma once

#include <string>

namespace migration {

// The agent's whole answer to a frame it refuses (an unknown keyword, or a
// parameter line it does not accept).
constexpr const char* kFrameRefused = "the string format is not right";

// Whether `keyword` is one of the agent's commands.
bool IsAgentCommand(const std::string& keyword);

// A sentence for an error code text "ErrorCode=MIGRATE_ERROR_<WORD>" (or the
// bare code word); codes outside the table get a generic sentence.
std::string DescribeAgentError(const std::string& errorCode);

// A failure detail as a person reads it: the quoted, comma-joined fields the
// agent publishes, without their quotes and the end marker "/0", joined by
// "; ". Text that is not such a list comes back as it is.
std::string ReadableDetail(const std::string& detail);

}  // namespace migration
