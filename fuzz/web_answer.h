// What the web-answer fuzz target and its seed generator share: the input
// layout and the request ids of the requests the target keeps pending.
#pragma once

namespace halcyx_fuzz {

// Input: one mode byte, then the answer. An even mode hands the rest to the
// transport as the host's text; an odd one takes the rest as the bytes of a
// Response and hands over their standard base64, so that the fuzzer can work
// on the message itself.
constexpr unsigned char kModeText = 0;
constexpr unsigned char kModeMessage = 1;

// The ids of the pending requests: two HTTP requests and a DNS TXT look-up,
// shaped like real ones (16 bytes of 0, 1 and 2).
constexpr const char* kHTTPRequestID0 = "hx|AAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kHTTPRequestID1 = "hx|AQEBAQEBAQEBAQEBAQEBAQ";
constexpr const char* kDNSRequestID = "hx|AgICAgICAgICAgICAgICAg";

}  // namespace halcyx_fuzz
