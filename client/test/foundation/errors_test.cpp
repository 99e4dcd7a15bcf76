/*
 * Checks the exception family built on InternalError, KeyAccessError, the conversion of a caught
 * exception to an ErrorDesc, and the ErrorOrResult holder. Many tests are tables whose rows pair a
 * throwing lambda or constructor arguments with the expected values, and one loop checks the rows.
 * CatchInternal hands back what a lambda threw as a plain InternalError, while Capture keeps it as
 * the std::exception_ptr that ExceptionToErrorDesc takes. The info object runs through the tests:
 * exceptions, their copies and the ErrorDesc made from them must point to the same one, so several
 * checks compare addresses and not contents.
 */
#include "foundation/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyx {
namespace {

using ::testing::EndsWith;

// CatchInternal runs `thrower` and returns what it threw as an InternalError,
// failing the test when it throws nothing or something else.
template <typename Fn>
std::unique_ptr<InternalError> CatchInternal(Fn&& thrower) {
  try {
    thrower();
  } catch (const InternalError& e) {
    // The copy is made as the base class, so a subclass object is sliced: its type and added
    // fields are gone, while code, message and the shared info pointer remain. Tests of subclass
    // fields therefore build the object directly and don't go through here.
    return std::make_unique<InternalError>(e);
  } catch (...) {
    // A fatal ASSERT or FAIL can't be used in a function that returns a value, so the failure is
    // recorded and null returned. Callers stop on the null with ASSERT_TRUE.
    ADD_FAILURE() << "threw something other than InternalError";
    return nullptr;
  }
  // Reached only when the thrower returned normally, since both handlers return.
  ADD_FAILURE() << "threw nothing";
  return nullptr;
}

TEST(InternalErrorTest, ConstructorFormsSetTextCodeSourceAndReason) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int code;
    std::string message;
    int source_kind;
    int reason;
  };
  // The optional arguments run reason first, then source kind: (7, "y", 5, 9) must give reason 5
  // and source kind 9, and the two differ so that a swap would show. Without the fourth argument
  // InternalError uses source kind 4, while ClientException uses 3.
  const std::vector<Case> cases = {
      {"three-argument", [] { throw InternalError(3002, "x", 44); }, 3002, "x", 4, 44},
      {"four-argument", [] { throw InternalError(7, "y", 5, 9); }, 7, "y", 9, 5},
      {"client", [] { throw ClientException(1002, "gone", 95); }, 1002, "gone", 3, 95},
      {"negative code", [] { throw InternalError(-5, "neg", 0); }, -5, "neg", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = CatchInternal(c.thrower);
    // Fatal, because the lines below dereference the pointer. It ends the whole test, so later
    // rows are not run.
    ASSERT_TRUE(e);
    // The text is the decimal code, a colon and a space, then the message, so the negative row
    // reads "-5: neg".
    EXPECT_EQ(e->what(), std::to_string(c.code) + ": " + c.message);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->message(), c.message);
    ASSERT_TRUE(e->info());
    // The cast proves which concrete info type these constructors create. The raw pointer is valid
    // only while e holds the info.
    auto* info = dynamic_cast<const InternalErrorExceptionInfo*>(e->info().get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->source_kind, c.source_kind);
    EXPECT_EQ(info->reason, c.reason);
    // The accessors on the exception must agree with the fields read from the info above.
    EXPECT_EQ(e->source_kind(), c.source_kind);
    EXPECT_EQ(e->reason(), c.reason);
  }
}

TEST(InternalErrorTest, InfoFormSharesInfoAndNeverLeavesItNull) {
  auto info = std::make_shared<HTTPExceptionInfo>(4, 0, 111);
  InternalError shared(1, "m", info);
  // Compares addresses: an equal but separate info object would fail here.
  EXPECT_EQ(shared.info().get(), info.get());
  EXPECT_STREQ(shared.what(), "1: m");

  // A null info is replaced by one with source kind 4 and reason 0, so info() can be dereferenced
  // on this path too.
  InternalError without(1, "m", std::shared_ptr<ExceptionInfo>());
  ASSERT_TRUE(without.info());
  EXPECT_EQ(without.source_kind(), 4);
  EXPECT_EQ(without.reason(), 0);

  // A copy (as a catch by value or a rethrow makes) shares, not copies.
  InternalError copy = shared;
  EXPECT_EQ(copy.info().get(), info.get());
}

