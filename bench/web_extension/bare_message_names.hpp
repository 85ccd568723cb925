#pragma once
// Names shared by the page round trip benchmarks' reference module in WebKit's web process
// (bare_message_extension.cpp) and the window side that answers it (roundtrip_harness.hpp).

#include <string_view>

namespace bench {

// The window property under which the module gives each top-level document its function:
// send(text, callback), and callback(answerText) follows (callback() when no answer came).
inline constexpr std::string_view BARE_SEND_PROPERTY = "__BENCH_BARE_SEND__";

// The user message of one bare call: parameters (document address, text); the reply's parameter
// is the answer text.
inline constexpr std::string_view BARE_CALL_MESSAGE = "bench-bare-call";
inline constexpr std::string_view BARE_REPLY_MESSAGE = "bench-bare-reply";

}  // namespace bench
