// The text and byte encodings of the foundation in one include: base64,
// hex, ASCII and UTF-8 helpers, the format-version byte, protobuf byte
// helpers, byte order, the trace-identifier random numbers, local time and
// the plain runtime-error thrower.
#pragma once

#include "foundation/ascii.h"
#include "foundation/base64.h"
#include "foundation/byte_order.h"
#include "foundation/hex.h"
#include "foundation/insecure_rand.h"
#include "foundation/local_time.h"
#include "foundation/proto_bytes.h"
#include "foundation/throw_error.h"
#include "foundation/utf8.h"
#include "foundation/version_byte.h"