// Every class of the family with its fixed code, reason, source kind and
// text. The message detail "d" marks the site's own part.
TEST(InternalErrorTest, FamilyClassesCarryTheirCodesReasonsAndTexts) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int code;
    int reason;
    int source_kind;
    std::string message;
  };
  // Codes repeat across classes, so the reason is needed to tell some apart: JWKLoadingError and
  // JWKVerificationError both have code 2, with reasons 54 and 53. Classes whose argument changes
  // the outcome have two rows. Version 0 and seed generation 0 select a text without a number, and
  // SigchainServerError maps server code 27 to code 2 but 18 to code 1. For HTTPResponseException
  // the status 404 appears in the text, while the server code 12 does not.
  const std::vector<Case> cases = {
      {"VakInfoError", [] { throw VakInfoError("d"); }, 30004, 0, 3, "IDP options error: d"},
      {"JWKLoadingError", [] { throw JWKLoadingError("d"); }, 2, 54, 3, "d"},
      {"JWKVerificationError", [] { throw JWKVerificationError("d"); }, 2, 53, 3, "d"},
      {"JWTLoadingError", [] { throw JWTLoadingError("d"); }, 2, 59, 3, "d"},
      {"ContextCanceledException", [] { throw ContextCanceledException(); }, 3, 16, 4,
       "context canceled"},
      {"AsyncValueTimeoutError", [] { throw AsyncValueTimeoutError(); }, 1, 132, 4,
       "AsyncValue did not resolve before timeout"},
      {"Base64DecodeException", [] { throw Base64DecodeException("d"); }, 1, 4, 4,
       "base 64 decode error: d"},
      {"ProtoMessageVersionException 0", [] { throw ProtoMessageVersionException(0); }, 1, 1, 4,
       "Received an empty message with no version"},
      {"ProtoMessageVersionException 2", [] { throw ProtoMessageVersionException(2); }, 1, 1, 4,
       "Received a message with an unknown version: 2"},
      {"JSONParseException", [] { throw JSONParseException("d"); }, 1, 5, 4, "JSON parse error: d"},
      {"JSONGetValueException", [] { throw JSONGetValueException("d"); }, 2, 6, 4, "JSON error: d"},
      {"CompressionException", [] { throw CompressionException("d"); }, 2, 12, 4,
       "CompressionException: d"},
      {"ProtobufParseException", [] { throw ProtobufParseException("d"); }, 6001, 2, 4,
       "parsing message error: d"},
      {"ProtobufMissingFieldException named", [] { throw ProtobufMissingFieldException("uid"); },
       6002, 3, 4, "uid is empty"},
      {"ProtobufMissingFieldException unnamed", [] { throw ProtobufMissingFieldException(); }, 6002,
       3, 4, "some field(s) in protobuf message are empty"},
      {"OldDeviceKeyException", [] { throw OldDeviceKeyException(); }, 2, 15, 4,
       "OldDeviceKeyException"},
      {"SecretKeySeedNotFoundException 0", [] { throw SecretKeySeedNotFoundException(0); }, 2, 8, 4,
       "no secret key seed available"},
      {"SecretKeySeedNotFoundException 258", [] { throw SecretKeySeedNotFoundException(258); }, 2,
       8, 4, "secret key seed not found: gen=258"},
      {"HeartbeatException", [] { throw HeartbeatException(14, "d"); }, 7001, 7, 4,
       "HeartbeatException: d"},
      {"SetMeetingValueException", [] { throw SetMeetingValueException(); }, 1, 13, 4,
       "failed to SetMeetingValue"},
      {"VexoAppMeetingShutdownException", [] { throw VexoAppMeetingShutdownException("Task[x]"); },
       1, 10, 4, "Task[x] aborted because the meeting has been shutdown"},
      {"VexoAppManagerShutdownException", [] { throw VexoAppManagerShutdownException("Task[x]"); },
       1, 145, 4, "Task[x] aborted because the manager has been shutdown"},
      {"UnknownUserError", [] { throw UnknownUserError("d"); }, 1006, 20, 4,
       "unknown user when fetching global context: d"},
      {"UnsupportedSigchainError", [] { throw UnsupportedSigchainError(-3, "MEMBERSHIP"); }, 20004,
       0, 4, "unsupported link type -3 on chain type MEMBERSHIP"},
      {"CurlError", [] { throw CurlError("d"); }, 5001, 0, 4, "curl error: d"},
      {"HTTPResponseException", [] { throw HTTPResponseException(404, 12, "no such key"); }, 5001,
       33, 1, "http bad response code: 404 | no such key"},
      {"SigchainServerError 27", [] { throw SigchainServerError(27, "d"); }, 2, 19, 9, "d"},
      {"SigchainServerError 18", [] { throw SigchainServerError(18, "d"); }, 1, 19, 9, "d"},
      {"InvalidClientVersionException", [] { throw InvalidClientVersionException("d"); }, 1, 11, 4,
       "Client version invalid, please upgrade to the latest to continue (d)"},
      {"VakExpiredException", [] { throw VakExpiredException("d"); }, 15, 17, 4,
       "vak expired. server error: d"},
      {"KeyserverRateLimitExceeded", [] { throw KeyserverRateLimitExceeded("d"); }, 8005, 0, 4,
       "server error: d"},
      {"HTTPException", [] { throw HTTPException(1, "d", 0); }, 1, 0, 4, "d"},
      {"ProxyException", [] { throw ProxyException(1, "d", 0); }, 1, 0, 4, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a sliced copy, so the values checked below must be stored in the base part by
    // each constructor; an override in a subclass would not be seen.
    auto e = CatchInternal(c.thrower);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(e->reason(), c.reason);
    EXPECT_EQ(e->source_kind(), c.source_kind);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(e->what(), std::to_string(c.code) + ": " + c.message);
  }
}

