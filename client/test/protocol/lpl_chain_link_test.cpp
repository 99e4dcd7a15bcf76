// Chain links: named by the hash of their state, stored under a key made
// from that name, and checked link by link when a reader walks back from the
// tail a heartbeat names.

#include "protocol/lpl/chain_link.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/lpl/state.h"
#include "types_test_util.h"

namespace {

using halcyx::HeartbeatException;
using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectHeartbeatError;
using types_test::Hex;
using types_test::Sha256Hex;
using types_test::Unhex;

// Builds small states by hand and passes them through the chain-link functions: hash text, key,
// link, parse and verify. StateWithVersion sets the number and attaches an annex before anything
// is hashed, an order the tests need because the state's hash also covers the annex hash. The
// plain tests pin each function alone, with refusals told apart by error code: 5 for a bad key, 13
// for a wrong name, 14 for a wrong annex. The LplChainWalk fixture then joins them: SetUp fills a
// map from key to serialized link, and Walk follows `prev` through that map, verifying each link
// before using its state.
client::LPLState StateWithVersion(uint32_t v) {
  client::LPLState state;
  state.set_v(v);
  halcyx::lpl::AttachStateAnnex({v, 0, false}, &state);
  return state;
}

// The name is the SHA-256 of the state's canonical encoding written as hex text, so 32 bytes give
// 64 characters.
TEST(LplChainLink, NamedByTheHashOfItsStateAlone) {
  const client::LPLState state = StateWithVersion(3);
  const std::string name = halcyx::lpl::LinkHashText(state);
  EXPECT_EQ(name, Sha256Hex(Unhex(Encoding(state))));
  EXPECT_EQ(name.size(), 64u);

  // `prev` is always set and takes no part in the name.
  const client::LPLChainLink first = halcyx::lpl::MakeChainLink("", state);
  const client::LPLChainLink later = halcyx::lpl::MakeChainLink(std::string(64, 'b'), state);
  EXPECT_TRUE(first.has_prev());
  // The last four bytes are field 2 holding a two-byte message, itself field 1 with length zero. A
  // first link therefore writes an empty hash explicitly instead of leaving `prev` out.
  EXPECT_EQ(Hex(first.SerializeAsString()).substr(Hex(first.SerializeAsString()).size() - 8),
            "12020a00");
  EXPECT_EQ(halcyx::lpl::LinkHashText(first.state()), halcyx::lpl::LinkHashText(later.state()));
  EXPECT_NE(dizu::DizuHash(first), dizu::DizuHash(later));

  // Any change the state's hash covers gives another name.
  client::LPLState other = state;
  // Adding one empty entry is enough, since the number of entries is part of the encoding even
  // when an entry has no content.
  other.add_keyed();
  EXPECT_NE(halcyx::lpl::LinkHashText(other), name);
}

// The cases stand on both sides of the minimum: 19 characters are refused, exactly 20 are used
// whole, and a full 64-character name is cut to its first 20 after the "lpl_" prefix.
TEST(LplChainLink, KeyKeepsTwentyCharacters) {
  const std::string full = halcyx::lpl::LinkHashText(StateWithVersion(1));
  struct Case {
    std::string text;
    std::string key;  // empty: refused
  } cases[] = {
      {"", ""},
      {std::string(19, 'a'), ""},
      {"0123456789abcdefghij", "lpl_0123456789abcdefghij"},
      {full, "lpl_" + full.substr(0, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    if (c.key.empty()) {
      ExpectHeartbeatError([&] { halcyx::lpl::ChainLinkKey(c.text); }, 5,
                           "invalid link hash of size: " + std::to_string(c.text.size()));
    } else {
      EXPECT_EQ(halcyx::lpl::ChainLinkKey(c.text), c.key);
    }
  }
}

// Two rules are checked in turn. The recomputed state hash must equal the expected name character
// for character, and the annex must match the hash stored in the state. The state's hash covers
// that stored hash but not the annex body, which is why editing the annex leaves the name right
// and fails with 14 instead of 13.
TEST(LplChainLink, VerifyChecksNameThenAnnex) {
  const client::LPLState state = StateWithVersion(5);
  const std::string name = halcyx::lpl::LinkHashText(state);
  struct Case {
    const char* name;
    std::function<void(client::LPLChainLink*, std::string*)> change;
    int reason;  // 0: accepted
  } cases[] = {
      {"as written", [](client::LPLChainLink*, std::string*) {}, 0},
      {"another prev",
       [](client::LPLChainLink* l, std::string*) { l->mutable_prev()->set_hash("x"); }, 0},
      {"unknown field in the state",
       [](client::LPLChainLink* l, std::string*) {
         // The bytes are field 9 with value 1. They survive the wire as an unknown field but stay
         // out of the canonical encoding, so the name still matches.
         l->mutable_state()->mutable_unknown_fields()->append(Unhex("4801"));
       },
       0},
      {"fetched under another name",
       [](client::LPLChainLink*, std::string* n) { (*n)[0] = (*n)[0] == 'a' ? 'b' : 'a'; }, 13},
      {"name in upper case",
       [](client::LPLChainLink*, std::string* n) {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& ch : *n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       13},
      {"state changed", [](client::LPLChainLink* l, std::string*) { l->mutable_state()->set_v(6); },
       13},
      {"annex changed, name still right",
       [](client::LPLChainLink* l, std::string*) {
         l->mutable_state()->mutable_annex_1()->set_is_locked(true);
       },
       14},
      {"annex dropped, hash kept",
       [](client::LPLChainLink* l, std::string*) { l->mutable_state()->clear_annex_1(); }, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::LPLChainLink link = halcyx::lpl::MakeChainLink(std::string(64, 'c'), state);
    std::string expected = name;
    c.change(&link, &expected);
    // The changed link goes through bytes first, so verification sees what a reader would get,
    // unknown fields and missing annex included.
    const client::LPLChainLink received = halcyx::lpl::ParseChainLink(link.SerializeAsString());
    if (c.reason == 0) {
      EXPECT_NO_THROW(halcyx::lpl::VerifyChainLink(received, expected));
    } else if (c.reason == 13) {
      ExpectHeartbeatError([&] { halcyx::lpl::VerifyChainLink(received, expected); }, 13,
                           "link hash does not match computed hash");
    } else {
      ExpectHeartbeatError([&] { halcyx::lpl::VerifyChainLink(received, expected); }, 14,
                           "hash mismatch on V1 annex for left totals");
    }
  }
}

TEST(LplChainLink, ParseRefusesMalformedBytes) {
  // In turn: a length of five with one byte left, a zero tag, an end-group tag without a start, a
  // nested message whose own field runs past its end, and a tag varint longer than ten bytes.
  for (const char* hex : {"0a05 0a", "00", "0c", "0a02 0a05", "ffffffffffffffffffff01"}) {
    SCOPED_TRACE(hex);
    try {
      halcyx::lpl::ParseChainLink(Unhex(hex));
      ADD_FAILURE() << "parsed";
    } catch (const halcyx::ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: client.LPLChainLink");
    }
  }
  // Empty input is a valid protobuf message with no field set, so parsing alone doesn't show that
  // a link has a state.
  EXPECT_NO_THROW(halcyx::lpl::ParseChainLink(""));
}

// The leader writes three links for one heartbeat; a follower that holds none
// walks back from the tail to the empty name and applies the states oldest
// first. A value swapped under one key stops the walk.
class LplChainWalk : public ::testing::Test {
 protected:
  // The tail starts empty, so the first link's `prev` is the empty name that ends a walk. Totals
  // are 10, 20 and 30, and the third state alone is locked. The link must be made before `tail`
  // moves on, or it would name itself as its predecessor.
  void SetUp() override {
    std::string tail;
    for (uint32_t v = 1; v <= 3; ++v) {
      client::LPLState state;
      state.set_v(v);
      for (uint32_t i = 0; i < v; ++i) state.add_left();
      halcyx::lpl::AttachStateAnnex({10 * v, 0, v == 3}, &state);
      const client::LPLChainLink link = halcyx::lpl::MakeChainLink(tail, state);
      tail = halcyx::lpl::LinkHashText(state);
      values_[halcyx::lpl::ChainLinkKey(tail)] = link.SerializeAsString();
    }
    tail_ = tail;
  }

  // Walk returns the states from oldest to newest.
  std::vector<client::LPLState> Walk(const std::string& from, const std::string& held) {
    std::vector<client::LPLState> newest_first;
    std::string name = from;
    // The walk ends at the empty name or at a link the reader already holds; an empty `held` adds
    // no further stop. A name without a stored value makes at() throw.
    while (!name.empty() && name != held) {
      const client::LPLChainLink link =
          halcyx::lpl::ParseChainLink(values_.at(halcyx::lpl::ChainLinkKey(name)));
      halcyx::lpl::VerifyChainLink(link, name);
      newest_first.push_back(link.state());
      name = link.prev().hash();
    }
    return {newest_first.rbegin(), newest_first.rend()};
  }

  std::map<std::string, std::string> values_;  // the meeting values
  std::string tail_;
};

TEST_F(LplChainWalk, FollowerRebuildsTheListOldestFirst) {
  const std::vector<client::LPLState> states = Walk(tail_, "");
  ASSERT_EQ(states.size(), 3u);
  halcyx::lpl::StateCounters counters;
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].v(), i + 1);
    halcyx::lpl::ApplyStateCounters(states[i], &counters);
  }
  // The result is 30 and not 10 + 20 + 30 = 60: each annex carries running totals that replace the
  // earlier ones. Applying the states newest first would leave 10 and unlocked.
  EXPECT_EQ(counters.total_left, 30u);
  EXPECT_TRUE(counters.is_locked);
  // A follower that already holds the second link reads only the third.
  const std::string second = halcyx::lpl::LinkHashText(Walk(tail_, "")[1]);
  EXPECT_EQ(Walk(tail_, second).size(), 1u);
}

TEST_F(LplChainWalk, SwappedValueStopsTheWalk) {
  // Put the first link's bytes under the second link's key.
  const client::LPLState second = Walk(tail_, "")[1];
  const client::LPLState first = Walk(tail_, "")[0];
  // The stored bytes still parse and are a valid link in themselves. The walk accepts the third
  // link, then finds under the second key a state whose hash is the first name, and stops with 13.
  // Both states are read before the swap because Walk throws afterwards.
  values_[halcyx::lpl::ChainLinkKey(halcyx::lpl::LinkHashText(second))] =
      values_[halcyx::lpl::ChainLinkKey(halcyx::lpl::LinkHashText(first))];
  ExpectHeartbeatError([&] { Walk(tail_, ""); }, 13, "link hash does not match computed hash");
}

}  // namespace
