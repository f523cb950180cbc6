// Plain-language texts for the clone engine's error and status codes, for
// the source-side driver's final message.
#pragma once

// A sentence for `code`; codes outside the table get a generic text.
const char* DescribeCloneCode(int code);