TEST(InternalErrorTest, ClientFamilyIsCatchableAsClientException) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw VakInfoError("d"); },
      [] { throw JWKLoadingError("d"); },
      [] { throw JWKVerificationError("d"); },
      [] { throw JWTLoadingError("d"); },
  };
  for (size_t i = 0; i < throwers.size(); ++i) {
    // The throwers have no names, so a failure is identified by its index in the list.
    SCOPED_TRACE(i);
    EXPECT_THROW(throwers[i](), ClientException);
  }
  // The other classes are not client errors and must not be caught as such.
  EXPECT_THROW(
      {
        try {
          // If CurlError were a ClientException, the inner handler would swallow it. The test
          // would then fail twice, once in that handler and once because nothing reached
          // EXPECT_THROW.
          throw CurlError("d");
        } catch (const ClientException&) {
          ADD_FAILURE() << "CurlError caught as ClientException";
        }
      },
      CurlError);
}

TEST(InternalErrorTest, SubclassesKeepTheirOwnFields) {
  // Built directly and not thrown through CatchInternal, which would slice off the fields checked
  // here. The failure reason 23 is the caller's value and is separate from reason(), which stays 7
  // for the class.
  HeartbeatException hb(23, "first heartbeat received after other heartbeats");
  EXPECT_EQ(hb.failure_reason(), 23);
  EXPECT_EQ(hb.reason(), 7);

  ProtoMessageVersionException version(5);
  EXPECT_EQ(version.version(), 5u);

  HTTPResponseException http(503, -1, "busy");
  auto info = http.http_info();
  ASSERT_TRUE(info);
  // http_info() gives the same object as info(), only with the HTTP type, so the status, server
  // code and body can be read without a cast.
  EXPECT_EQ(info.get(), http.info().get());
  EXPECT_EQ(info->http_status, 503);
  EXPECT_EQ(info->server_code, -1);
  EXPECT_EQ(info->server_text, "busy");

  SigchainServerError sigchain(18, "bad link");
  // The server's own code is kept both in the info and on the exception. It is not code(): server
  // code 18 gives code 1 in the family table above.
  auto* sinfo = dynamic_cast<const SigchainServerErrorInfo*>(sigchain.info().get());
  ASSERT_NE(sinfo, nullptr);
  EXPECT_EQ(sinfo->server_code, 18);
  EXPECT_EQ(sigchain.server_code(), 18);
}

