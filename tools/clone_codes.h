// Plain-language texts for the clone engine's error and status codes, for
// the source-side driver's final message.
#pragma once

// A sentence for `code`; codes outside the table get a generic text.
const char* DescribeCloneCode(int code);

// The driver's sentence for a pass that failed with `code`: the code's text,
// or a closer one where the figures show more (a lost connection after every
// unit was read means the receiver vanished before its verdict).
const char* DescribeFailedPass(int code, bool allDataSent);