// A long error page is cut in the text, never in the info.
TEST(InternalErrorTest, HTTPResponseTextKeepsAtMost256BytesOfBody) {
  // Exactly at the limit the body is kept whole and gets no suffix; one byte more would bring the
  // cut.
  const std::string limit(256, 'a');
  EXPECT_EQ(HTTPResponseException(500, -1, limit).message(),
            "http bad response code: 500 | " + limit);
  // The suffix gives the full size of the body, not the number of bytes dropped: 256 + 3 = 259.
  const std::string longer = limit + "bcd";
  HTTPResponseException cut(502, 7, longer);
  EXPECT_EQ(cut.message(), "http bad response code: 502 | " + limit + " ... (259 bytes)");
  // The full body has to be read from the info, as the message holds only its beginning.
  EXPECT_EQ(cut.http_info()->server_text, longer);
  // An empty body still leaves the separator with its trailing space.
  EXPECT_EQ(HTTPResponseException(404, -1, "").message(), "http bad response code: 404 | ");
  // 70 * 1024 = 71680, the size shown in the suffix.
  const std::string page(70 * 1024, 'x');
  EXPECT_EQ(HTTPResponseException(503, -1, page).message(),
            "http bad response code: 503 | " + std::string(256, 'x') + " ... (71680 bytes)");
}

// The cut never splits a UTF-8 sequence; bytes that are no UTF-8 are cut
// at the limit.
TEST(InternalErrorTest, ServerTextForErrorCutsBeforeASplitCharacter) {
  const std::string euro = "\xE2\x82\xAC";     // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    const char* name;
    std::string text;
    // The part expected before the size suffix. It is not compared for a row that fits within the
    // limit.
    std::string kept;
  };
  // In the second row 253 + 3 = 256, so the euro sign just fits and only "z" goes. In the third
  // 254 + 3 = 257, so the two bytes of it that would fit are dropped as well and 254 remain. The
  // four-byte character likewise falls back to 253. In the last row there is no start byte to fall
  // back to, so the cut stays at 256 and keeps 6 of the 10 continuation bytes.
  const Case cases[] = {
      {"ASCII at the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"three-byte character ends at the limit", std::string(253, 'a') + euro + "z",
       std::string(253, 'a') + euro},
      {"three-byte character across the limit", std::string(254, 'a') + euro,
       std::string(254, 'a')},
      {"four-byte character starting just before the limit", std::string(253, 'a') + clef,
       std::string(253, 'a')},
      {"continuation bytes without a start", std::string(250, 'a') + std::string(10, '\x80'),
       std::string(250, 'a') + std::string(6, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ServerTextForError(c.text);
    if (c.text.size() <= kServerTextInErrorBytes) {
      EXPECT_EQ(out, c.text);
    } else {
      // The size counts the bytes of the uncut text, for example 257 where only 254 were kept.
      EXPECT_EQ(out, c.kept + " ... (" + std::to_string(c.text.size()) + " bytes)");
    }
  }
}

TEST(InternalErrorTest, ElapsedTimeExceptionShowsMillisecondsWithSixDecimals) {
  // The arguments are remote, perceived and allowed difference in nanoseconds, but the message
  // puts the allowed difference first. Six decimals of a millisecond show single nanoseconds:
  // 2000000123 becomes 2000.000123.
  ElapsedTimeException e(1500000, 2000000123, 250000000);
  EXPECT_EQ(e.code(), 1);
  EXPECT_EQ(e.reason(), 9);
  EXPECT_EQ(e.remote_elapsed_ns(), 1500000);
  EXPECT_EQ(e.perceived_elapsed_ns(), 2000000123);
  EXPECT_EQ(e.max_diff_ns(), 250000000);
  EXPECT_EQ(e.message(),
            "monotonic duration diff is larger than max_elapsed_time_diff "
            "(250.000000ms). remote_elapsed_duration=1.500000ms; "
            "perceived_elapsed_duration=2000.000123ms");

  // -1000 ns is -0.001000 ms. The whole part is zero here, so the sign would be lost if it were
  // taken from that part alone.
  ElapsedTimeException negative(-1000, 0, 1);
  EXPECT_EQ(negative.message(),
            "monotonic duration diff is larger than max_elapsed_time_diff "
            "(0.000001ms). remote_elapsed_duration=-0.001000ms; "
            "perceived_elapsed_duration=0.000000ms");
}

TEST(KeyAccessErrorTest, TypesGiveCodesAndMessages) {
  const std::vector<BasicUserDeviceInfo> devices = {{"A", DeviceTypeDesktop},
                                                    {"B", DeviceTypePhone}};
  const std::string approve =
      "The required key is not accessible. Approve this device from one of "
      "the following devices to decrypt this message: ";
  struct Case {
    const char* name;
    KeyAccessErrorType type;
    std::vector<BasicUserDeviceInfo> devices;
    int code;
    std::string message;
  };
  // Devices are joined by a comma without a space, each as its kind in brackets and its name. With
  // no devices the text ends right after the colon and space. A kind outside the enum is printed
  // with its number and does not make the constructor fail. The other two types ignore the devices
  // in their text, though they are passed here to show that they are still stored.
  const std::vector<Case> cases = {
      {"approve with devices", APPROVE_FROM_DEVICES, devices, 50001,
       approve + "[DESKTOP] A,[PHONE] B"},
      {"approve without devices", APPROVE_FROM_DEVICES, {}, 50001, approve},
      {"approve with odd kinds",
       APPROVE_FROM_DEVICES,
       {{"r", DeviceTypePersonalRoom}, {"k", static_cast<DeviceType>(-1)}},
       50001,
       approve + "[PERSONAL_VEXO_ROOM] r,[<Invalid DeviceType value: -1>] k"},
      {"permanently inaccessible", PERMANENTLY_INACCESSIBLE, devices, 50002,
       "The required key is permanently inaccessible because all devices have "
       "been revoked, and the message has been permanently lost."},
      {"not accessible", NOT_ACCESSIBLE, devices, 50003,
       "The required key is not accessible and the message could not be "
       "decrypted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyAccessError e(c.type, c.devices);
    EXPECT_EQ(e.code(), c.code);
    // The reason is the same for every type in the table; only the code and the text tell them
    // apart.
    EXPECT_EQ(e.reason(), 25);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.what(), std::to_string(c.code) + ": " + c.message);
    // The devices are kept even where the message does not name them.
    ASSERT_EQ(e.devices().size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(e.devices()[i].name, c.devices[i].name);
    }
  }
}

TEST(KeyAccessErrorTest, UnknownTypeThrowsClientExceptionInstead) {
  // The two entry points treat an unknown type differently. convertToInternalCode falls back to
  // 50003, the code of NOT_ACCESSIBLE, while the constructor throws, so no KeyAccessError with
  // such a type comes into being.
  const auto seven = static_cast<KeyAccessErrorType>(7);
  EXPECT_EQ(KeyAccessError::convertToInternalCode(seven), 50003);
  EXPECT_EQ(KeyAccessError::convertToInternalCode(NOT_ACCESSIBLE), 50003);
  try {
    KeyAccessError e(seven, {});
    FAIL() << "constructed from type 7";
  } catch (const KeyAccessError&) {
    // Handlers are tried in order, so this one stands first to make sure that a KeyAccessError is
    // reported as such and not examined as a ClientException.
    FAIL() << "threw KeyAccessError";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 0);
    EXPECT_EQ(e.message(), "get_message: unhandled KeyAccessErrorType case: 7");
  }
}

TEST(KeyAccessErrorTest, CodeAndMessageConstructorsKeepTheCode) {
  // 12345 belongs to none of the types above, which shows that this constructor takes the code as
  // given. The reason is still 25, and the device list is empty when left out.
  KeyAccessError plain(12345, "m");
  EXPECT_EQ(plain.code(), 12345);
  EXPECT_EQ(plain.message(), "m");
  EXPECT_EQ(plain.reason(), 25);
  EXPECT_TRUE(plain.devices().empty());

  KeyAccessError with(50002, "n", {{"A", DeviceTypeTablet}});
  EXPECT_EQ(with.code(), 50002);
  ASSERT_EQ(with.devices().size(), 1u);
  EXPECT_EQ(with.devices()[0].type, DeviceTypeTablet);
}

// Runs the thrower and returns whatever it threw, or null when it returns normally. Unlike
// CatchInternal it accepts any type, even an int, and does not slice. The returned pointer keeps
// the exception alive after the handler has ended.
template <typename Fn>
std::exception_ptr Capture(Fn&& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ExceptionToErrorDescTest, ConvertsEveryKindOfException) {
  auto internal = Capture([] { throw InternalError(3002, "x", 2); });
  ErrorDesc d = ExceptionToErrorDesc("Join", internal);
  EXPECT_EQ(d.code, 3002);
  // The message field, not what(), so the code does not appear twice.
  EXPECT_EQ(d.message, "internal error during Join: x");
  // Rethrowing is the way to look inside an exception_ptr. The rethrown object may be a copy, but
  // copies share the info, so the addresses must still match.
  try {
    std::rethrow_exception(internal);
  } catch (const InternalError& e) {
    EXPECT_EQ(d.info.get(), e.info().get());
  }

  d = ExceptionToErrorDesc("Heartbeat", Capture([] { throw HTTPResponseException(500, 3, "t"); }));
  EXPECT_EQ(d.code, 5001);
  EXPECT_EQ(d.message, "internal error during Heartbeat: http bad response code: 500 | t");
  // The description holds the info by its base type, yet the object keeps its real type, so HTTP
  // details can be recovered by a cast.
  EXPECT_NE(dynamic_cast<const HTTPResponseExceptionInfo*>(d.info.get()), nullptr);

  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  // Standard exceptions contribute their what() text after "error during", without the word
  // "internal". Types without a text get a fixed sentence. Both kinds give code 1 and no info, so
  // a reader of the description must expect a null info.
  const std::vector<Case> others = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "error during Leave: boom"},
      {"logic_error", [] { throw std::logic_error("bad"); }, "error during Leave: bad"},
      {"int", [] { throw 7; }, "an unexpected error has occurred during Leave"},
      {"string", [] { throw std::string("s"); }, "an unexpected error has occurred during Leave"},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    ErrorDesc o = ExceptionToErrorDesc("Leave", Capture(c.thrower));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.message, c.message);
    EXPECT_FALSE(o.info);
  }

  // std::rethrow_exception must not be given a null pointer, so the conversion has to handle this
  // input itself. The result is the same as for an unknown type.
  ErrorDesc empty = ExceptionToErrorDesc("Leave", std::exception_ptr());
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.message, "an unexpected error has occurred during Leave");
  EXPECT_FALSE(empty.info);
}

TEST(ErrorDescTest, PrintfShowsCodeAndMessage) {
  // The extra parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators of macro arguments.
  EXPECT_EQ((ErrorDesc{1002, "m", nullptr}).printf(), "<error code:1002>: m");
  EXPECT_EQ((ErrorDesc{-1, "", nullptr}).printf(), "<error code:-1>: ");
}

TEST(ErrorOrResultTest, HoldsEitherResultOrError) {
  ErrorOrResult<std::string> result(std::string("value"));
  EXPECT_TRUE(result.HasResult());
  EXPECT_EQ(result.GetResult(), "value");
  try {
    // Asking for the side that is not held throws std::runtime_error, so callers check HasResult()
    // first.
    result.GetError();
    FAIL() << "GetError on a result";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ErrorOrResult: tried to get an error but it's a result");
  }

  // The object is const, so this also requires that the accessors can be called on a const holder.
  const ErrorOrResult<bool> error(ErrorDesc{3005, "m", nullptr});
  EXPECT_FALSE(error.HasResult());
  EXPECT_EQ(error.GetError().code, 3005);
  try {
    error.GetResult();
    FAIL() << "GetResult on an error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), EndsWith("m"));
    EXPECT_STREQ(e.what(), "ErrorOrResult: tried to get a result but it's an error: m");
  }

  // Operations without a result use std::nullptr_t.
  ErrorOrResult<std::nullptr_t> done(nullptr);
  EXPECT_TRUE(done.HasResult());
  ErrorOrResult<bool> falsy(false);
  // HasResult() tells which side is held, not whether the value is true, so a false result is
  // still a result.
  EXPECT_TRUE(falsy.HasResult());
  EXPECT_FALSE(falsy.GetResult());
}

TEST(ErrorOrResultTest, ErrorRecordSharesTheExceptionsInfo) {
  auto ptr = Capture([] { throw SigchainServerError(18, "s"); });
  ErrorOrResult<int> r(ExceptionToErrorDesc("Op", ptr));
  ErrorOrResult<int> copy = r;
  // Copying the holder copies the pointer to the info, not the info itself.
  EXPECT_EQ(copy.GetError().info.get(), r.GetError().info.get());
  auto* info = dynamic_cast<const SigchainServerErrorInfo*>(copy.GetError().info.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->server_code, 18);
  // The description carries the mapped code 1; the server's 18 is found only through the info.
  EXPECT_EQ(copy.GetError().code, 1);
}

}  // namespace
}  // namespace halcyx
